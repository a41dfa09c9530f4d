/*
 * Turns a date text into epoch seconds by trying three layouts in turn, each with a fresh Reader
 * over the whole text. The weekday name and the characters right after it choose the layout; once
 * they match, a later mismatch ends the parse with nullopt instead of trying the next one. Each
 * layout hands its fields to make, which checks them against the calendar and counts the days with
 * days_from_civil.
 */
#include "common/http_date.h"

#include <array>

namespace orvane::http_date {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor that consumes exact pieces of the text.
struct Reader {
  std::string_view s;
  bool lit(std::string_view t) {
    // The cursor moves only on a match, so a caller can try one text after another from the same
    // place. A remainder shorter than `t` compares unequal.
    if (s.substr(0, t.size()) != t) return false;
    s.remove_prefix(t.size());
    return true;
  }
  std::optional<int> digits(std::size_t n) {
    if (s.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (lit(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
};

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the year's end and needs no special case.
  // For 6 November 1994: era 4, yoe 394, doy 250, doe 144155, and 4 * 146097 + 144155 - 719468 =
  // 9075 days.
  y -= m <= 2;
  // The shift by 399 rounds down for negative years: January of year 0 becomes y = -1, which gives
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<std::int64_t> make(int year, int month, int day, int h, int m, int sec, int weekday) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 0 || month > 11 || day < 1) return std::nullopt;
  int len = kLen[month] + (month == 1 && leap(year) ? 1 : 0);
  // Second 60 is let through for leap seconds and yields the same number as the first second of
  // the next minute.
  if (day > len || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month + 1), static_cast<unsigned>(day));
  // 1970-01-01 was a Thursday (index 3 from Monday).
  int wd = static_cast<int>(((days % 7) + 7 + 3) % 7);
  // Day 9075 gives (3 + 7 + 3) % 7 = 6, Sunday; a text that names another weekday is refused.
  if (wd != weekday) return std::nullopt;
  return days * 86400 + h * 3600 + m * 60 + sec;
}

// Ranges are left to make; h, m and s are written only after all three fields are read.
bool clock(Reader& r, int& h, int& m, int& s) {
  auto hh = r.digits(2);
  if (!hh || !r.lit(":")) return false;
  auto mm = r.digits(2);
  if (!mm || !r.lit(":")) return false;
  auto ss = r.digits(2);
  if (!ss) return false;
  h = *hh, m = *mm, s = *ss;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse(std::string_view text) {
  int h = 0, m = 0, s = 0;
  {  // IMF-fixdate: Sun, 06 Nov 1994 08:49:37 GMT
    Reader r{text};
    auto wd = r.name(kDays);
    if (wd && r.lit(", ")) {
      auto day = r.digits(2);
      if (!day || !r.lit(" ")) return std::nullopt;
      auto mon = r.name(kMonths);
      if (!mon || !r.lit(" ")) return std::nullopt;
      auto year = r.digits(4);
      if (!year || !r.lit(" ") || !clock(r, h, m, s) || !r.lit(" GMT") || !r.s.empty()) return std::nullopt;
      return make(*year, *mon, *day, h, m, s, *wd);
    }
  }
  {  // RFC 850: Sunday, 06-Nov-94 08:49:37 GMT
    Reader r{text};
    auto wd = r.name(kLongDays);
    if (wd && r.lit(", ")) {
      auto day = r.digits(2);
      if (!day || !r.lit("-")) return std::nullopt;
      auto mon = r.name(kMonths);
      if (!mon || !r.lit("-")) return std::nullopt;
      auto yy = r.digits(2);
      if (!yy || !r.lit(" ") || !clock(r, h, m, s) || !r.lit(" GMT") || !r.s.empty()) return std::nullopt;
      // Two-digit years: 70-99 are 19xx, the rest 20xx.
      int year = *yy >= 70 ? 1900 + *yy : 2000 + *yy;
      return make(year, *mon, *day, h, m, s, *wd);
    }
  }
  {  // asctime: Sun Nov  6 08:49:37 1994
    Reader r{text};
    auto wd = r.name(kDays);
    if (!wd || !r.lit(" ")) return std::nullopt;
    auto mon = r.name(kMonths);
    if (!mon || !r.lit(" ")) return std::nullopt;
    std::optional<int> day;
    // After the separator, a second space means a one-digit day; without it two digits are
    // required, so "Nov 06" is read as well.
    if (r.lit(" ")) day = r.digits(1);
    else day = r.digits(2);
    if (!day || !r.lit(" ") || !clock(r, h, m, s) || !r.lit(" ")) return std::nullopt;
    auto year = r.digits(4);
    if (!year || !r.s.empty()) return std::nullopt;
    return make(*year, *mon, *day, h, m, s, *wd);
  }
}

}  // namespace orvane::http_date
