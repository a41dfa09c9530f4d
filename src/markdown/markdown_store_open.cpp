// Reading a file the desktop handed to the app (markdown_open.h): outside
// or inside the bound notes folder, never written.
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/utf8.h"
#include "markdown/markdown_open.h"
#include "markdown/markdown_store.h"

namespace orvane::markdown_store {

namespace {

namespace fio = file_io;

// Reads one file by absolute path and reports its content together with whether it belongs to the
// bound notes folder. The snapshot is taken first, and its version is the yardstick for the later
// checks: the path as given, the canonical path and, for a file inside the bound folder, the path
// walked from that folder's handle must all lead to the same folder and version. A mismatch ends
// the call with an error, so the JSON is built only after every check has passed.
Status fail(std::string_view code) { return Status::Error(std::string(code)); }

// An absolute path split into its parent folder and its last name.
struct Split {
  std::vector<std::string> names;
  std::string parent;
  std::string name;
};

// For /a/b/c.md this gives the names a, b and c.md, the parent /a/b and the name c.md. A path
// without any name gives nullopt, as there is no last name to return.
std::optional<Split> split(std::string_view path) {
  auto names = fio::split_absolute(path);
  if (!names || names->empty()) return std::nullopt;
  Split out;
  out.names = *names;
  out.name = names->back();
  for (std::size_t i = 0; i + 1 < names->size(); ++i) out.parent += "/" + (*names)[i];
  // A file directly under the root, such as /c.md, never enters the loop, so its parent is still
  // empty here.
  if (out.parent.empty()) out.parent = "/";
  return out;
}

// Opens the name afresh, so the answer describes the file the name leads to now, not the one read
// earlier.
Result<std::string> version_of(int dir, std::string_view name) {
  auto fd = open_document(dir, name);
  if (!fd) return fd.status();
  auto st = file_metadata(fd->get());
  if (!st) return st.status();
  return version(*st);
}

}  // namespace

Result<Json> Store::read_opened_document(const std::string& path) {
  if (!markdown_open::acceptable_path(path)) return fail("markdown_invalid_path");
  const std::optional<Split> given = split(path);
  if (!given) return fail("markdown_invalid_path");

  auto parent = absolute_directory_create(given->parent, false);
  if (!parent) return parent.status();
  {
    auto fd = open_document(parent->get(), given->name);
    if (!fd) return fd.status();
    auto st = file_metadata(fd->get());
    if (!st) return st.status();
    // Checked before the snapshot so that a file over the limit is not loaded. This limit is below
    // the store's own: 2,050,000 bytes pass file_metadata but are refused here.
    if (static_cast<std::uint64_t>(st->st_size) > markdown_open::kMaxOpenDocumentBytes) {
      return fail("markdown_file_too_large");
    }
  }
  auto snap = snapshot(parent->get(), given->name);
  if (!snap) return snap.status();
  // The file may have grown since the check above, so the bytes actually read are measured too.
  if (snap->body.size() > markdown_open::kMaxOpenDocumentBytes) return fail("markdown_file_too_large");

  // With a null buffer realpath allocates the result, which must go back through free. It walks
  // the path on its own, so its answer counts only once the comparisons below agree.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return fail("markdown_unavailable");
  const std::string canonical = real.get();
  const std::optional<Split> resolved = split(canonical);
  if (!resolved) return fail("markdown_invalid_path");
  auto canonical_parent = absolute_directory_create(resolved->parent, false);
  if (!canonical_parent) return canonical_parent.status();
  if (!utf8::valid(resolved->name)) return fail("markdown_invalid_path");

  // Nothing moved while it was read: both folders are the one read from,
  // and the file under both names is the version the snapshot took.
  auto again = absolute_directory_create(given->parent, false);
  if (!again) return again.status();
  for (int dir : {again->get(), canonical_parent->get()}) {
    auto same = same_directory(parent->get(), dir);
    if (!same) return same.status();
    if (!*same) return fail("markdown_changed");
  }
  for (const std::string* name : {&given->name, &resolved->name}) {
    auto v = version_of(parent->get(), *name);
    if (!v) return v.status();
    if (*v != snap->version) return fail("markdown_changed");
  }

  auto config = load();
  if (!config) return config.status();
  Json managed = nullptr;
  if (config->directory) {
    // split gives nothing for "/", so a bound root folder is stood in for by an empty name list,
    // which is a prefix of every path.
    const std::optional<Split> root = config->directory == std::string("/")
                                          ? std::optional<Split>(Split{})
                                          : split(*config->directory);
    // Compares whole names, not text: /home/u/notes2/a.md is outside /home/u/notes because the
    // third names differ. The size test comes first because std::equal reads as many names from
    // the second list as the first one has.
    const bool inside = root && root->names.size() < resolved->names.size() &&
                        std::equal(root->names.begin(), root->names.end(), resolved->names.begin());
    if (inside) {
      if (!config->root_id) return fail("markdown_config_invalid");
      // A paused folder is accepted too; the answer then carries enabled as false.
      auto bound = verified_root(*config->root_id, false);
      if (!bound) return bound.status();
      std::string relative;
      for (std::size_t i = root->names.size(); i < resolved->names.size(); ++i) {
        if (!relative.empty()) relative += "/";
        relative += resolved->names[i];
      }
      if (!utf8::valid(relative)) return fail("markdown_invalid_path");
      // Walks the relative path from the bound folder's own handle, proving that rootId and path
      // name the very file that was read.
      auto inner = parent_for(bound->dir.get(), relative, false);
      if (!inner) return inner.status();
      auto same = same_directory(parent->get(), inner->dir.get());
      if (!same) return same.status();
      if (!*same) return fail("markdown_changed");
      auto v = version_of(inner->dir.get(), inner->name);
      if (!v) return v.status();
      if (*v != snap->version) return fail("markdown_changed");
      // The folder is verified once more because it could have been replaced during the walk; only
      // success matters here.
      auto still = verified_root(*config->root_id, false);
      if (!still) return still.status();
      managed = Json{{"enabled", config->enabled}, {"path", relative}, {"rootId", *config->root_id}};
    }
  }

  if (!utf8::valid(canonical)) return fail("markdown_invalid_path");
  // The JSON library throws when it serializes invalid UTF-8, so such a body is refused with a
  // code instead.
  if (!utf8::valid(snap->body)) return fail("markdown_invalid_utf8");
  // sourceId depends on the canonical path alone, so it stays the same when the content changes.
  return Json{{"body", std::move(snap->body)},
              {"displayName", resolved->name},
              {"hash", snap->hash},
              {"managed", std::move(managed)},
              {"sourceId", digest(canonical)},
              {"version", snap->version}};
}

}  // namespace orvane::markdown_store
