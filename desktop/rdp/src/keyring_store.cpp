/*
 * Stores, finds and deletes passwords in the Linux secret service, filed under one fixed service
 * name plus the caller's account string. Failures come back as a CredentialError of kind Backend
 * that carries the service's own text.
 */
#include "corvane_desktop/rdp/keyring_store.h"

#include "corvane_platform_linux/secret_store.h"

namespace corvane_desktop::rdp::keyring_store {


namespace ss = corvane_platform_linux::secret_store;
using credentials::CredentialError;
using credentials::CredentialErrorKind;

namespace {
std::unexpected<CredentialError> backend(std::string text) {
  return std::unexpected(CredentialError{CredentialErrorKind::Backend, std::move(text)});
}
}  // namespace

std::expected<std::optional<credentials::Secret>, CredentialError> KeyringStore::load(std::string_view account) {
  std::optional<credentials::Secret> found;
  // found stays empty when the lookup succeeds without calling back, so callers can tell "nothing
  // stored" from a failure.
  auto r = ss::lookup(kService, account, [&](std::string_view text) { found.emplace(credentials::Secret::copy_of(text)); });
  if (!r) return backend(r.error());
  return found;
}

std::expected<void, CredentialError> KeyringStore::store(std::string_view account, const credentials::Secret& secret) {
  // The label is not a key: load() and remove() go by service and account alone.
  const char* label = account.starts_with("ssh|") ? "Corvane SSH password" : "Corvane RDP password";
  if (auto r = ss::store(kService, account, label, secret.expose()); !r) return backend(r.error());
  return {};
}

std::expected<void, CredentialError> KeyringStore::remove(std::string_view account) {
  if (auto r = ss::clear(kService, account); !r) return backend(r.error());
  return {};
}

bool KeyringStore::available() { return ss::service_available(); }

}  // namespace corvane_desktop::rdp::keyring_store
