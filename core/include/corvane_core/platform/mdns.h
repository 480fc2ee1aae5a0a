// mDNS service discovery: the interface the Linux layer implements on Avahi
// (corvane_platform_linux::mdns), the events a browse delivers and the
// services it announces. Nothing here touches the network.
//
// A daemon is one mDNS responder for the whole process: a browse asks it for
// every instance of a service type and gets a receiver of events; the
// receiver ends (reports Disconnected) when the daemon shuts down, which
// happens when its last owner drops it. A publication announces one service
// with a host name of its own, and withdraws it when dropped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

// A service to announce: its instance under a host name of its own that
// resolves to one IPv4 address (the responder's own host name is not used).
struct ServiceRecord {
  std::string instance;      // the instance label, "Studio-3f2a9c1e"
  std::string service_type;  // type and domain, "_corvane._tcp.local." (final dot optional)
  std::string host_name;     // "Studio-3f2a9c1e.local." (final dot optional)
  corvane_core::ip::Address address;  // IPv4
  std::uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // key and value, in this order
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// One announced service: its records, probed and announced by the daemon.
// Dropping it withdraws them (goodbye announcements). A publication must be
// dropped before the daemon that made it.
class Publication {
 public:
  virtual ~Publication() = default;
  // The service's full name as the daemon joins it (escaped instance, type
  // and domain). When another responder holds the name, the daemon picks
  // another one and this answers it.
  virtual std::string fullname() const = 0;
};

class MdnsDaemon {
 public:
  virtual ~MdnsDaemon() = default;

  // The backend's name, as its factory lists it.
  virtual std::string_view backend() const = 0;

  // Browses `service_type` ("_corvane._tcp.local.": type and domain, the
  // final dot optional) on every interface. The events arrive until the
  // daemon shuts down; then the receiver ends. Fails with a text.
  virtual std::expected<BrowseEvents, std::string> browse(std::string_view service_type) = 0;

  // Announces `record` on every interface (IPv4 mDNS). Fails with a text
  // when the records cannot be built or the daemon refuses them.
  virtual std::expected<std::unique_ptr<Publication>, std::string> publish(const ServiceRecord& record) = 0;
};

}  // namespace corvane_core::platform::mdns
