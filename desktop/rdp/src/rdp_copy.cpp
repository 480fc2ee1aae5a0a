/*
 * Turns connection failures into sentences for the user. end_reason_copy maps a label to fixed
 * text, while unreachable_private_copy offers a VPN hint when the target looks like a machine on a
 * private network. The hint depends on the host alone, judged by address range if it parses as an
 * IP address and by name otherwise. Nothing here looks up a name or touches the network.
 */
#include "corvane_desktop/rdp/rdp_copy.h"

#include <array>
#include <cstdint>
#include <utility>

#include "corvane_core/ip_address.h"
#include "corvane_core/text.h"

namespace corvane_desktop::rdp::rdp_copy {

namespace {

// The labels are matched exactly. The array size must follow the number of entries: too many do
// not compile, and too few leave blank pairs that would match an empty label.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kEndCopy{{
    {"dns", "Corvane could not look up that computer's name. Check the address, and that you are on its network or VPN."},
    {"tcp", "Corvane could not reach that computer. Check the address, and that you are on its network or VPN."},
    {"tls", "The secure connection to that computer failed."},
    {"fingerprint-unknown", "Check this computer's identity"},
    {"fingerprint-mismatch",
     "The fingerprint does not match the one you accepted for this connection. That can mean the computer was "
     "rebuilt \xE2\x80\x94 or that something is impersonating it. Corvane will not connect."},
    {"fingerprint-malformed", "The saved fingerprint for this computer is not readable."},
    {"security-downgrade-refused", "That computer offered only legacy RDP security, which Corvane will not use."},
    {"auth-failed", "The computer refused those credentials"},
    {"licensing-failed", "That computer's Remote Desktop licensing refused the connection."},
    {"negotiation", "That computer and Corvane could not agree on how to connect."},
    {"transport", "The connection to that computer dropped."},
    {"reactivation-failed", "That computer changed the desktop size and the session could not follow."},
    {"server-disconnected", "That computer ended the session."},
    {"local-disconnect", "Disconnected."},
}};

// Whether the first `bits` bits of `bytes` equal those of `prefix`.
bool in_prefix(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix, unsigned bits) {
  unsigned i = 0;
  for (std::uint8_t p : prefix) {
    if (bits == 0) break;
    const unsigned take = bits >= 8 ? 8 : bits;
    // The mask keeps the top bits of the byte. For 100.64 with 10 bits, the second byte has 2 bits
    // left and mask 0xC0, so 100.100 matches and 100.128 does not.
    const std::uint8_t mask = static_cast<std::uint8_t>(0xFF00u >> take);
    if ((bytes[i] & mask) != (p & mask)) return false;
    bits -= take;
    ++i;
  }
  return true;
}

bool private_address(const corvane_core::ip::Address& a) {
  const auto b = a.bytes();
  // The family is settled first, because the same leading bytes mean different things in IPv4 and
  // IPv6.
  if (a.is_v4()) {
    return in_prefix(b, {10}, 8) || in_prefix(b, {100, 64}, 10) || in_prefix(b, {169, 254}, 16) ||
           in_prefix(b, {172, 16}, 12) || in_prefix(b, {192, 168}, 16);
  }
  return in_prefix(b, {0xFC}, 7) || in_prefix(b, {0xFE, 0x80}, 10);
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool local_name(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string name;
  for (char c : host) name.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  // A name without dots, such as "fileserver", counts as local. Trailing dots are gone by now, so
  // "fileserver." does too.
  if (name.find('.') == std::string::npos) return true;
  for (std::string_view tail : {".local", ".lan", ".internal", ".corp"}) {
    if (ends_with(name, tail)) return true;
  }
  return false;
}

}  // namespace

std::string end_reason_copy(std::string_view label) {
  for (const auto& [l, sentence] : kEndCopy) {
    if (l == label) return std::string(sentence);
  }
  // A label missing from the table still gets a sentence, so callers never have to handle empty
  // text.
  return "The connection ended.";
}

std::optional<std::string> unreachable_private_copy(std::string_view label, std::string_view host) {
  // Only failures to find or reach the host qualify; after later failures a VPN hint would
  // mislead.
  if (label != "dns" && label != "tcp") return std::nullopt;
  const std::string_view trimmed = corvane_core::text::trim_unicode_whitespace(host);
  std::string_view bare = trimmed;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (bare.empty()) return std::nullopt;
  bool qualifies = false;
  // Parsing comes before the name test, since an IPv6 literal has no dots and local_name would
  // call it local.
  if (auto address = corvane_core::ip::Address::parse(bare)) {
    qualifies = private_address(*address);
  } else {
    qualifies = local_name(bare);
  }
  if (!qualifies) return std::nullopt;
  return "Can't reach " + std::string(trimmed) + ". If it's on a work network, connect to that network's VPN first.";
}

}  // namespace corvane_desktop::rdp::rdp_copy
