// A strict JSON scanner (RFC 8259: UTF-8, no comments, exactly one value
// with white space around it) that builds no document and keeps only the
// top-level members it is asked for. A large text member (a note body) can
// be compared with an expected text in place instead of being copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace orvane::json_scan {

// What a scan keeps of one top-level member.
struct Member {
  enum class Kind { Missing, Null, Boolean, Integer, Text, Other };
  Kind kind = Kind::Missing;
  bool boolean = false;
  // Integer: a number written without fraction or exponent that fits in 64
  // bits; any other number is Other.
  std::int64_t integer = 0;
  bool empty_text = false;
};

// A top-level member to keep; with `equals`, it must be that text (after
// decoding its escapes) if it is a text at all.
struct Wanted {
  std::string_view name;
  std::optional<std::string_view> equals;
};

// True when `text` is exactly one JSON value whose top-level object (if it
// is one) names no key twice, and no wanted member is a text other than its
// `equals`. Then members[i] describes the member wanted[i] (Missing when the
// value is not an object or lacks it); `members` has wanted.size() entries.
// Nesting depth is unlimited: the scan keeps one byte per open level.
bool scan(std::string_view text, std::span<const Wanted> wanted, std::span<Member> members);

// `text` is exactly one JSON value (top-level keys unique).
inline bool valid(std::string_view text) { return scan(text, {}, {}); }

}  // namespace orvane::json_scan
