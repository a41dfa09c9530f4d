#include "platform/font_aliases.h"

#include <fontconfig/fontconfig.h>
#include <glib.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/ascii.h"
#include "common/glib_ptr.h"

namespace orvane::platform::font_aliases {
namespace {

constexpr char kSystemConfig[] = "/etc/fonts/fonts.conf";
constexpr char kFileName[] = "fonts.conf";

// Each name the styles give, and the installed font that already draws its
// text here: the Latin system faces fell through to the default sans-serif
// face, the Chinese ones to the CJK face fontconfig picks for zh-CN text.
struct Alias {
  const char* family;
  const char* stand_in;
};
constexpr Alias kAliases[] = {
    {"-apple-system", "DejaVu Sans"},         {"BlinkMacSystemFont", "DejaVu Sans"},
    {"SF Pro Text", "DejaVu Sans"},           {"PingFang SC", "Noto Sans CJK SC"},
    {"Microsoft YaHei", "Noto Sans CJK SC"},  {"ui-monospace", "DejaVu Sans Mono"},
};

// As the page's styles give them.
constexpr char kBodyStack[] =
    "-apple-system, BlinkMacSystemFont, \"SF Pro Text\", \"PingFang SC\", \"Microsoft YaHei\", system-ui, sans-serif";
constexpr char kMonoStack[] = "ui-monospace, monospace";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string& installed_path() {
  static std::string path;
  return path;
}
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

// As fontconfig compares family names: ASCII case and blanks ignored.
std::string family_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == ' ') continue;
    key += ascii::to_lower(c);
  }
  return key;
}

std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// What the web process looks up besides the stand-ins: the generic
// families; each with the page's language and without.
constexpr const char* kGenericFamilies[] = {"sans-serif", "serif", "monospace", "system-ui", "emoji",
                                            "cursive",    "fantasy"};
constexpr const char* kLanguages[] = {"zh-cn", nullptr};

}  // namespace

std::vector<std::string> absent_families(std::string_view system_config) {
  std::vector<std::string> absent;
  FcConfig* config = FcConfigCreate();
  if (!config) return absent;
  const std::string file(system_config);
  if (FcConfigParseAndLoad(config, reinterpret_cast<const FcChar8*>(file.c_str()), FcTrue) &&
      FcConfigBuildFonts(config)) {
    std::set<std::string> installed;
    if (FcFontSet* fonts = FcConfigGetFonts(config, FcSetSystem)) {
      for (int i = 0; i < fonts->nfont; ++i) {
        FcChar8* name = nullptr;
        for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
          installed.insert(family_key(reinterpret_cast<const char*>(name)));
        }
      }
    }
    std::set<std::string> looked_up(std::begin(kGenericFamilies), std::end(kGenericFamilies));
    for (const Alias& alias : kAliases) looked_up.insert(alias.stand_in);
    std::map<std::string, int> most;  // name -> the most times one lookup holds it
    for (const std::string& family : looked_up) {
      for (const char* language : kLanguages) {
        FcPattern* pattern = FcPatternCreate();
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        if (language) FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>(language));
        FcConfigSubstitute(config, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        std::map<std::string, int> here;
        FcChar8* name = nullptr;
        // The name asked for comes first and stays.
        for (int n = 1; FcPatternGetString(pattern, FC_FAMILY, n, &name) == FcResultMatch; ++n) {
          std::string text(reinterpret_cast<const char*>(name));
          if (!installed.count(family_key(text))) ++here[text];
        }
        for (const auto& [text, count] : here) most[text] = std::max(most[text], count);
        FcPatternDestroy(pattern);
      }
    }
    for (const auto& [text, count] : most) absent.insert(absent.end(), count, text);
  }
  FcConfigDestroy(config);
  return absent;
}

std::string config_text(std::string_view system_config, const std::vector<std::string>& absent) {
  std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n";
  // Before the system's rules, so they treat the stand-in as if it had been
  // asked for by name.
  for (const Alias& alias : kAliases) {
    text += std::string("  <alias binding=\"same\"><family>") + alias.family + "</family><prefer><family>" +
            alias.stand_in + "</family></prefer></alias>\n";
  }
  text += "  <include ignore_missing=\"yes\">" + std::string(system_config) + "</include>\n";
  // After the system's rules, which put the names in.
  for (const std::string& name : absent) {
    text += "  <match target=\"pattern\"><test qual=\"not_first\" name=\"family\"><string>" + xml_escaped(name) +
            "</string></test><edit name=\"family\" mode=\"delete\"/></match>\n";
  }
  text += "</fontconfig>\n";
  return text;
}

std::optional<std::string> install(const std::string& dir) {
  const std::string path = dir + "/" + kFileName;
  const char* file = std::getenv("FONTCONFIG_FILE");
  // A relaunched app finds its own file set; anything else is the user's.
  if ((file && path != file) || std::getenv("FONTCONFIG_PATH")) return std::nullopt;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  const std::string text = config_text(kSystemConfig, absent_families(kSystemConfig));
  gchar* old = nullptr;
  gsize old_size = 0;
  bool same = g_file_get_contents(path.c_str(), &old, &old_size, nullptr) && std::string_view(old, old_size) == text;
  g_free(old);
  // Written to a temporary file and renamed over, so a reader never sees half of it.
  if (!same && !g_file_set_contents(path.c_str(), text.data(), static_cast<gssize>(text.size()), nullptr)) {
    return std::nullopt;
  }
  g_setenv("FONTCONFIG_FILE", path.c_str(), TRUE);
  std::lock_guard lock(installed_mutex());
  installed_path() = path;
  return dir;
}

std::string resolved_stack(std::string_view stack) {
  std::vector<std::string> names;
  std::vector<bool> quoted;
  while (!stack.empty()) {
    std::size_t comma = stack.find(',');
    std::string_view item = trimmed(stack.substr(0, comma));
    stack = comma == std::string_view::npos ? std::string_view() : stack.substr(comma + 1);
    bool quotes = item.size() >= 2 && item.front() == '"' && item.back() == '"';
    if (quotes) item = item.substr(1, item.size() - 2);
    std::string name(item);
    for (const Alias& alias : kAliases) {
      if (name == alias.family) {
        name = alias.stand_in;
        quotes = true;
      }
    }
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(name);
    quoted.push_back(quotes);
  }
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted[i] ? "\"" + names[i] + "\"" : names[i];
  }
  return out;
}

std::string stylesheet() {
  return "body { font-family: " + resolved_stack(kBodyStack) + " !important; }\n:root { --mono: " +
         resolved_stack(kMonoStack) + " !important; }\n";
}

GAppLaunchContext* launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  std::lock_guard lock(installed_mutex());
  if (!installed_path().empty()) g_app_launch_context_unsetenv(context, "FONTCONFIG_FILE");
  return context;
}

}  // namespace orvane::platform::font_aliases
