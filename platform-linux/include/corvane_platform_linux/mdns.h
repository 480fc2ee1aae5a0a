// The process's mDNS daemon on Avahi: one factory, one daemon shared by
// every user in the process (the viewer's browse, the host's advertiser).
//
// Backends in order of preference:
//   "avahi-client"  the system's avahi-daemon over D-Bus, when one answers;
//   "avahi-core"    an embedded responder (libavahi-core) that publishes
//                   nothing of its own (no host name, addresses or
//                   workstation records) and only browses and resolves.
// CORVANE_MDNS_BACKEND names one of them instead. The choice and each
// refusal are logged; Avahi's own log lines (embedded responder) go to the
// log under this module's target.
//
// Each daemon runs Avahi's event loop on a thread of its own
// ("corvane-avahi"). A browse resolves every instance it sees (IPv4
// address records) and keeps watching it, so a changed record is resolved
// again; an instance is reported removed once it has gone from every
// interface and protocol it was seen on.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "corvane_core/platform/mdns.h"
#include "corvane_platform_linux/backend.h"

namespace corvane_platform_linux::mdns {

using corvane_core::platform::mdns::MdnsDaemon;

inline constexpr std::string_view LOG_TARGET = "corvane_platform_linux::mdns";
inline constexpr std::string_view MDNS_BACKEND_ENV = "CORVANE_MDNS_BACKEND";
inline constexpr std::string_view AVAHI_THREAD_NAME = "corvane-avahi";

using MdnsCapability = backend::Capability<MdnsDaemon>;

// The backends in order of preference.
MdnsCapability mdns_backends();

// The process's daemon: the one that runs, else a new one from the factory
// (the override read from `env`). It lives while someone holds it; the
// next call after the last holder let go makes a new one. Fails with a
// text when no backend comes up (the next call tries again).
std::expected<std::shared_ptr<MdnsDaemon>, std::string> shared_daemon(
    const backend::Environment& env = backend::process_environment);

}  // namespace corvane_platform_linux::mdns
