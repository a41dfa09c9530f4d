// Credential storage of the transfer queues' access tokens: one Secret
// Service item per queue and transfer id where a Secret Service is running on
// the session bus, else one file per token (mode 0600) in a private folder
// (mode 0700) of the app data. Tokens never go into queue records.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "transfers/transfer_queue.h"

namespace orvane::token_store {

enum class Backend { SecretService, Files };

class TokenStore : public transfer_queue::TokenStorage {
 public:
  // `app_data` holds the fallback folder `transfer-tokens`. The backend is
  // chosen once: the Secret Service when its bus name has an owner.
  static std::unique_ptr<TokenStore> open(const std::string& app_data);
  static std::unique_ptr<TokenStore> open_with(const std::string& app_data, Backend backend);

  Backend backend() const { return backend_; }
  Status put(transfer_queue::Kind kind, std::string_view id, std::string_view token) override;
  Result<std::string> get(transfer_queue::Kind kind, std::string_view id) override;
  Status remove(transfer_queue::Kind kind, std::string_view id) override;

 private:
  TokenStore(std::string folder, Backend backend) : folder_(std::move(folder)), backend_(backend) {}
  Result<std::string> file_path(transfer_queue::Kind kind, std::string_view id) const;
  std::string folder_;
  Backend backend_;
};

// True when a Secret Service owns its name on the session bus right now.
bool secret_service_running();

}  // namespace orvane::token_store
