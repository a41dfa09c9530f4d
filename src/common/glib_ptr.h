// Owners of GLib and GObject pointers: each gives its pointer back with the
// matching GLib call when it goes out of scope, so no early return leaks one.
#pragma once

#include <glib-object.h>

#include <memory>

namespace orvane::glib {

template <auto Free>
struct Freer {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

// A pointer given back with `Free`, e.g. Owned<GBytes, g_bytes_unref>.
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;

// A GObject (or subclass) reference.
template <typename T>
using Object = Owned<T, g_object_unref>;

// A text that GLib allocated.
using Text = Owned<char, g_free>;

// The GError** argument of a GLib call; the error, if one was set, is freed
// with the slot.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() {
    if (error_) g_error_free(error_);
  }
  GError** out() { return &error_; }
  explicit operator bool() const { return error_ != nullptr; }
  // The error's message, or `fallback` when none was set.
  const char* message(const char* fallback = "") const { return error_ ? error_->message : fallback; }

 private:
  GError* error_ = nullptr;
};

}  // namespace orvane::glib
