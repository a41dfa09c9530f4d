/*
 * Turns the built-in JSON text into an AppConfig and joins it with the embedded assets into the
 * context the shell runs on. Parse and lookup failures come back as "config_invalid" errors, so
 * start-up can stop before a window exists.
 */
#include "shell/config.h"

#include <nlohmann/json.hpp>

namespace orvane::shell {

Result<AppConfig> parse_config(std::string_view text) {
  using nlohmann::json;
  // With exceptions off, malformed text yields a discarded value, which is not an object either,
  // so one check covers both cases.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return Result<AppConfig>::Error("config_invalid: not a JSON object");
  try {
    AppConfig config;
    config.product_name = doc.at("productName").get<std::string>();
    config.version = doc.at("version").get<std::string>();
    config.identifier = doc.at("identifier").get<std::string>();
    config.csp = doc.at("app").at("security").at("csp").get<std::string>();
    for (const json& w : doc.at("app").at("windows")) {
      WindowConfig window;
      // A default applies only when the key is absent; a value of the wrong type throws and fails
      // the whole parse. These defaults override the struct's own: without "center" the result is
      // false, though WindowConfig starts with true.
      window.label = w.value("label", std::string("main"));
      window.title = w.value("title", config.product_name);
      window.width = w.value("width", 800);
      window.height = w.value("height", 600);
      window.min_width = w.value("minWidth", 0);
      window.min_height = w.value("minHeight", 0);
      window.center = w.value("center", false);
      // Only the exact text "disabled" turns throttling off; an absent key reads as "throttle" and
      // gives true.
      window.background_throttling = w.value("backgroundThrottling", std::string("throttle")) != "disabled";
      window.visible = w.value("visible", true);
      config.windows.push_back(std::move(window));
    }
    for (const json& e : doc.at("plugins").at("updater").at("endpoints")) {
      config.update_endpoints.push_back(e.get<std::string>());
    }
    // at() accepts an empty string or list, so both are checked here; the shell takes
    // windows.front() unchecked.
    if (config.identifier.empty() || config.windows.empty()) {
      return Result<AppConfig>::Error("config_invalid: identifier or windows missing");
    }
    return config;
  } catch (const json::exception& e) {
    return Result<AppConfig>::Error(std::string("config_invalid: ") + e.what());
  }
}

Result<ApplicationContext> build_context() {
  auto config = parse_config(builtin_config_text());
  if (!config) return config.status();
  ApplicationContext context;
  context.config = std::move(*config);
  context.assets = std::make_shared<assets::AssetProvider>(assets::embedded_table());
  if (!context.assets->find("/index.html")) {
    return Result<ApplicationContext>::Error("config_invalid: the embedded page is missing");
  }
  return context;
}

}  // namespace orvane::shell
