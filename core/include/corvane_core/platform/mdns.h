// mDNS service discovery: the interface the Linux layer implements on Avahi
// (corvane_platform_linux::mdns) and the events a browse delivers. Nothing
// here touches the network.
//
// A daemon is one mDNS responder for the whole process: a browse asks it for
// every instance of a service type and gets a receiver of events; the
// receiver ends (reports Disconnected) when the daemon shuts down, which
// happens when its last owner drops it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/ip_address.h"

namespace corvane_core::platform::mdns {

// An instance was seen; it is being resolved.
struct ServiceFound {
  std::string fullname;
  friend bool operator==(const ServiceFound&, const ServiceFound&) = default;
};

// An instance resolved (again, when its records change).
struct ServiceResolved {
  // The instance's full name as the daemon joins it: escaped instance
  // label, service type and domain ("Desk\032A._corvane._tcp.local").
  std::string fullname;
  std::uint16_t port = 0;
  std::vector<corvane_core::ip::Address> addresses;
  // TXT properties in the order the daemon gives them: key, and the value (none for a
  // key without "=").
  std::vector<std::pair<std::string, std::optional<std::string>>> txt;

  // The first property called `key` (ASCII letters compared without regard
  // to case): its value, none when missing or without a value.
  std::optional<std::string> txt_value(std::string_view key) const;

  friend bool operator==(const ServiceResolved&, const ServiceResolved&) = default;
};

// An instance went away (goodbye or expiry), on every link it was seen on.
struct ServiceRemoved {
  std::string service_type;
  std::string fullname;
  friend bool operator==(const ServiceRemoved&, const ServiceRemoved&) = default;
};

using BrowseEvent = std::variant<ServiceFound, ServiceResolved, ServiceRemoved>;
using BrowseEvents = corvane_core::channel::Receiver<BrowseEvent>;

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;

  // The backend's name, as its factory lists it.
  virtual std::string_view backend() const = 0;

  // Browses `service_type` ("_corvane._tcp.local.": type and domain, the
  // final dot optional) on every interface. The events arrive until the
  // daemon shuts down; then the receiver ends. Fails with a text.
  virtual std::expected<BrowseEvents, std::string> browse(std::string_view service_type) = 0;
};

}  // namespace corvane_core::platform::mdns
