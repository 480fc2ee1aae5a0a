// The tailnet discovery line protocol: a viewer connects to a peer's
// Tailscale IPv4 address on port 47823 and sends one request line; a host
// that is verified with Tailscale answers one JSON line naming its device id
// and LAN WebSocket port, and only to a caller the daemon identifies as
// signed in to the same login.
//
// This header is the pure half both ends share: the wire constants, the
// answer's reader and writer, and the responder's decision over the
// verifier's answers. The probe client is the viewer core's
// (corvane_viewer_core/io/tailnet_discovery.h), the responder's listener the
// host core's (corvane_host_core/io/tailnet_discovery.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/ip_address.h"
#include "corvane_core/tailscale_whois.h"

namespace corvane_proto::tailnet_discovery {

namespace tw = corvane_core::tailscale_whois;

inline constexpr std::uint16_t DISCOVERY_PORT = 47823;
// The 18 characters of the request line and its line feed: 19 bytes, no CR.
inline constexpr std::string_view REQUEST = "CORVANE-DISCOVER/1\n";
// The probe refuses an answer that grows past this.
inline constexpr std::size_t MAX_ANSWER_BYTES = 512;
// Both probe callers give it this long.
inline constexpr std::chrono::milliseconds PROBE_TIMEOUT{1500};
// The responder waits this long for the request, and bounds a whole
// connection by CONNECTION_TIMEOUT.
inline constexpr std::chrono::milliseconds REQUEST_TIMEOUT{1500};
inline constexpr std::chrono::milliseconds CONNECTION_TIMEOUT{6000};
// Connections served at once; more are closed at once.
inline constexpr std::size_t MAX_CONCURRENT = 4;

// The host platform this machine sends in `p`; readers never check it.
inline constexpr std::string_view THIS_PLATFORM = "Linux";

// The answer, written as {"v":..,"d":..,"port":..,"p":..} in that order.
struct DiscoveryAnswer {
  std::uint8_t v = 1;
  std::string d;  // the host's device id, as received
  std::uint16_t port = 0;
  std::string p;
  friend bool operator==(const DiscoveryAnswer&, const DiscoveryAnswer&) = default;
};

// Why a probe found no usable host. No caller tells them apart.
enum class ProbeError : std::uint8_t {
  Unreachable,  // the TCP connection could not be opened
  NoAnswer,     // anything after that failed, or the time-out ran out
};

// The answer line (without its line feed) as a validated answer: UTF-8,
// trimmed, one JSON object with the members v, d, port, p (unknown members
// skipped, a missing or repeated member refused) or an array of exactly
// these four in order; v within 8 bits and equal to 1, port within 16 bits
// and not 0, d not blank. None otherwise. Never throws.
std::optional<DiscoveryAnswer> parse_answer(std::string_view bytes);

// The compact JSON line and its line feed; none when a text is not UTF-8.
std::optional<std::string> answer_line(const DiscoveryAnswer& answer);

// What a responder answers now: empty when the host accepts no sessions.
// Shared between the accept loop and every connection; thread-safe.
using AnswerSource = std::function<std::optional<DiscoveryAnswer>()>;

// Whether to answer a caller, in order: the exact request bytes; a pin;
// the verifier's Eligible verdict on the caller's address; this machine's
// identity; check_same_login (a refusal is logged at debug level "[CV-HOST]
// tailnet discovery: caller not answered" with `why`); the answer source.
// None at every stop. The verifier's calls may wait on the daemon: the
// responder runs this on the blocking pool.
std::optional<DiscoveryAnswer> decide(std::string_view request, const corvane_core::ip::Endpoint& caller,
                                      const AnswerSource& answer_source, tw::TailnetVerifier& verifier);

}  // namespace corvane_proto::tailnet_discovery
