// Host keys as ssh-keyscan prints them: reading the lines, choosing the key a
// connection uses and checking it against the pinned fingerprint.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_ssh_tunnel/record.h"

namespace corvane_ssh_tunnel::keyscan {

struct PublicHostKey {
  std::string algorithm;    // "ssh-ed25519", "ecdsa-sha2-nistp256|384|521" or "ssh-rsa"
  std::string key;          // the base64 text as printed
  std::string fingerprint;  // "SHA256:" and the unpadded base64 SHA-256 of the key bytes (OpenSSH's notation)
  bool operator==(const PublicHostKey&) const = default;
};

// The well-formed key lines of the tool's output, in their order; other
// lines are skipped.
std::vector<PublicHostKey> parse_keys(std::string_view output);

// With a pin, the first key with exactly that fingerprint (HostKeyChanged
// when none); without, the preferred key (ed25519, then ECDSA, then RSA;
// the first of equals), Unreachable for an empty list.
std::expected<PublicHostKey, TunnelError> select_key(const std::vector<PublicHostKey>& keys,
                                                     const std::optional<std::string>& pin);

// With a pin: success when it equals the fingerprint exactly, else
// HostKeyChanged. Without: UnknownHostKey carrying the fingerprint, so the
// user is shown it to confirm.
std::expected<void, TunnelError> verify_pin(const std::optional<std::string>& pin, std::string_view fingerprint);

}  // namespace corvane_ssh_tunnel::keyscan

namespace corvane_ssh_tunnel {
using keyscan::verify_pin;
}
