// The credential store over the Secret Service: items of service
// "app.corvane.rdp" and the account string, labelled "Corvane RDP password"
// or "Corvane SSH password". Keeps nothing in memory.
#pragma once

#include "corvane_desktop/rdp/credentials.h"

namespace corvane_desktop::rdp::keyring_store {

inline constexpr const char* kService = "app.corvane.rdp";

class KeyringStore final : public credentials::CredentialStore {
 public:
  std::expected<std::optional<credentials::Secret>, credentials::CredentialError> load(std::string_view account) override;
  std::expected<void, credentials::CredentialError> store(std::string_view account,
                                                          const credentials::Secret& secret) override;
  std::expected<void, credentials::CredentialError> remove(std::string_view account) override;
  // A Secret Service answers on the session bus (2 s bound).
  bool available() override;
};

}  // namespace corvane_desktop::rdp::keyring_store
