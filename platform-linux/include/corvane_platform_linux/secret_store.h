// Passwords in the Secret Service (GNOME Keyring and its kin) through
// libsecret's simple password API: items of one schema with the string
// attributes "service" and "account", in the default collection.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane_platform_linux::secret_store {

// The schema's name (items are matched by their attributes, not by it).
inline constexpr const char* kSchema = "app.corvane.rdp";

// Hands the stored password to `take` (the only copy leaves libsecret's own
// secure memory there, freed right after); false when no item exists. An
// error is libsecret's description of what failed.
std::expected<bool, std::string> lookup(std::string_view service, std::string_view account,
                                        const std::function<void(std::string_view)>& take);
// Creates the item or replaces its password.
std::expected<void, std::string> store(std::string_view service, std::string_view account, std::string_view label,
                                       std::string_view password);
// Removes the item; success when there is none.
std::expected<void, std::string> clear(std::string_view service, std::string_view account);

// Whether a Secret Service answers on the session bus: its name has an
// owner or can be activated, asked within `bound`.
bool service_available(std::chrono::milliseconds bound = std::chrono::seconds(2));

}  // namespace corvane_platform_linux::secret_store
