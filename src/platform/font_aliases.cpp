#include "platform/font_aliases.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <mutex>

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

std::string& installed_path() {
  static std::string path;
  return path;
}
std::mutex& installed_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string config_text(std::string_view system_config) {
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
  text += "</fontconfig>\n";
  return text;
}

std::optional<std::string> install(const std::string& dir) {
  const std::string path = dir + "/" + kFileName;
  const char* file = std::getenv("FONTCONFIG_FILE");
  // A relaunched app finds its own file set; anything else is the user's.
  if ((file && path != file) || std::getenv("FONTCONFIG_PATH")) return std::nullopt;
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return std::nullopt;
  const std::string text = config_text(kSystemConfig);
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

GAppLaunchContext* launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  std::lock_guard lock(installed_mutex());
  if (!installed_path().empty()) g_app_launch_context_unsetenv(context, "FONTCONFIG_FILE");
  return context;
}

}  // namespace orvane::platform::font_aliases
