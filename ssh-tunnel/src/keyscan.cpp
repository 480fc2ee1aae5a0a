/*
 * Reads host key lines as a key scan prints them, computes a fingerprint for each usable key, and
 * chooses or checks a key against a pinned fingerprint. With a pin, the matching key is the sole
 * acceptable answer; without one, select_key() goes by algorithm and verify_pin() reports the host
 * as unknown.
 */
#include "corvane_ssh_tunnel/keyscan.h"

#include "corvane_core/base64.h"
#include "corvane_core/hash.h"
#include "corvane_core/text.h"

namespace corvane_ssh_tunnel::keyscan {

namespace {

constexpr std::string_view kTypes[] = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
                                       "ecdsa-sha2-nistp521", "ssh-rsa"};
// Limits the base64 text, and is checked before any decoding.
constexpr std::size_t kMaxKeyText = 8192;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n'; }

// Lower is better: Ed25519, then ECDSA, then the rest.
int preference(std::string_view algorithm) {
  if (algorithm == "ssh-ed25519") return 0;
  if (algorithm.starts_with("ecdsa-")) return 1;
  return 2;
}

// Gives the form OpenSSH prints. A 32-byte digest encodes to 44 characters ending in one "=", so
// 43 remain after the prefix.
std::string fingerprint_of(std::span<const std::uint8_t> key) {
  const auto digest = corvane_core::hash::sha256(key);
  std::string b64 = corvane_core::base64::encode(digest);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

}  // namespace

std::vector<PublicHostKey> parse_keys(std::string_view output) {
  // The views below point into this copy, so it must outlive the loop.
  const std::string text = corvane_core::text::to_utf8_lossy(output);
  std::vector<PublicHostKey> keys;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with('#')) continue;
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    // Stops at a fourth field, which is enough to refuse the line: "host type key" passes, "host
    // type key comment" does not.
    while (i < line.size() && fields.size() <= 3) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      const std::size_t start = i;
      while (i < line.size() && !is_space(line[i])) ++i;
      fields.push_back(line.substr(start, i - start));
    }
    if (fields.size() != 3) continue;
    bool known = false;
    for (auto t : kTypes) known = known || fields[1] == t;
    if (!known || fields[2].size() > kMaxKeyText) continue;
    auto bytes = corvane_core::base64::decode(fields[2]);
    if (!bytes) continue;
    keys.push_back({std::string(fields[1]), std::string(fields[2]), fingerprint_of(*bytes)});
  }
  return keys;
}

std::expected<PublicHostKey, TunnelError> select_key(const std::vector<PublicHostKey>& keys,
                                                     const std::optional<std::string>& pin) {
  if (pin) {
    for (const auto& k : keys) {
      if (k.fingerprint == *pin) return k;
    }
    // No fallback to another key: a pin without a match is an error even when the scan found
    // nothing.
    return record::fail(TunnelErrorKind::HostKeyChanged);
  }
  const PublicHostKey* best = nullptr;
  for (const auto& k : keys) {
    // The strict comparison keeps the first of several equally preferred keys.
    if (best == nullptr || preference(k.algorithm) < preference(best->algorithm)) best = &k;
  }
  if (best == nullptr) return record::fail(TunnelErrorKind::Unreachable);
  return *best;
}

std::expected<void, TunnelError> verify_pin(const std::optional<std::string>& pin, std::string_view fingerprint) {
  // The error carries the fingerprint, which its message shows to the user for checking.
  if (!pin) return std::unexpected(TunnelError::unknown_host_key(std::string(fingerprint)));
  if (*pin == fingerprint) return {};
  return record::fail(TunnelErrorKind::HostKeyChanged);
}

}  // namespace corvane_ssh_tunnel::keyscan
