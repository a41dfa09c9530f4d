#include "common/uuid.h"

#include <uuid/uuid.h>

namespace orvane::uuid {

std::string new_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool is_canonical(std::string_view text) {
  if (text.size() != 36) return false;
  char copy[37];
  text.copy(copy, 36);
  copy[36] = '\0';
  uuid_t raw;
  if (uuid_parse(copy, raw) != 0) return false;
  // The round trip refuses upper case and any other spelling the parser lets pass.
  char again[37];
  uuid_unparse_lower(raw, again);
  return text == std::string_view(again, 36);
}

bool is_canonical_v4(std::string_view text) {
  if (!is_canonical(text)) return false;
  const char variant = text[19];
  return text[14] == '4' && (variant == '8' || variant == '9' || variant == 'a' || variant == 'b');
}

}  // namespace orvane::uuid
