// HTTP dates in the three forms HTTP/1.1 accepts (IMF-fixdate, the obsolete
// RFC 850 form and asctime), read strictly: exact spacing, names and digit
// counts, "GMT" where the form has a zone, and a real calendar date.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::http_date {

// Seconds since the Unix epoch (negative before 1970), or nullopt.
std::optional<std::int64_t> parse(std::string_view text);

}  // namespace orvane::http_date
