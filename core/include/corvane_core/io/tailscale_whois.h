// The I/O half of the Tailscale module: finding the local daemon, one GET
// per connection to its local API, the wrappers that combine discovery, one
// request and one reader of tailscale_whois.h, the pin in the state store,
// the verification of a connecting peer and LiveTailnet, the verifier the
// host runtime holds.
//
// Nothing is cached and nothing is retried: every call discovers the daemon
// afresh and makes its own connection, so a change of the daemon's state or
// of the pin is seen by the next call. Calls share no state and may run at
// once from any thread or task.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "corvane_core/ip_address.h"
#include "corvane_core/tailscale_whois.h"

namespace corvane_core::tailscale_whois {

// The target its lines have always been logged under.
inline constexpr std::string_view LOG_TARGET = "corvane_host_core::tailscale_whois";

// Where discovery looks, in order. The defaults are the system's places;
// tests point them into a folder of their own.
struct LocalApiPlaces {
  // The Linux daemon's own socket: HTTP over it needs no credential.
  std::filesystem::path daemon_socket = "/var/run/tailscale/tailscaled.sock";
  // The folder of the "ipnport" link and its proof file.
  std::filesystem::path library_root = "/Library/Tailscale";
  // Under $HOME: the app-group container with the proof files.
  std::filesystem::path container = "Library/Group Containers/W5364U7YZB.io.tailscale.ipn.macos";
};

// Finds the daemon, first match wins: the daemon's socket when it is a
// socket; the "ipnport" link of the library root with its proof file
// (TokenUnreadable at once when that file cannot be read as UTF-8); the
// first qualifying proof file in $HOME's container (TokenUnreadable when it
// cannot be read). NotDetected when none yields a place (no HOME included).
// Reads a few small files on the calling thread.
std::expected<LocalApiToken, WhoisError> discover_local_api(const LocalApiPlaces& places = {});

// The connect and whole-exchange limits of local_api_get.
inline constexpr std::chrono::seconds CONNECT_TIMEOUT{3};
inline constexpr std::chrono::seconds ROUNDTRIP_TIMEOUT{3};

// Writes the request whole, then reads until the peer closes: every byte
// read. Transport with the I/O failure's short text ("connection reset by
// peer"; a write that took no bytes is "write zero"); Malformed "answer too
// large" once more than MAX_LOCAL_API_ANSWER bytes arrived. No time limit of
// its own: the caller bounds it.
boost::asio::awaitable<std::expected<std::string, WhoisError>> local_api_roundtrip(
    boost::asio::ip::tcp::socket& stream, std::string_view request);
boost::asio::awaitable<std::expected<std::string, WhoisError>> local_api_roundtrip(
    boost::asio::local::stream_protocol::socket& stream, std::string_view request);

// One request: connect (127.0.0.1 on the token's port, or its unix socket)
// within 3 s ("connect timed out"), the round trip within 3 s ("read timed
// out"), the answer split; the body of a 200 answer, else Refused with the
// status. Runs on the calling coroutine's executor.
boost::asio::awaitable<std::expected<std::string, WhoisError>> local_api_get(LocalApiRequest request,
                                                                             LocalApiToken token);

// Discovery, the status request and parse_self_identity.
boost::asio::awaitable<std::expected<SelfIdentity, WhoisError>> self_identity();
// Discovery, one status request, then both readers on that body.
boost::asio::awaitable<std::expected<std::pair<SelfIdentity, std::vector<TailnetDevice>>, WhoisError>>
status_snapshot();
// Discovery, one whois request for the address and parse_whois. Neither
// checks that the address is a tailnet address nor judges the peer.
boost::asio::awaitable<std::expected<TailnetPeer, WhoisError>> whois(corvane_core::ip::Endpoint address);

// --- The pin, in the state store under PIN_STATE_KEY. Read afresh each time.

std::optional<PinnedIdentity> pinned_identity();
// Stores this machine's identity as the pin, replacing any earlier one.
// Fails with "the Tailscale daemon returned no stable id for this machine"
// when the stable id is blank, or with the store's text; logs "verified
// with Tailscale — identity pinned" with `node_stable_id`.
std::expected<void, std::string> pin_verified_identity(const SelfIdentity& self_identity);
// Turns "Connect over Tailscale" off, then removes the pin. A failure of
// either is the result (a pin that is already gone is not one); logs
// "Tailscale verification cleared (Connect over Tailscale turned off with
// it)".
std::expected<void, std::string> clear_verified_identity();
// The pin when it names this machine as the daemon sees it now.
std::optional<PinnedIdentity> verified_as(const SelfIdentity& self_identity);
bool verified_pairing_enabled();
bool tailnet_direct_enabled();
// Stores the flag; switching it on without a pin fails with "verify with
// Tailscale first" and stores nothing.
std::expected<void, std::string> set_tailnet_direct_enabled(bool on);

// A connecting peer: NotDetected without a pin; Refused 404 for an address
// outside the tailnet ranges (the daemon is not asked); this machine's
// identity, which must still match the pin (else NotDetected, with the
// warning "the pinned Tailscale identity no longer matches this machine —
// refusing, verify again"); then whois and evaluate without requiring the
// same user.
boost::asio::awaitable<VerifyAnswer> verify_peer(corvane_core::ip::Endpoint address);

// The verifier backed by the local daemon and the state store. No state of
// its own. Each call runs the asynchronous operation of the same name to
// its end on a private event loop on the calling thread, so call it from a
// thread that may wait (the blocking pool), never from a runtime worker.
class LiveTailnet final : public TailnetVerifier {
 public:
  VerifyAnswer verify_peer(const corvane_core::ip::Endpoint& address) override;
  std::expected<SelfIdentity, WhoisError> self_identity() override;
  std::optional<PinnedIdentity> pinned_identity() override;
};

}  // namespace corvane_core::tailscale_whois
