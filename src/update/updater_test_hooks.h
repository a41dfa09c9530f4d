// The updater's test hooks as a test build's environment gives them:
// ORVANE_TEST_UPDATE_HOST ("host:port" in place of the update service's
// host) and ORVANE_TEST_TRUST_CERT (a certificate trusted for 127.0.0.1).
// Included only by test builds, so no other build carries these names.
#pragma once

#include <cstdlib>

#include "update/updater.h"

namespace orvane::platform::updater {

inline TestHooks test_hooks_from_environment() {
  TestHooks hooks;
  if (const char* host = std::getenv("ORVANE_TEST_UPDATE_HOST")) hooks.update_host = host;
  if (const char* cert = std::getenv("ORVANE_TEST_TRUST_CERT")) hooks.trust_cert = cert;
  return hooks;
}

}  // namespace orvane::platform::updater
