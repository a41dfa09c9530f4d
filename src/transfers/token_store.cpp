/*
 * Stores, reads and deletes one access token per queue kind and transfer id, either as a Secret
 * Service item or as a small JSON file below the app data folder. The backend is fixed when the
 * store is opened, and put, get and remove work on that one alone, with no fallback to the other.
 * They check the id first, since it becomes part of a file name. Failures come back as the
 * transfer queue's codes, without the backend's own message.
 */
#include "transfers/token_store.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/uuid.h"

namespace orvane::token_store {
namespace {

using transfer_queue::Kind;

// The schema name and both attribute names select an item, so changing one of them leaves stored
// tokens unfindable. It is static because callers get a pointer to it.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.orvane.TransferToken",
      SECRET_SCHEMA_NONE,
      {{"queue", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"id", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

Status storage(Kind kind) { return Status::Error(transfer_queue::codes(kind).storage); }

}  // namespace

// NameHasOwner reports a service that already runs and does not start one; no session bus, an
// error or no answer within 5000 ms counts as not running.
bool secret_service_running() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, &err);
  bool owned = false;
  if (reply) {
    // GVariant writes a full gboolean, which is wider than a C++ bool, so the value goes through a
    // separate variable.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  g_clear_error(&err);
  g_object_unref(bus);
  return owned;
}

std::unique_ptr<TokenStore> TokenStore::open(const std::string& app_data) {
  return open_with(app_data, secret_service_running() ? Backend::SecretService : Backend::Files);
}

std::unique_ptr<TokenStore> TokenStore::open_with(const std::string& app_data, Backend backend) {
  return std::unique_ptr<TokenStore>(new TokenStore(app_data + "/transfer-tokens", backend));
}

// The canonical id keeps slashes out of the name; an upload token's file is named `upload-` plus
// the id.
Result<std::string> TokenStore::file_path(Kind kind, std::string_view id) const {
  if (!uuid::is_canonical(id)) return Status::Error(transfer_queue::kInvalidTransferId);
  return folder_ + "/" + std::string(transfer_queue::kind_name(kind)) + "-" + std::string(id);
}

Status TokenStore::put(Kind kind, std::string_view id, std::string_view token) {
  if (!uuid::is_canonical(id)) return Status::Error(transfer_queue::kInvalidTransferId);
  if (backend_ == Backend::SecretService) {
    std::string label = "Orvane transfer token";
    std::string q(transfer_queue::kind_name(kind)), i(id), t(token);
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), t.c_str(),
                                             nullptr, &err, "queue", q.c_str(), "id", i.c_str(), nullptr);
    g_clear_error(&err);
    return ok ? Status::Ok() : storage(kind);
  }
  struct stat st {};
  if (::lstat(folder_.c_str(), &st) != 0) {
    if (errno != ENOENT || ::mkdir(folder_.c_str(), 0700) != 0) return storage(kind);
  }
  if (auto check = transfer_queue::no_link(folder_); !check) return storage(kind);
  // no_link also accepts a missing path, so this second lstat proves that a folder is there.
  if (::lstat(folder_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return storage(kind);
  auto path = file_path(kind, id);
  if (!path) return path.status();
  if (auto st2 = transfer_queue::atomic_json(*path, transfer_queue::Json(std::string(token))); !st2) {
    return storage(kind);
  }
  return Status::Ok();
}

Result<std::string> TokenStore::get(Kind kind, std::string_view id) {
  if (!uuid::is_canonical(id)) return Status::Error(transfer_queue::kInvalidTransferId);
  if (backend_ == Backend::SecretService) {
    std::string q(transfer_queue::kind_name(kind)), i(id);
    GError* err = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "queue", q.c_str(), "id", i.c_str(), nullptr);
    g_clear_error(&err);
    // A null result means either no such item or a failed lookup; both are answered as an invalid
    // token.
    if (!secret) return Status::Error(transfer_queue::kInvalidToken);
    std::string out(secret);
    secret_password_free(secret);
    return out;
  }
  auto path = file_path(kind, id);
  if (!path) return path.status();
  if (auto check = transfer_queue::no_link(folder_); !check) return Status::Error(transfer_queue::kInvalidToken);
  auto value = transfer_queue::read_json(*path);
  if (!value || !value->is_string()) return Status::Error(transfer_queue::kInvalidToken);
  return value->get<std::string>();
}

Status TokenStore::remove(Kind kind, std::string_view id) {
  if (!uuid::is_canonical(id)) return Status::Error(transfer_queue::kInvalidTransferId);
  if (backend_ == Backend::SecretService) {
    std::string q(transfer_queue::kind_name(kind)), i(id);
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "queue", q.c_str(), "id", i.c_str(), nullptr);
    // The clear call also returns false when nothing matched, so the error alone tells a failure;
    // removing an absent token succeeds, as ENOENT does below.
    bool failed = err != nullptr;
    g_clear_error(&err);
    return failed ? storage(kind) : Status::Ok();
  }
  auto path = file_path(kind, id);
  if (!path) return path.status();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return storage(kind);
  return Status::Ok();
}

}  // namespace orvane::token_store
