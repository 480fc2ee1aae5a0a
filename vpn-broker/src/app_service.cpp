#include "corvane_vpn_broker/app_service.h"

#include <sys/stat.h>

namespace corvane_vpn_broker {

int cv_vpn_app_service_available() noexcept { return 0; }

int cv_vpn_app_service(unsigned operation) noexcept {
  if (cv_vpn_app_service_available() == 0) return -1;
  if (operation != 0 && operation != 2) return -2;
  return -2;
}

namespace app_service {

std::string_view error_name(ServiceError error) noexcept {
  switch (error) {
    case ServiceError::NotRegistered: return "NotRegistered";
    case ServiceError::RequiresApproval: return "RequiresApproval";
    case ServiceError::NotFound: return "NotFound";
    case ServiceError::OperationFailed: return "OperationFailed";
    case ServiceError::LegacyInstalled: return "LegacyInstalled";
  }
  return "OperationFailed";
}

std::string RemovalError::debug() const {
  if (kind == Kind::PartialCleanup) return "PartialCleanup";
  return "Unregister { source: " + std::string(error_name(source)) +
         ", partial_cleanup: " + (partial_cleanup ? "true" : "false") + " }";
}

bool available() noexcept { return cv_vpn_app_service_available() != 0; }

std::expected<int, ServiceError> status() noexcept {
  int s = cv_vpn_app_service(0);
  if (s >= -1 && s <= 3) return s;
  return std::unexpected(ServiceError::OperationFailed);
}

std::expected<void, ServiceError> unregister() noexcept {
  int s = cv_vpn_app_service(0);
  if (s == -1 || s == 0) return {};
  if (s >= 1 && s <= 3) {
    if (cv_vpn_app_service(2) == 0) return {};
  }
  return std::unexpected(ServiceError::OperationFailed);
}

bool installed() { return installed(HelperLocation::defaults()); }

bool installed(const HelperLocation& location) {
  struct stat st {};
  if (::lstat(location.unit_path.c_str(), &st) == 0) return true;
  auto s = status();
  if (!s) return true;  // unreadable: removal is still attempted
  return *s == 1 || *s == 2;
}

}  // namespace app_service
}  // namespace corvane_vpn_broker
