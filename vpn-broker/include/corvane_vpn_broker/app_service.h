// Whether the privileged VPN helper is installed, and removing its
// registration. This platform has no service-manager interface for the
// helper: an installation is the older kind, its systemd unit file, which
// the program reads but never writes.
#pragma once

#include <expected>
#include <string>

#include "corvane_vpn_broker/wire.h"

namespace corvane_vpn_broker {

// Answers 0: no service-manager interface for the helper here.
int cv_vpn_app_service_available() noexcept;
// Status numbers: -2 failed, -1 no service-manager interface, 0 not
// registered, 1 enabled, 2 requires approval, 3 not found. Operation 0
// reads the status, 2 unregisters then reads; other codes answer -2. Here
// every valid operation answers -1.
int cv_vpn_app_service(unsigned operation) noexcept;

namespace app_service {

enum class ServiceError : std::uint8_t { NotRegistered, RequiresApproval, NotFound, OperationFailed, LegacyInstalled };

std::string_view error_name(ServiceError error) noexcept;

// A failed helper removal.
struct RemovalError {
  enum class Kind : std::uint8_t { Unregister, PartialCleanup } kind = Kind::PartialCleanup;
  ServiceError source = ServiceError::OperationFailed;  // Unregister only
  bool partial_cleanup = false;                         // Unregister only

  // "PartialCleanup", or "Unregister { source: OperationFailed, partial_cleanup: true }".
  std::string debug() const;
};

bool available() noexcept;
// -1..3, or OperationFailed.
std::expected<int, ServiceError> status() noexcept;
// Succeeds at once when there is no service-manager interface or the
// daemon is not registered.
std::expected<void, ServiceError> unregister() noexcept;
// True when the helper's unit file is there (a dangling link counts), or
// the service manager reports it enabled, awaiting approval or unreadable.
bool installed();
bool installed(const HelperLocation& location);

}  // namespace app_service
}  // namespace corvane_vpn_broker
