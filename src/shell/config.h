// The built-in configuration: fixed at build time, kept verbatim in the
// executable (the self-update reads its updater key from the text) and parsed
// once at start-up into the application context.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "shell/assets.h"

namespace orvane::shell {

std::string_view builtin_config_text();
// The maker's service address (default sync server, download host).
std::string_view service_url();

struct WindowConfig {
  std::string label = "main";
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool center = true;
  bool background_throttling = false;
  bool visible = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string csp;
  std::vector<WindowConfig> windows;
  std::vector<std::string> update_endpoints;
};

Result<AppConfig> parse_config(std::string_view text);

struct ApplicationContext {
  AppConfig config;
  std::shared_ptr<assets::AssetProvider> assets;
};

// Builds the context from the built-in configuration and the embedded assets.
Result<ApplicationContext> build_context();

}  // namespace orvane::shell
