// The font alias file: what it maps, that real fontconfig resolves the
// page's macOS names through it to installed fonts, and when it is left out.
#include "platform/font_aliases.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../test_support.h"

namespace orvane {
namespace {

using test_support::TempDir;

// Restores one environment variable when the test ends.
class SavedEnv {
 public:
  // Only the pointer to the name is kept, so it must outlive this object; string literals do. The
  // value is copied, because a later setenv or unsetenv may invalidate what getenv returned.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedEnv() {
    // A variable that was set but empty comes back as empty, and one that was absent is unset
    // again; the optional tells the two apart.
    if (value_) setenv(name_, value_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a mismatch
// in the comparison.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The family fontconfig's own matcher picks for `family` under `config`
// (a name pattern: a "-" in a family is escaped, else it starts the size).
std::string matched_family(const std::string& config, const std::string& family) {
  std::string escaped;
  for (char c : family) {
    // "-apple-system" becomes "\-apple-system"; unescaped, it would parse as no family at all and
    // a size of "apple-system".
    if (c == '-') escaped += '\\';
    escaped += c;
  }
  // The assignment in front of the command reaches only the child process, so this test's own
  // environment plays no part. Single quotes keep spaces and the backslash intact in the shell, so
  // neither argument may contain a single quote.
  std::string command = "FONTCONFIG_FILE='" + config + "' fc-match -f '%{family[0]}' '" + escaped + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  pclose(pipe);
  return out;
}

TEST(FontAliasesTest, TheTextMapsEachNameBeforeTheSystemConfiguration) {
  std::string text = platform::font_aliases::config_text("/etc/fonts/fonts.conf");
  for (const char* family : {"-apple-system", "BlinkMacSystemFont", "SF Pro Text", "PingFang SC", "Microsoft YaHei",
                             "ui-monospace"}) {
    std::size_t at = text.find(std::string("<family>") + family + "</family>");
    ASSERT_NE(at, std::string::npos) << family;
    // If the include were missing, find would return npos, the largest value, and this would pass;
    // the check after the loop rules that out.
    EXPECT_LT(at, text.find("<include")) << family;
  }
  EXPECT_NE(text.find("<include ignore_missing=\"yes\">/etc/fonts/fonts.conf</include>"), std::string::npos);
}

TEST(FontAliasesTest, StacksNameTheStandInsInPlaceOfTheAliasedNames) {
  struct Case {
    const char* stack;
    const char* resolved;
  };
  for (const Case& c : {
           Case{"-apple-system, BlinkMacSystemFont, \"SF Pro Text\", \"PingFang SC\", \"Microsoft YaHei\", system-ui, "
                "sans-serif",
                "\"DejaVu Sans\", \"Noto Sans CJK SC\", system-ui, sans-serif"},
           Case{"ui-monospace, monospace", "\"DejaVu Sans Mono\", monospace"},
           // Names without an alias stay as written, quotes included.
           Case{"\"Source Han Sans\" ,serif", "\"Source Han Sans\", serif"},
           Case{"\"PingFang SC\", \"Noto Sans CJK SC\", , cursive", "\"Noto Sans CJK SC\", cursive"},
           Case{"", ""},
       }) {
    EXPECT_EQ(platform::font_aliases::resolved_stack(c.stack), c.resolved) << c.stack;
  }
  EXPECT_EQ(platform::font_aliases::stylesheet(),
            "body { font-family: \"DejaVu Sans\", \"Noto Sans CJK SC\", system-ui, sans-serif !important; }\n"
            ":root { --mono: \"DejaVu Sans Mono\", monospace !important; }\n");
}

TEST(FontAliasesTest, InstallWritesTheFileSetsTheEnvironmentAndFontconfigResolvesThroughIt) {
  // Both are saved before anything is unset, and their destructors run even when an ASSERT leaves
  // the test early.
  SavedEnv file("FONTCONFIG_FILE"), path("FONTCONFIG_PATH");
  unsetenv("FONTCONFIG_FILE");
  unsetenv("FONTCONFIG_PATH");
  TempDir tmp;
  const std::string dir = (tmp.path() / "cache" / "fontconfig").string();
  // The test creates neither "cache" nor "fontconfig", so install has to make the parent directory
  // too.
  ASSERT_EQ(platform::font_aliases::install(dir), dir);
  const std::string conf = dir + "/fonts.conf";
  // The absent names are part of the expected text, so a file with the aliases alone would not
  // match.
  const std::string expected = platform::font_aliases::config_text(
      "/etc/fonts/fonts.conf", platform::font_aliases::absent_families("/etc/fonts/fonts.conf"));
  EXPECT_EQ(read_file(conf), expected);
  ASSERT_NE(std::getenv("FONTCONFIG_FILE"), nullptr);
  EXPECT_EQ(std::string(std::getenv("FONTCONFIG_FILE")), conf);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask strips the file type bits from the mode, leaving the permissions: access for the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The stand-ins are the fonts the names fell through to without the file.
  unsetenv("FONTCONFIG_FILE");
  EXPECT_EQ(matched_family(conf, "-apple-system"), "DejaVu Sans");
  EXPECT_EQ(matched_family(conf, "SF Pro Text"), "DejaVu Sans");
  EXPECT_EQ(matched_family(conf, "ui-monospace"), "DejaVu Sans Mono");
  EXPECT_EQ(matched_family(conf, "PingFang SC"), "Noto Sans CJK SC");
  EXPECT_EQ(matched_family(conf, "Microsoft YaHei"), "Noto Sans CJK SC");
  EXPECT_EQ(matched_family("/etc/fonts/fonts.conf", "sans-serif"), "DejaVu Sans");
  EXPECT_EQ(matched_family("/etc/fonts/fonts.conf", "monospace"), "DejaVu Sans Mono");
  // The leading colon leaves the family empty, so the language alone decides.
  EXPECT_EQ(matched_family("/etc/fonts/fonts.conf", ":lang=zh-cn"), "Noto Sans CJK SC");

  // A second start (a relaunch inherits its own file) rewrites a damaged file.
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  { std::ofstream(conf) << "<fontconfig>"; }
  // FONTCONFIG_FILE is set here, yet install must not take its own file for a configuration chosen
  // by someone else, which it would leave alone and answer with nullopt.
  ASSERT_EQ(platform::font_aliases::install(dir), dir);
  EXPECT_EQ(read_file(conf), expected);
}

TEST(FontAliasesTest, AbsentNamesAreDroppedAfterTheSystemRulesButNeverTheNameAskedFor) {
  // The ampersand checks that names are escaped for XML.
  std::string text = platform::font_aliases::config_text("/etc/fonts/fonts.conf", {"Tom & Jerry", "Tahoma"});
  const std::size_t include = text.find("<include");
  const std::size_t tom = text.find("<string>Tom &amp; Jerry</string>");
  ASSERT_NE(tom, std::string::npos);
  // Rules run in file order, so a deletion placed before the include would miss the names the
  // system rules add later.
  EXPECT_GT(tom, include);
  EXPECT_GT(text.find("<string>Tahoma</string>"), tom);
  // The not_first qualifier skips the head of the family list, so a lookup for Tahoma itself keeps
  // that name while a Tahoma added by a rule is deleted.
  EXPECT_NE(text.find("<test qual=\"not_first\" name=\"family\"><string>Tahoma</string></test>"
                      "<edit name=\"family\" mode=\"delete\"/>"),
            std::string::npos);
}

// One configuration of its own, as a process that names it would load it.
struct Config {
  // A separate configuration rather than the process-wide current one lets two be loaded side by
  // side. Fonts are scanned only if parsing succeeded, and ok is true only when both steps worked.
  explicit Config(const std::string& file) : config(FcConfigCreate()) {
    ok = FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) &&
         FcConfigBuildFonts(config);
  }
  // The struct owns the configuration, so it must not be copied: two destructors would release the
  // same one.
  ~Config() { FcConfigDestroy(config); }
  FcConfig* config;
  bool ok = false;

  // The family list a lookup ends with, and the font files in the order
  // fontconfig ranks them for it (every font, best first).
  std::pair<std::vector<std::string>, std::vector<std::string>> lookup(const char* family, const char* lang,
                                                                       FcChar32 character) const {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    if (lang) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(lang));
    FcCharSet* chars = nullptr;
    // Zero adds no character set, so coverage then plays no part beyond what the language asks
    // for.
    if (character) {
      chars = FcCharSetCreate();
      FcCharSetAddChar(chars, character);
      FcPatternAddCharSet(pattern, FC_CHARSET, chars);
    }
    // Fontconfig expects the rules first and the defaults second, both before sorting; without
    // them the pattern would hold just the name asked for.
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    std::vector<std::string> families, files;
    FcChar8* text = nullptr;
    // The strings belong to the pattern, so they are copied out before it is destroyed.
    for (int n = 0; FcPatternGetString(pattern, FC_FAMILY, n, &text) == FcResultMatch; ++n) {
      families.emplace_back(reinterpret_cast<const char*>(text));
    }
    FcResult result;
    // FcFalse turns trimming off; otherwise fonts adding no new characters would be left out and a
    // change in their order would go unnoticed.
    if (FcFontSet* sorted = FcFontSort(config, pattern, FcFalse, nullptr, &result)) {
      for (int i = 0; i < sorted->nfont; ++i) {
        if (FcPatternGetString(sorted->fonts[i], FC_FILE, 0, &text) == FcResultMatch) {
          files.emplace_back(reinterpret_cast<const char*>(text));
        }
      }
      FcFontSetDestroy(sorted);
    }
    // The pattern holds its own reference to the set, so this one has to be released separately.
    if (chars) FcCharSetDestroy(chars);
    FcPatternDestroy(pattern);
    return {families, files};
  }

  bool installed(const std::string& family) const {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
    // Listing applies no substitution and no fallback, unlike a match, which returns some font for
    // nearly any name. An empty result therefore means no font carries the family.
    FcFontSet* found = FcFontList(config, pattern, fields);
    const bool any = found && found->nfont > 0;
    if (found) FcFontSetDestroy(found);
    FcObjectSetDestroy(fields);
    FcPatternDestroy(pattern);
    return any;
  }
};

TEST(FontAliasesTest, DroppingTheNamesNoInstalledFontCarriesChangesNoFontChoice) {
  const std::string system = "/etc/fonts/fonts.conf";
  const std::vector<std::string> absent = platform::font_aliases::absent_families(system);
  // The file with the aliases alone, and with the names dropped as well.
  TempDir tmp;
  const std::string whole = (tmp.path() / "whole.conf").string();
  const std::string file = (tmp.path() / "fonts.conf").string();
  { std::ofstream(whole) << platform::font_aliases::config_text(system); }
  { std::ofstream(file) << platform::font_aliases::config_text(system, absent); }
  // The constructor reads the file at once, so both files must be complete by here; each temporary
  // stream above closed at the end of its statement.
  Config plain(whole);
  Config trimmed(file);
  ASSERT_TRUE(plain.ok);
  ASSERT_TRUE(trimmed.ok);
  // The system rules add far more names than fonts are installed here.
  ASSERT_FALSE(absent.empty());
  // Tested against the configuration without deletions, so the result cannot stem from the
  // trimming itself.
  for (const std::string& name : absent) EXPECT_FALSE(plain.installed(name)) << name;

  struct Case {
    const char* family;
    const char* lang;
    FcChar32 character;  // 0: none asked for
  };
  for (const Case& c : {Case{"DejaVu Sans", "zh-cn", 0}, Case{"DejaVu Sans", nullptr, 0},
                        Case{"Noto Sans CJK SC", "zh-cn", 0}, Case{"DejaVu Sans Mono", "zh-cn", 0},
                        Case{"sans-serif", "zh-cn", 0}, Case{"monospace", nullptr, 0}, Case{"serif", "ja", 0},
                        Case{"system-ui", "zh-cn", 0}, Case{"emoji", nullptr, 0x1F600},
                        // Text none of the page's fonts draws, and a name that is not installed.
                        Case{"DejaVu Sans", "zh-cn", 0x0E01}, Case{"DejaVu Sans", "zh-cn", 0x1F600},
                        Case{"Verdana", "zh-cn", 0}, Case{"PingFang SC", "zh-cn", 0x4E2D}}) {
    const std::string label = std::string(c.family) + " " + (c.lang ? c.lang : "-") + " " + std::to_string(c.character);
    auto [plain_families, plain_files] = plain.lookup(c.family, c.lang, c.character);
    auto [trimmed_families, trimmed_files] = trimmed.lookup(c.family, c.lang, c.character);
    // The whole ranking is compared, not just the winner, since a later font is used for
    // characters the first one lacks.
    EXPECT_EQ(trimmed_files, plain_files) << label;
    // Stops before front() could be called on an empty list.
    ASSERT_FALSE(trimmed_families.empty()) << label;
    EXPECT_EQ(trimmed_families.front(), plain_families.front()) << label;
    // Strictly fewer names proves the deletions took effect; with equal lists the matching files
    // would show nothing.
    EXPECT_LT(trimmed_families.size(), plain_families.size()) << label;
    // A lookup of the page's fonts or of a generic family keeps only installed
    // names after the one asked for (another name keeps its own place).
    if (std::string(c.family) == "Verdana" || std::string(c.family) == "PingFang SC") continue;
    // Starts at 1 because the first entry is the name asked for, which may be generic, such as
    // "sans-serif", and carried by no font.
    for (std::size_t i = 1; i < trimmed_families.size(); ++i) {
      EXPECT_TRUE(trimmed.installed(trimmed_families[i])) << label << ": " << trimmed_families[i];
    }
  }
}

TEST(FontAliasesTest, AConfigurationTheEnvironmentNamesIsLeftAlone) {
  SavedEnv file("FONTCONFIG_FILE"), path("FONTCONFIG_PATH");
  TempDir tmp;
  const std::string dir = (tmp.path() / "fontconfig").string();
  struct Case {
    const char* file;
    const char* path;
  };
  // Each case sets one variable and clears the other, so either alone must be enough to make
  // install step back.
  for (const Case& c : {Case{"/home/someone/fonts.conf", nullptr}, Case{nullptr, "/opt/fonts"}}) {
    if (c.file) setenv("FONTCONFIG_FILE", c.file, 1);
    else unsetenv("FONTCONFIG_FILE");
    if (c.path) setenv("FONTCONFIG_PATH", c.path, 1);
    else unsetenv("FONTCONFIG_PATH");
    EXPECT_EQ(platform::font_aliases::install(dir), std::nullopt);
    // Both rounds share this directory, so it must still be absent after the second.
    EXPECT_FALSE(std::filesystem::exists(dir));
    // An unset variable is compared as an empty string, because building a std::string from a null
    // pointer is undefined.
    EXPECT_EQ(std::getenv("FONTCONFIG_FILE") ? std::string(std::getenv("FONTCONFIG_FILE")) : "",
              c.file ? c.file : "");
  }
}

}  // namespace
}  // namespace orvane
