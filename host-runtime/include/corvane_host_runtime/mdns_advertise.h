// The host's LAN announcement by multicast DNS: while hosting runs, a task
// looks every 10 s (the first look at once) at the IPv4 address its LAN
// WebSocket URL would carry, announces "_corvane._tcp.local." when there is
// one, moves the announcement when the address changes and withdraws it
// when the address goes away. Viewers find the host this way without the
// relay.
//
// A registration is one publication on the process's mDNS daemon (one
// entry group there: the service and the address record of its own host
// name, "<instance>.local."); the handle keeps both the publication and its
// hold on the daemon, and dropping it withdraws the one and lets go of the
// other.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "corvane_core/io/runtime.h"
#include "corvane_core/ip_address.h"
#include "corvane_core/platform/mdns.h"
#include "corvane_host_core/platform/network_interfaces.h"

namespace corvane_host_runtime::mdns_advertise {

inline constexpr std::string_view LOG_TARGET = "corvane_host_runtime::mdns_advertise";
inline constexpr std::string_view SERVICE_TYPE = "_corvane._tcp.local.";
inline constexpr std::chrono::seconds PERIOD{10};
inline constexpr std::size_t MAX_INSTANCE_BYTES = 63;

using Address = corvane_core::ip::Address;
namespace pm = corvane_core::platform::mdns;

// Where a registration's responder comes from: the process's mDNS daemon
// (corvane_platform_linux::mdns::shared_daemon in the program), or why there
// is none.
using Responders = std::function<std::expected<std::shared_ptr<pm::MdnsDaemon>, std::string>()>;

// The part of the device id before its first "-" (all of it without one),
// cut to its first 8 characters.
std::string short_id(std::string_view device_id);
// The host name without one final "." and then without a ".local" suffix
// (exact letter case), every "." turned into "-", cut at a character
// boundary to at most `max_bytes` bytes.
std::string instance_label(std::string_view host_name, std::size_t max_bytes);
// label "-" short id, at most 63 bytes; the label alone, uncut, when the
// short id is empty.
std::string instance_name(std::string_view device_id, std::string_view host_name);
// The service record start_advertise registers: the instance name, its host
// "<instance>.local.", the address and port, TXT d = device id, v = "1".
pm::ServiceRecord service_record(std::string_view device_id, std::string_view host_name, Address ipv4,
                                 std::uint16_t port);

// A live registration: its full name as the daemon reports it, and the
// responder holding it. Dropping it withdraws the record and then lets go
// of the responder; neither can fail.
class MdnsHandle {
 public:
  MdnsHandle(std::shared_ptr<pm::MdnsDaemon> responder, std::unique_ptr<pm::Publication> registration);
  MdnsHandle(MdnsHandle&&) noexcept = default;
  MdnsHandle& operator=(MdnsHandle&& other) noexcept;
  ~MdnsHandle();

  const std::string& fullname() const noexcept { return fullname_; }

 private:
  void release() noexcept;
  std::string fullname_;
  std::shared_ptr<pm::MdnsDaemon> responder_;
  std::unique_ptr<pm::Publication> registration_;
};

// Takes a responder, builds the record and registers it; logs
// "[CV-HOST] mDNS instance label" (instance) on success. An error text when
// there is no responder or it refused the record.
std::expected<MdnsHandle, std::string> start_advertise(std::string_view device_id, std::string_view host_name,
                                                       Address ipv4, std::uint16_t port, const Responders& responders);

// What one look found.
struct Unchanged {
  friend bool operator==(const Unchanged&, const Unchanged&) = default;
};
struct Advertised {
  Address ip;
  friend bool operator==(const Advertised&, const Advertised&) = default;
};
struct Readvertised {
  Address from;
  Address to;
  friend bool operator==(const Readvertised&, const Readvertised&) = default;
};
struct Withdrawn {
  Address last;
  friend bool operator==(const Withdrawn&, const Withdrawn&) = default;
};
struct Failed {
  Address ip;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Unchanged, Advertised, Readvertised, Withdrawn, Failed>;

// Registers an address with `start` (start_advertise with the task's inputs).
using StartFn = std::function<std::expected<MdnsHandle, std::string>(Address)>;

// The task's memory: the address last registered and the live registration.
class Readvertiser {
 public:
  // No registration and an address: register it (advertised or failed).
  // A registration and the same address: unchanged. A registration and no
  // address: drop it (withdrawn). A registration and another address: drop
  // it first, then register the new one (re-advertised or failed). A failed
  // registration leaves none, so the next look tries again; the remembered
  // address changes only on success.
  Outcome observe(std::optional<Address> now, const StartFn& start);

  std::optional<Address> registered_ip() const { return ip_; }
  bool registered() const { return handle_.has_value(); }
  const std::optional<MdnsHandle>& handle() const { return handle_; }

 private:
  std::optional<Address> ip_;
  std::optional<MdnsHandle> handle_;
};

// The outcome's log line (none for unchanged); the period is written in
// whole seconds.
void log_outcome(const Outcome& outcome, std::uint16_t port, std::chrono::seconds period);

// The running task; dropping it aborts the task, and with it its
// Readvertiser (a live record is withdrawn).
class AdvertiseTask {
 public:
  AdvertiseTask() = default;
  explicit AdvertiseTask(corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> task)
      : task_(std::move(task)) {}
  bool finished() const { return task_.finished(); }

 private:
  corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> task_;
};

// Spawns the task on the shared runtime: every `period`, the first at once,
// asks advertise_ipv4_for_port(`net`, `port`) for the address and observes
// it (on the blocking pool: a responder may take its time to come up), then
// logs the outcome.
AdvertiseTask spawn_advertise_task(std::string device_id, std::string host_name, std::uint16_t port,
                                   std::chrono::seconds period,
                                   std::shared_ptr<corvane_host_core::traits::NetworkInterfaces> net,
                                   Responders responders);

}  // namespace corvane_host_runtime::mdns_advertise
