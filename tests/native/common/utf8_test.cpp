// UTF-8: the fast validator and the per-sequence reader (behind the
// replacement of bad bytes) agree on every input, and both follow the
// Unicode standard's table of well-formed byte sequences.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/utf8.h"

namespace orvane::utf8 {
namespace {

std::string replaced(std::string_view s) {
  return replace_invalid(reinterpret_cast<const unsigned char*>(s.data()), s.size());
}

struct Case {
  std::string bytes;
  bool valid;
};

const std::vector<Case> kCases = {
    {"", true},
    {"plain ascii", true},
    {"\x7f", true},
    {"\xc2\x80", true},           // U+0080
    {"\xdf\xbf", true},           // U+07FF
    {"\xe0\xa0\x80", true},       // U+0800
    {"\xed\x9f\xbf", true},       // U+D7FF
    {"\xee\x80\x80", true},       // U+E000
    {"\xef\xbf\xbf", true},       // U+FFFF
    {"\xf0\x90\x80\x80", true},   // U+10000
    {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
    {"敏捷的棕色狐狸", true},
    {"\x80", false},              // a continuation byte alone
    {"\xc0\x80", false},          // overlong NUL
    {"\xc1\xbf", false},          // overlong
    {"\xe0\x9f\xbf", false},      // overlong
    {"\xed\xa0\x80", false},      // surrogate half
    {"\xed\xbf\xbf", false},      // surrogate half
    {"\xf0\x8f\xbf\xbf", false},  // overlong
    {"\xf4\x90\x80\x80", false},  // above U+10FFFF
    {"\xf5\x80\x80\x80", false},
    {"\xff", false},
    {"\xc2", false},              // cut short
    {"\xe2\x82", false},
    {"\xf0\x9f\x98", false},
    {"\xe2\x28\xa1", false},      // a bad continuation
};

// The standard's table, byte by byte, through the per-sequence reader.
bool valid_by_sequences(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = sequence_length(p, s.size(), i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

TEST(Utf8, TheTableOfWellFormedSequences) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(valid(c.bytes), c.valid);
    EXPECT_EQ(valid_by_sequences(c.bytes), c.valid);
    // Inside long ASCII and CJK runs, where the validator skips words at a time.
    for (const std::string& around : {std::string(37, 'a'), std::string("中文字符串测试内容"),
                                      std::string(17, 'b') + "中文字"}) {
      const std::string text = around + c.bytes + around;
      EXPECT_EQ(valid(text), c.valid);
      EXPECT_EQ(valid_by_sequences(text), c.valid);
    }
  }
}

TEST(Utf8, EachBadByteIsReplacedOnce) {
  EXPECT_EQ(replaced("a\xff" "b"), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(replaced("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(replaced("\xed\xa0\x80z"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz");
  EXPECT_EQ(replaced("ok \xe4\xb8\xad"), "ok \xe4\xb8\xad");
}

TEST(Utf8, TheValidatorAndTheReplacementAgreeOnRandomBytes) {
  std::mt19937 random(7);
  // Bytes drawn mostly from the ranges around the table's edges.
  const std::vector<unsigned char> pool = {'a',  ' ',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                           0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xe4, 0xec, 0xed, 0xee,
                                           0xef, 0xf0, 0xf3, 0xf4, 0xf5, 0xff, 0xb8, 0xad};
  int valid_count = 0;
  for (int round = 0; round < 50000; ++round) {
    std::string s(std::uniform_int_distribution<int>(0, 40)(random), '\0');
    for (char& c : s) {
      c = static_cast<char>(pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(random)]);
    }
    const bool fast = valid(s);
    ASSERT_EQ(fast, valid_by_sequences(s)) << testing::PrintToString(s);
    ASSERT_EQ(fast, replaced(s) == s) << testing::PrintToString(s);
    ASSERT_TRUE(valid(replaced(s))) << testing::PrintToString(s);
    valid_count += fast;
  }
  EXPECT_GT(valid_count, 100);
}

TEST(Utf8, AppendWritesEachCodePointAsItsSequence) {
  for (std::uint32_t cp : {0x0u, 0x41u, 0x7fu, 0x80u, 0x7ffu, 0x800u, 0xd7ffu, 0xe000u, 0xfffdu,
                           0xffffu, 0x10000u, 0x1f600u, 0x10ffffu}) {
    std::string out;
    append(cp, out);
    EXPECT_TRUE(valid(out)) << cp;
    const auto* p = reinterpret_cast<const unsigned char*>(out.data());
    EXPECT_EQ(sequence_length(p, out.size(), 0), out.size()) << cp;
  }
  std::string out;
  append(0x4e2d, out);
  EXPECT_EQ(out, "中");
}

}  // namespace
}  // namespace orvane::utf8
