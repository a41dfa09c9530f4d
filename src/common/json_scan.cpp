/*
 * Checks a JSON text in one forward pass and records the wanted top-level members on the way.
 * JsonScanner alternates between reading a value and handling what follows it, with a byte stack
 * of open containers in place of recursion. member_key picks the slot for the next value, and the
 * branch that reads the value fills it. The string, number and literal readers all advance the
 * shared pos_, and the first refusal ends the whole scan, so one scanner serves one text.
 */
#include "common/json_scan.h"

#include <cstring>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "common/ascii.h"
#include "common/utf8.h"

namespace orvane::json_scan {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The first byte at or after `pos` that ends a plain run of string content:
// a quote, a backslash or a control character.
std::size_t find_special(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (pos + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, p + pos, 8);
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t slash = w ^ (kOnes * '\\');
    // A byte equal to the one sought is zero after the xor, and (x - 1) & ~x sets the top bit of a
    // zero byte. The last term does the same for bytes below 0x20, while ~w drops those from 0x80
    // up. A borrow can mark a wrong byte only above a real hit, so the word is just tested for any
    // mark and the byte loop below finds the place.
    const std::uint64_t hit = ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) |
                              ((w - kOnes * 0x20) & ~w);
    if (hit & kHighs) break;
    pos += 8;
  }
  while (pos < n && p[pos] != '"' && p[pos] != '\\' && p[pos] >= 0x20) ++pos;
  return pos;
}

bool read_hex4(std::string_view s, std::size_t pos, std::uint32_t& out) {
  if (s.size() - pos < 4) return false;
  out = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int v = ascii::hex_value(s[pos + i]);
    if (v < 0) return false;
    out = (out << 4) | static_cast<std::uint32_t>(v);
  }
  return true;
}

class JsonScanner {
 public:
  JsonScanner(std::string_view text, std::span<const Wanted> wanted, std::span<Member> out)
      : s_(text), wanted_(wanted), out_(out) {}

  bool scan() {
    std::vector<char> open;  // '{' or '[' per level: no recursion, any depth
    bool top_object = false;
    int field = -1;  // the top-level member whose value comes next
    skip_ws();
    for (;;) {
      // A value.
      if (pos_ >= s_.size()) return false;
      // Only values directly inside a top-level object can have a slot; deeper values, array
      // elements and members nobody asked for are checked but not kept.
      Member* m = (open.size() == 1 && top_object && field >= 0) ? &out_[field] : nullptr;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (m) m->kind = Member::Kind::Other;
        if (open.empty()) top_object = c == '{';
        open.push_back(c);
        ++pos_;
        skip_ws();
        // An empty container is closed here, because the value branches would refuse its closing
        // bracket. The same refusal catches a trailing comma, as in [1,].
        if (pos_ < s_.size() && s_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          open.pop_back();
        } else if (c == '{') {
          if (!member_key(open.size() == 1 && top_object, field)) return false;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        ++pos_;
        // A wanted text that differs from `equals` fails the whole scan, while a value that is not
        // a text passes and shows in its kind.
        const std::optional<std::string_view> target = m ? wanted_[field].equals : std::nullopt;
        if (target) {
          if (!string_equals(*target)) return false;
        } else if (!string_valid(nullptr)) {
          return false;
        }
        if (m) {
          m->kind = Member::Kind::Text;
          m->empty_text = last_string_empty_;
        }
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number(m)) return false;
      } else if (!literal(m)) {
        return false;
      }
      // After a value: close containers, or go on to the next element.
      for (;;) {
        // A closed container is itself a finished value, so the loop goes round again: in
        // {"a":[1]} the ] pops the array, then the } pops the object, and with nothing open only
        // the end of the text is accepted.
        skip_ws();
        if (open.empty()) return pos_ == s_.size();
        if (pos_ >= s_.size()) return false;
        const char d = s_[pos_++];
        if (d == ',') {
          skip_ws();
          if (open.back() == '{' && !member_key(open.size() == 1 && top_object, field)) {
            return false;
          }
          break;
        }
        if (d != (open.back() == '{' ? '}' : ']')) return false;
        open.pop_back();
      }
    }
  }

 private:
  void skip_ws() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A key and its colon; at the top level also which member it names. A
  // key given twice makes the member ambiguous.
  bool member_key(bool top, int& field) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    std::string key;
    if (!string_valid(top ? &key : nullptr)) return false;
    if (top) {
      if (!keys_.insert(key).second) return false;
      field = -1;
      for (std::size_t f = 0; f < wanted_.size(); ++f) {
        if (wanted_[f].name == key) field = static_cast<int>(f);
      }
    }
    skip_ws();
    if (pos_ >= s_.size() || s_[pos_] != ':') return false;
    ++pos_;
    skip_ws();
    return true;
  }

  // One escape after its backslash, appended as UTF-8; lone surrogate
  // halves are refused, as they have no UTF-8 form.
  bool escape(std::string& out) {
    if (pos_ >= s_.size()) return false;
    const char e = s_[pos_++];
    switch (e) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp;
    if (!read_hex4(s_, pos_, cp)) return false;
    pos_ += 4;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low;
      if (s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u' ||
          !read_hex4(s_, pos_ + 2, low) || low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      pos_ += 6;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    utf8::append(cp, out);
    return true;
  }

  // The rest of a string: valid escapes, no raw control characters, UTF-8
  // runs; its decoded text goes to `out` when asked for.
  bool string_valid(std::string* out) {
    std::string decoded;
    const std::size_t start = pos_;
    for (;;) {
      const std::size_t end = find_special(s_, pos_);
      if (end >= s_.size()) return false;
      const std::string_view run = s_.substr(pos_, end - pos_);
      // Runs end only at ASCII bytes, so no UTF-8 sequence is cut in two; one left incomplete
      // before an escape or the quote is invalid.
      if (!utf8::valid(run)) return false;
      if (out) out->append(run);
      pos_ = end + 1;
      const char c = s_[end];
      if (c == '"') break;
      if (c != '\\') return false;  // a raw control character
      decoded.clear();
      if (!escape(decoded)) return false;
      if (out) out->append(decoded);
    }
    last_string_empty_ = pos_ - start == 1;
    return true;
  }

  // The rest of a string, compared with `target` as it is decoded. Equal
  // content is valid UTF-8 because the target is.
  bool string_equals(std::string_view target) {
    const std::size_t start = pos_;
    std::size_t t = 0;
    std::string decoded;
    for (;;) {
      const std::size_t end = find_special(s_, pos_);
      if (end >= s_.size()) return false;
      const std::size_t len = end - pos_;
      if (target.size() - t < len || std::memcmp(s_.data() + pos_, target.data() + t, len) != 0) {
        return false;
      }
      t += len;
      pos_ = end + 1;
      const char c = s_[end];
      if (c == '"') break;
      if (c != '\\') return false;
      decoded.clear();
      if (!escape(decoded)) return false;
      if (target.size() - t < decoded.size() ||
          target.compare(t, decoded.size(), decoded) != 0) {
        return false;
      }
      t += decoded.size();
    }
    last_string_empty_ = pos_ - start == 1;
    return t == target.size();
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; only the form without
  // fraction and exponent, within 64 bits, counts as an integer.
  bool number(Member* m) {
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (!digit()) return false;
    bool fits = true;
    std::int64_t value = 0;
    // A leading zero stands alone: in 01 the 1 is left over and the caller refuses it.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) {
        const int d = s_[pos_++] - '0';
        // Once `fits` is false the value no longer changes. 42 is built as -4, then -42, and
        // negated at the end.
        fits = fits && !__builtin_mul_overflow(value, 10, &value) &&
               !__builtin_sub_overflow(value, d, &value);  // built negative: reaches INT64_MIN
      }
    }
    bool integer = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
      integer = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return false;
      while (digit()) ++pos_;
      integer = false;
    }
    // 9223372036854775808 was built as INT64_MIN, which has no positive counterpart, so it stops
    // fitting here; with a minus sign it is kept.
    if (!negative && fits) fits = !__builtin_mul_overflow(value, -1, &value);
    if (m) {
      m->kind = integer && fits ? Member::Kind::Integer : Member::Kind::Other;
      m->integer = value;
    }
    return true;
  }

  bool literal(Member* m) {
    for (const auto& [word, kind, flag] :
         {std::tuple{std::string_view("true"), Member::Kind::Boolean, true},
          std::tuple{std::string_view("false"), Member::Kind::Boolean, false},
          std::tuple{std::string_view("null"), Member::Kind::Null, false}}) {
      if (s_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        if (m) {
          m->kind = kind;
          m->boolean = flag;
        }
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  std::span<const Wanted> wanted_;
  std::span<Member> out_;
  std::size_t pos_ = 0;
  // Set by each string read to its end, keys included, so it must be used right after the value it
  // belongs to.
  bool last_string_empty_ = false;
  std::unordered_set<std::string> keys_;
};

}  // namespace

bool scan(std::string_view text, std::span<const Wanted> wanted, std::span<Member> members) {
  // Slots are indexed by position in `wanted`, so with fewer slots than names a write could land
  // out of bounds.
  if (members.size() < wanted.size()) return false;
  // Cleared up front, so a member the text lacks stays Missing. After a refusal the slots may hold
  // what was read before it.
  for (Member& m : members) m = Member{};
  return JsonScanner(text, wanted, members).scan();
}

}  // namespace orvane::json_scan
