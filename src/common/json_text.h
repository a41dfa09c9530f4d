// Writing JSON text without building a document: a string value exactly as
// Json::dump writes it, which for valid UTF-8 is also what the page's
// JSON.stringify writes (the same escapes, lower-case hexadecimal, nothing
// else escaped). Shared by the SQL facility's answers and the note store.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::json_text {

// Appends the JSON string of `s` exactly as Json::dump writes the string
// that utf8::replace_invalid makes of it: U+FFFD for each byte of invalid
// UTF-8, the two-character escapes for " \\ \b \f \n \r \t, \u00xx for the
// other control characters, everything else as it is.
void append_json_string(std::string& out, const unsigned char* s, std::size_t n);
void append_json_string(std::string& out, std::string_view s);

}  // namespace orvane::json_text
