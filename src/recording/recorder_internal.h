// Small helpers that the recorder's source files share.
#pragma once

#include <optional>
#include <string>

#include "media/media_store.h"
#include "recording/recorder.h"

namespace orvane::recorder::internal {

inline bool canonical(const std::string& id) { return media_store::valid_handle(id); }

// The text under `key` of an object, or none.
inline std::optional<std::string> string_at(const OrderedJson& v, const char* key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace orvane::recorder::internal
