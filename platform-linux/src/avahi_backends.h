// The Avahi backends of the mDNS factory (mdns.cpp). Private to the
// platform layer.
#pragma once

#include <expected>
#include <memory>

#include "corvane_core/platform/mdns.h"
#include "corvane_platform_linux/backend.h"

namespace corvane_platform_linux::mdns::avahi {

using Made = std::expected<std::unique_ptr<corvane_core::platform::mdns::MdnsDaemon>, backend::Refusal>;

// avahi_client.cpp: the system's avahi-daemon; Unavailable when none answers.
Made make_client_daemon();
// avahi_core.cpp: the embedded responder.
Made make_core_daemon();

}  // namespace corvane_platform_linux::mdns::avahi
