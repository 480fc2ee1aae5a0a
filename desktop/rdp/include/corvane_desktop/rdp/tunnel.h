// The desktop's glue around the SSH jump tunnel: the host-key probe the page
// asks before connecting, the tunnel step of a session start that opens the
// tunnel and parks it under the profile id until the live session takes it,
// the cancel generation that voids every probe, opening and parked tunnel at
// once, and the first-data action that persists the jump's pinned key and
// remembered password only once the tunnel has carried the RDP computer's
// first bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/json.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/secret.h"
#include "corvane_ssh_tunnel/io/openssh.h"
#include "corvane_ssh_tunnel/record.h"

namespace corvane_desktop::rdp::tunnel {

inline constexpr const char* CANCELLED = "SSH connection cancelled.";
inline constexpr const char* PROBE_FIRST = "Check the SSH host before connecting.";
inline constexpr const char* PASSWORD_UNREADABLE = "Could not read the saved SSH password. Enter it again.";
inline constexpr const char* PASSWORD_NOT_SAVED =
    "Could not save the SSH password. Turn off remembering it and try again.";
inline constexpr const char* PROBE_FAILED = "Could not check the SSH host.";
inline constexpr const char* OPEN_FAILED = "Could not open the SSH tunnel.";
inline constexpr const char* ALREADY_PARKED = "Corvane is already connected to a computer by address.";

// The answer of the host-key probe.
struct HostKeyView {
  std::string fingerprint;  // "SHA256:{base64}"
  bool pinned = false;      // the saved profile's pin for this jump host matched
  std::uint64_t generation = 0;

  // {"fingerprint", "pinned", "generation"} in that order.
  corvane_core::json::Json to_json() const;
};

// What the tunnel step reads of a connect request.
struct TunnelRequest {
  std::optional<std::uint64_t> ssh_setup_generation;
  std::optional<std::string> ssh_accept_fingerprint;
  std::optional<secret::Secret> ssh_password;
  bool save_profile = false;
};

// Owned by one session start: while it holds a profile id, destroying it
// removes and stops the tunnel parked under that id.
class PendingSession {
 public:
  explicit PendingSession(std::optional<std::string> key = std::nullopt) : key_(std::move(key)) {}
  PendingSession(PendingSession&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  PendingSession& operator=(PendingSession&&) = delete;
  ~PendingSession();
  // Leaves the tunnel parked for the live session.
  void disarm() { key_.reset(); }
  const std::optional<std::string>& key() const { return key_; }

 private:
  std::optional<std::string> key_;
};

// The current cancel generation.
std::uint64_t generation();

// The body of the host-key probe: the saved pin of this profile's jump host
// (same host and port) replaces any pin the page sent; the scan runs on the
// blocking pool. A failure is the sentence to show.
boost::asio::awaitable<std::expected<HostKeyView, std::string>> ssh_host_key(std::optional<std::string> profile_id,
                                                                            corvane_ssh_tunnel::SshJump jump);

// The tunnel step of a session start: for a profile with a jump host, opens
// the tunnel with the fingerprint the user accepted (or the saved pin) and
// parks it under the profile id; for one without, nothing. The password
// buffers are zeroed on every path.
boost::asio::awaitable<std::expected<PendingSession, std::string>> prepare(profile::RdpProfile profile,
                                                                          TunnelRequest request);

// Removes and returns the tunnel parked under `key`.
std::optional<corvane_ssh_tunnel::openssh::TunnelGuard> take_pending(const std::string& key);

// Starts a new generation, then stops every parked tunnel.
void cancel_pending();

}  // namespace corvane_desktop::rdp::tunnel
