// The font alias file: what it maps, that real fontconfig resolves the
// page's macOS names through it to installed fonts, and when it is left out.
#include "platform/font_aliases.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "test_support.h"

namespace orvane {
namespace {

using test_support::TempDir;

// Restores one environment variable when the test ends.
class SavedEnv {
 public:
  // Keeps the name pointer itself, so the name must outlive the object; the callers pass literals.
  // The value is copied into a string because a later setenv or unsetenv can invalidate what
  // getenv returned.
  explicit SavedEnv(const char* name) : name_(name) {
    if (const char* value = std::getenv(name)) value_ = value;
  }
  ~SavedEnv() {
    // An unset variable is kept apart from an empty one, so a variable that did not exist before
    // the test is removed again.
    if (value_) setenv(name_, value_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> value_;
};

// Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
// comparison in the caller.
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
    if (c == '-') escaped += '\\';
    escaped += c;
  }
  // The variable is set for this one command, so the test's own environment stays as it is. Both
  // values stand in single quotes for the shell and therefore must not contain one. The format
  // prints just the first family name of the match.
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
    // The aliases must come before the include. If the include were absent, find would return
    // npos, the largest size, and this comparison would still hold, so the check after the loop is
    // needed to prove that the include is there.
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
  // The two rules carry the same resolved stacks as the first two rows above.
  EXPECT_EQ(platform::font_aliases::stylesheet(),
            "body { font-family: \"DejaVu Sans\", \"Noto Sans CJK SC\", system-ui, sans-serif !important; }\n"
            ":root { --mono: \"DejaVu Sans Mono\", monospace !important; }\n");
}

TEST(FontAliasesTest, InstallWritesTheFileSetsTheEnvironmentAndFontconfigResolvesThroughIt) {
  // Both variables are saved and then cleared, because install leaves things alone when either one
  // already names a configuration, as the next test shows.
  SavedEnv file("FONTCONFIG_FILE"), path("FONTCONFIG_PATH");
  unsetenv("FONTCONFIG_FILE");
  unsetenv("FONTCONFIG_PATH");
  TempDir tmp;
  // Two levels that the test does not create itself, so install has to make the parent folder as
  // well.
  const std::string dir = (tmp.path() / "cache" / "fontconfig").string();
  ASSERT_EQ(platform::font_aliases::install(dir), dir);
  const std::string conf = dir + "/fonts.conf";
  EXPECT_EQ(read_file(conf), platform::font_aliases::config_text("/etc/fonts/fonts.conf"));
  ASSERT_NE(std::getenv("FONTCONFIG_FILE"), nullptr);
  EXPECT_EQ(std::string(std::getenv("FONTCONFIG_FILE")), conf);
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The stand-ins are the fonts the names fell through to without the file.
  unsetenv("FONTCONFIG_FILE");
  // fc-match reads the written file here, so these lines check real matching and not just the
  // text. They need the DejaVu and Noto CJK fonts installed.
  EXPECT_EQ(matched_family(conf, "-apple-system"), "DejaVu Sans");
  EXPECT_EQ(matched_family(conf, "SF Pro Text"), "DejaVu Sans");
  EXPECT_EQ(matched_family(conf, "ui-monospace"), "DejaVu Sans Mono");
  EXPECT_EQ(matched_family(conf, "PingFang SC"), "Noto Sans CJK SC");
  EXPECT_EQ(matched_family(conf, "Microsoft YaHei"), "Noto Sans CJK SC");
  EXPECT_EQ(matched_family("/etc/fonts/fonts.conf", "sans-serif"), "DejaVu Sans");
  EXPECT_EQ(matched_family("/etc/fonts/fonts.conf", "monospace"), "DejaVu Sans Mono");
  // The leading colon makes this a pattern with no family, only a language, so it shows which font
  // the system configuration picks for Simplified Chinese.
  EXPECT_EQ(matched_family("/etc/fonts/fonts.conf", ":lang=zh-cn"), "Noto Sans CJK SC");

  // A second start (a relaunch inherits its own file) rewrites a damaged file.
  setenv("FONTCONFIG_FILE", conf.c_str(), 1);
  { std::ofstream(conf) << "<fontconfig>"; }
  // The variable now names install's own file. That must not count as a foreign configuration, or
  // the damaged text would stay in place.
  ASSERT_EQ(platform::font_aliases::install(dir), dir);
  EXPECT_EQ(read_file(conf), platform::font_aliases::config_text("/etc/fonts/fonts.conf"));
}

TEST(FontAliasesTest, AConfigurationTheEnvironmentNamesIsLeftAlone) {
  SavedEnv file("FONTCONFIG_FILE"), path("FONTCONFIG_PATH");
  TempDir tmp;
  const std::string dir = (tmp.path() / "fontconfig").string();
  // Each row sets one variable and clears the other, so either of them alone must be enough to
  // make install step back.
  struct Case {
    const char* file;
    const char* path;
  };
  for (const Case& c : {Case{"/home/someone/fonts.conf", nullptr}, Case{nullptr, "/opt/fonts"}}) {
    if (c.file) setenv("FONTCONFIG_FILE", c.file, 1);
    else unsetenv("FONTCONFIG_FILE");
    if (c.path) setenv("FONTCONFIG_PATH", c.path, 1);
    else unsetenv("FONTCONFIG_PATH");
    EXPECT_EQ(platform::font_aliases::install(dir), std::nullopt);
    // Stepping back leaves no trace: the folder is not created, and the next line checks that
    // FONTCONFIG_FILE still holds what the row set, with unset compared as an empty string.
    EXPECT_FALSE(std::filesystem::exists(dir));
    EXPECT_EQ(std::getenv("FONTCONFIG_FILE") ? std::string(std::getenv("FONTCONFIG_FILE")) : "",
              c.file ? c.file : "");
  }
}

}  // namespace
}  // namespace orvane
