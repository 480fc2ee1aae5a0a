/*
 * Decides from text alone whether an ssh client is new enough, which key exchanges and ciphers to
 * ask of it, how to word the forwarding option and whether a host is acceptable. The functions
 * share no state and start no process.
 */
#include "corvane_ssh_tunnel/policy.h"

#include <charconv>

#include "corvane_core/ip_address.h"

namespace corvane_ssh_tunnel::policy {

namespace {

constexpr std::string_view kWhite = " \t\n\r\v\f";

std::string_view trim_ascii(std::string_view s) {
  const auto b = s.find_first_not_of(kWhite);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kWhite);
  return s.substr(b, e - b + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An unsigned 32-bit decimal with an optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint32_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A value that does not fit, such as 4294967296, is refused rather than cut down.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::expected<void, TunnelError> check_version(std::string_view text) {
  text = trim_ascii(text);
  constexpr std::string_view kWindows = "OpenSSH_for_Windows_";
  constexpr std::string_view kPlain = "OpenSSH_";
  // The longer prefix is tested first because it also begins with "OpenSSH_". The other way round,
  // "OpenSSH_for_Windows_9.5" would leave "for_Windows_9" as the major number.
  if (text.starts_with(kWindows)) {
    text.remove_prefix(kWindows.size());
  } else if (text.starts_with(kPlain)) {
    text.remove_prefix(kPlain.size());
  } else {
    return record::fail(TunnelErrorKind::ClientTooOld);
  }
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return record::fail(TunnelErrorKind::ClientTooOld);
  const auto major = read_u32(text.substr(0, dot));
  // The minor number ends at the first non-digit, so "OpenSSH_9.6p1" reads as 9 and 6.
  std::size_t end = dot + 1;
  while (end < text.size() && is_digit(text[end])) ++end;
  const auto minor = read_u32(text.substr(dot + 1, end - dot - 1));
  if (!major || !minor) return record::fail(TunnelErrorKind::ClientTooOld);
  // 8.4 and 9.0 pass; 8.3 does not.
  if (*major > 8 || (*major == 8 && *minor >= 4)) return {};
  return record::fail(TunnelErrorKind::ClientTooOld);
}

// Takes the client's key-exchange list, one name per line, and returns option values for ssh. It
// fails when no candidate is in the list.
std::expected<std::vector<std::string>, TunnelError> crypto_options(std::string_view kex_text) {
  static constexpr std::string_view kCandidates[] = {"mlkem768x25519-sha256", "sntrup761x25519-sha512",
                                                     "curve25519-sha256"};
  bool offered[std::size(kCandidates)] = {};
  std::string_view rest = kex_text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = trim_ascii(line);
    for (std::size_t i = 0; i < std::size(kCandidates); ++i) {
      if (line == kCandidates[i]) offered[i] = true;
    }
  }
  std::string kex;
  // The order comes from kCandidates, not from the client's list. A client that lists
  // curve25519-sha256 before mlkem768x25519-sha256 still gets
  // "mlkem768x25519-sha256,curve25519-sha256", and ssh prefers the earlier name.
  for (std::size_t i = 0; i < std::size(kCandidates); ++i) {
    if (!offered[i]) continue;
    if (!kex.empty()) kex += ',';
    kex += kCandidates[i];
  }
  if (kex.empty()) return record::fail(TunnelErrorKind::NoSecureKex);
  return std::vector<std::string>{"KexAlgorithms=" + kex, "Ciphers=aes256-gcm@openssh.com,aes128-gcm@openssh.com"};
}

std::vector<std::string> forwarding(std::string_view host, std::uint16_t port) {
  std::string h(host);
  // A colon marks an IPv6 address, whose brackets keep it apart from the port: "::1" with port
  // 3389 becomes "[::1]:3389".
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return {"-W", h + ":" + std::to_string(port)};
}

bool valid_host(std::string_view host) {
  if (corvane_core::ip::Address::parse(host)) return true;
  // One closing dot is allowed, as in a fully qualified name. "host.." still fails, because the
  // dot that remains leaves an empty label.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  bool digits_and_dots = true;
  for (char c : host) {
    if (!is_digit(c) && c != '.') digits_and_dots = false;
  }
  // Digits and dots that did not parse as an address are refused rather than treated as a DNS
  // name.
  if (digits_and_dots) return false;
  std::string_view rest = host;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    // Each label has 1 to 63 characters and a letter or digit at both ends, so a name cannot begin
    // with "-" and look like an option.
    if (label.empty() || label.size() > 63 || !is_alnum(label.front()) || !is_alnum(label.back())) return false;
    for (char c : label) {
      if (!is_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace corvane_ssh_tunnel::policy
