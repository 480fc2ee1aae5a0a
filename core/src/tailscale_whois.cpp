/*
 * Builds requests for Tailscale's local API, parses the answers and judges whether a tailnet peer
 * may be accepted. No socket or file is touched here. Answer bytes go through
 * split_http_response(), and the body then goes to parse_self_identity(), parse_same_user_peers()
 * or parse_whois(). The resulting SelfIdentity and TailnetPeer feed evaluate(), which sorts peers
 * by kind, and check_same_login(), which also needs the pinned identity and underlies the viewer
 * and host verdicts. pin_text() and parse_pin_text() turn that identity into stored text and back.
 */
#include "corvane_core/tailscale_whois.h"

#include <algorithm>
#include <limits>
#include <map>

#include "corvane_core/base64.h"
#include "corvane_core/json.h"
#include "corvane_core/tailnet.h"
#include "corvane_core/text.h"

namespace corvane_core::tailscale_whois {

namespace {

using Json = corvane_core::json::Json;
namespace text = corvane_core::text;

constexpr std::string_view kCrlf = "\r\n";

// The value under `key` when `v` is an object that holds it, else null. A
// key given twice reads as its last value, as a map of the document would.
const Json* member(const Json* v, std::string_view key) {
  // Accepting null lets lookups be chained: when an outer key is missing, the inner lookup gives
  // null as well.
  if (v == nullptr || !v->is_object()) return nullptr;
  const Json* found = nullptr;
  for (const auto& [k, value] : v->items()) {
    if (k == key) found = &value;
  }
  return found;
}

std::optional<std::string> string_at(const Json* v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::string string_or_empty(const Json* v, std::string_view key) { return string_at(v, key).value_or(""); }

// A non-negative integer within 64 bits; floats (5.0 included) and
// negative numbers are not numbers here.
std::optional<std::uint64_t> number_at(const Json* v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr || !m->is_number_unsigned()) return std::nullopt;
  return m->get<std::uint64_t>();
}

std::optional<bool> bool_at(const Json* v, std::string_view key) {
  const Json* m = member(v, key);
  if (m == nullptr || !m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<Json> parse_body(std::string_view body) {
  // Duplicate keys are kept so that member() and the peer walk can apply their rule that the last
  // one counts.
  auto doc = corvane_core::json::parse(body, corvane_core::json::DuplicateKeys::Keep);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// The text before the first CR LF (all of it when there is none).
std::string_view first_line(std::string_view head) {
  const auto end = head.find(kCrlf);
  return end == std::string_view::npos ? head : head.substr(0, end);
}

bool is_http_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The second white-space separated field of a line, or empty.
std::string_view second_field(std::string_view line) {
  std::size_t i = 0;
  const auto skip_space = [&] {
    while (i < line.size() && is_http_space(line[i])) ++i;
  };
  const auto skip_word = [&] {
    while (i < line.size() && !is_http_space(line[i])) ++i;
  };
  // For "HTTP/1.1 200 OK" the first word is skipped, start becomes 9 and the result is "200". A
  // line of one word gives an empty view.
  skip_space();
  skip_word();
  skip_space();
  const std::size_t start = i;
  skip_word();
  return line.substr(start, i - start);
}

bool head_says_chunked(std::string_view head) {
  std::size_t pos = 0;
  while (pos <= head.size()) {
    const auto end = head.find(kCrlf, pos);
    const auto line = text::lower_ascii(head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // A text match on the lower-cased line: the header name must start the line, while "chunked"
    // may stand anywhere in it.
    if (line.starts_with("transfer-encoding:") && line.find("chunked") != std::string::npos) return true;
    if (end == std::string_view::npos) break;
    pos = end + kCrlf.size();
  }
  return false;
}

// A chunk size: hex digits with at most one leading "+", within 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t size = 0;
  for (const char c : digits) {
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    // Another digit shifts the value left by four bits, so it must still have its top four clear.
    // Sixteen "f" digits fit, a seventeenth is refused.
    if (size > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    // "1a" becomes 1, then 1 * 16 + 10 = 26.
    size = (size << 4) | d;
  }
  return size;
}

// Consumes raw from the front, one chunk per round: a size line, that many bytes, then CR LF. A
// chunk of size 0 ends the body, so an answer cut off before it is an error and not a short body.
std::expected<std::string, WhoisError> dechunk(std::string_view raw) {
  std::string body;
  while (true) {
    const auto line_end = raw.find(kCrlf);
    if (raw.size() <= 1 || line_end == std::string_view::npos) return std::unexpected(malformed("chunk size line not terminated"));
    const std::string size_line = text::to_utf8_lossy(raw.substr(0, line_end));
    std::string_view size_text = size_line;
    // Anything after a semicolon is a chunk extension and is dropped, so "1a;x=1" reads as 26.
    if (const auto semi = size_text.find(';'); semi != std::string_view::npos) size_text = size_text.substr(0, semi);
    const auto size = parse_chunk_size(text::trim_unicode_whitespace(size_text));
    if (!size) return std::unexpected(malformed("chunk size not hex"));
    raw.remove_prefix(line_end + kCrlf.size());
    // Whatever follows the last chunk, such as trailer lines, is ignored.
    if (*size == 0) return body;
    // The first test keeps *size + 2 from wrapping: the largest 64-bit value plus 2 would be 1 and
    // pass the length test.
    if (*size > std::numeric_limits<std::uint64_t>::max() - 2 || raw.size() < *size + 2) {
      return std::unexpected(malformed("chunk shorter than its declared size"));
    }
    const auto n = static_cast<std::size_t>(*size);
    // If the declared size does not end exactly at a CR LF, the chunk borders are wrong and
    // nothing after this could be trusted to line up.
    if (raw.substr(n, 2) != kCrlf) return std::unexpected(malformed("chunk not followed by CRLF"));
    body.append(raw.substr(0, n));
    raw.remove_prefix(n + 2);
  }
}

// The device list name: the DNS name without trailing dots, cut at its
// first dot; else the trimmed host name unless it is "localhost"; else the
// stable id.
std::string device_name(const TailnetPeer& peer, const Json& entry) {
  std::string_view dns = peer.name;
  while (!dns.empty() && dns.back() == '.') dns.remove_suffix(1);
  // "box.example.ts.net" gives "box", and a name without a dot is taken whole. A name that starts
  // with a dot gives an empty label and falls through to the host name.
  const std::string_view label = dns.substr(0, dns.find('.'));
  if (!label.empty()) return std::string(label);
  if (const auto host = string_at(&entry, "HostName")) {
    const auto trimmed = text::trim_unicode_whitespace(*host);
    if (!trimmed.empty() && text::lower_ascii(trimmed) != "localhost") return std::string(trimmed);
  }
  return peer.stable_id;
}

// One entry of the status answer's "Peer" object as a peer, or none when it
// is to be left out silently.
std::optional<TailnetPeer> status_peer(const Json& entry) {
  if (const Json* sharee = member(&entry, "ShareeNode"); sharee != nullptr) {
    // Only null and false let the entry stay. Any other value under the key, whatever its type,
    // leaves it out.
    if (!sharee->is_null() && !(sharee->is_boolean() && !sharee->get<bool>())) return std::nullopt;
  }
  TailnetPeer peer;
  peer.stable_id = string_or_empty(&entry, "ID");
  if (peer.stable_id.empty()) return std::nullopt;
  const auto user_id = number_at(&entry, "UserID");
  // Without a user id, evaluate() could not tell whose device this is.
  if (!user_id) return std::nullopt;
  peer.user_id = *user_id;
  const auto ips = string_array(member(&entry, "TailscaleIPs"), "Peer.TailscaleIPs");
  if (!ips) return std::nullopt;
  for (const auto& ip : *ips) {
    const auto address = corvane_core::ip::Address::parse(ip);
    // One address that does not parse drops the whole peer, so no peer goes on with a partial
    // address list.
    if (!address) return std::nullopt;
    peer.addresses.push_back(address->to_string() + (address->is_v4() ? "/32" : "/128"));
  }
  auto tags = string_array(member(&entry, "Tags"), "Peer.Tags");
  auto routes = string_array(member(&entry, "PrimaryRoutes"), "Peer.PrimaryRoutes");
  auto allowed = string_array(member(&entry, "AllowedIPs"), "Peer.AllowedIPs");
  // A list of the wrong type drops the peer. Read as empty, it would make a tagged peer or a
  // router look like a plain one.
  if (!tags || !routes || !allowed) return std::nullopt;
  peer.tags = std::move(*tags);
  peer.primary_routes = std::move(*routes);
  peer.allowed_ips = std::move(*allowed);
  peer.name = string_or_empty(&entry, "DNSName");
  // login_name is not filled in from a status entry, so a peer built here suits evaluate() but
  // would not pass check_same_login().
  peer.online = bool_at(&entry, "Online").value_or(false);
  return peer;
}

TailnetDevice to_device(const TailnetPeer& peer, const Json& entry) {
  TailnetDevice device;
  device.stable_id = peer.stable_id;
  device.name = device_name(peer, entry);
  if (auto os = string_at(&entry, "OS"); os && !text::trim_unicode_whitespace(*os).empty()) device.os = std::move(*os);
  for (const auto& prefix : peer.addresses) {
    // The addresses carry the suffix added in status_peer(). Its three characters are cut off
    // again before parsing.
    if (!prefix.ends_with("/32")) continue;
    const auto address = corvane_core::ip::Address::parse(std::string_view(prefix).substr(0, prefix.size() - 3));
    if (!address || !address->is_v4() || !corvane_core::tailnet::is_tailscale_ipv4(*address)) continue;
    // Keeps the lowest matching address, so the result does not depend on the order of the list.
    if (!device.ipv4 || *address < *device.ipv4) device.ipv4 = *address;
  }
  // Stays empty when the answer does not say, whereas the peer's own online field falls back to
  // false.
  device.online = bool_at(&entry, "Online");
  return device;
}

}  // namespace

WhoisError malformed(std::string_view detail) {
  return WhoisError{WhoisError::Kind::Malformed, std::string(detail), 0};
}

std::string LocalApiToken::basic_auth_header() const {
  // Basic credentials are "user:password". The user name is empty here, so the text to encode
  // starts with the colon.
  const std::string credentials = ":" + token;
  return "Basic " + corvane_core::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(credentials.data()),
                                                           credentials.size()));
}

std::string LocalApiRequest::path() const {
  if (std::holds_alternative<Status>(value)) return "/localapi/v0/status";
  if (std::holds_alternative<Prefs>(value)) return "/localapi/v0/prefs";
  const auto& address = std::get<Whois>(value).address;
  const std::string port = std::to_string(address.port);
  if (address.address.is_v4()) return "/localapi/v0/whois?addr=" + address.address.to_string() + "%3A" + port;
  // An IPv6 address goes in encoded brackets, which separate its own colons from the one before
  // the port.
  return "/localapi/v0/whois?addr=%5B" + address.address.to_string() + "%5D%3A" + port;
}

std::optional<std::uint16_t> parse_port_number(std::string_view digits) noexcept {
  const auto n = text::parse_u64(digits);
  // Tested before the cast, which would turn 65536 into 0. Port 0 itself is accepted.
  if (!n || *n > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::uint16_t> proof_file_port(std::string_view file_name) noexcept {
  if (!text::is_valid_utf8(file_name) || !file_name.starts_with(PROOF_FILE_PREFIX)) return std::nullopt;
  return parse_port_number(file_name.substr(PROOF_FILE_PREFIX.size()));
}

std::optional<std::uint16_t> link_target_port(std::string_view target) noexcept {
  if (!text::is_valid_utf8(target)) return std::nullopt;
  // Surrounding white space is allowed here, while proof_file_port() passes on the rest of the
  // name untrimmed.
  return parse_port_number(text::trim_unicode_whitespace(target));
}

std::string local_api_request_bytes(std::string_view path, std::optional<std::string_view> authorization) {
  std::string out;
  out.reserve(160 + path.size() + (authorization ? authorization->size() : 0));
  // The path is copied as it stands, so it must already be percent-encoded, as
  // LocalApiRequest::path() returns it.
  out.append("GET ").append(path).append(" HTTP/1.1\r\n");
  out.append("Host: local-tailscaled.sock\r\n");
  if (authorization) out.append("Authorization: ").append(*authorization).append("\r\n");
  // Asks for the connection to be closed after the answer, so the end of the stream marks the end
  // of the body. split_http_response() does not look at Content-Length.
  out.append("Connection: close\r\n");
  out.append("Accept: application/json\r\n");
  out.append("\r\n");
  return out;
}

std::expected<HttpAnswer, WhoisError> split_http_response(std::string_view bytes) {
  const auto blank = bytes.find("\r\n\r\n");
  if (bytes.size() < 4 || blank == std::string_view::npos) return std::unexpected(malformed("no HTTP body"));
  // Stray bytes in the head are replaced and do not fail the answer. The body is held to strict
  // UTF-8 below.
  const std::string head = text::to_utf8_lossy(bytes.substr(0, blank));
  const std::string_view raw = bytes.substr(blank + 4);
  // The port parser serves for the status as well. Nothing here judges the number, so a caller
  // must check it before using the body.
  const auto status = parse_port_number(second_field(first_line(head)));
  if (!status) return std::unexpected(malformed("no HTTP status"));
  HttpAnswer answer{*status, {}};
  if (head_says_chunked(head)) {
    auto body = dechunk(raw);
    if (!body) return std::unexpected(body.error());
    answer.body = std::move(*body);
  } else {
    answer.body.assign(raw);
  }
  // Tested after the chunks are joined, because a multi-byte character may be split between two of
  // them.
  if (!text::is_valid_utf8(answer.body)) return std::unexpected(malformed("body is not UTF-8"));
  return answer;
}

std::expected<std::vector<std::string>, WhoisError> string_array(const Json* value, std::string_view label) {
  std::vector<std::string> out;
  // A missing or null list is a valid empty one. Any other value that is not an array of strings
  // is an error carrying the label.
  if (value == nullptr || value->is_null()) return out;
  if (!value->is_array()) return std::unexpected(malformed(label));
  out.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return std::unexpected(malformed(label));
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::expected<SelfIdentity, WhoisError> parse_self_identity(std::string_view body) {
  const auto doc = parse_body(body);
  if (!doc) return std::unexpected(malformed("body is not JSON"));
  // Comes before the other fields are looked at. A missing state also differs from "Running" and
  // ends here, with a default-built error and not a malformed one.
  if (string_at(&*doc, "BackendState") != "Running") return std::unexpected(WhoisError{});
  const Json* self = member(&*doc, "Self");
  if (self == nullptr) return std::unexpected(malformed("no Self"));
  const auto user_id = number_at(self, "UserID");
  if (!user_id) return std::unexpected(malformed("no Self.UserID"));
  SelfIdentity identity;
  identity.user_id = *user_id;
  // "User" is an object keyed by the id in decimal, so user 42 is found under "42". If no entry is
  // there, the login name is empty and the parse still succeeds.
  identity.login_name = string_or_empty(member(member(&*doc, "User"), std::to_string(*user_id)), "LoginName");
  const Json* tailnet = member(&*doc, "CurrentTailnet");
  identity.tailnet_name = string_or_empty(tailnet, "Name");
  identity.magic_dns_suffix = string_or_empty(tailnet, "MagicDNSSuffix");
  identity.stable_id = string_or_empty(self, "ID");
  identity.host_name = string_or_empty(self, "HostName");
  return identity;
}

std::expected<std::vector<TailnetDevice>, WhoisError> parse_same_user_peers(std::string_view body) {
  // The own identity comes first, since evaluate() compares each peer's user id with it. Its
  // errors, a backend that is not running included, become the result of this call.
  const auto self = parse_self_identity(body);
  if (!self) return std::unexpected(self.error());
  const auto doc = parse_body(body);
  if (!doc) return std::unexpected(malformed("body is not JSON"));
  std::vector<TailnetDevice> devices;
  const Json* peers = member(&*doc, "Peer");
  // No peers is a normal answer and gives an empty list, not an error.
  if (peers == nullptr || peers->is_null()) return devices;
  if (!peers->is_object()) return std::unexpected(malformed("Peer is not an object"));
  // The entries in the order of their keys (a key given twice: its last entry).
  std::map<std::string_view, const Json*> entries;
  // The map holds views and pointers into doc, so doc must outlive it and stay unchanged.
  for (const auto& [key, entry] : peers->items()) entries.insert_or_assign(key, &entry);
  for (const auto& [key, entry] : entries) {
    auto peer = status_peer(*entry);
    // An unusable entry is skipped, so that it does not cost the caller the rest of the list.
    if (!peer) continue;
    const auto verdict = evaluate(std::move(*peer), *self, true);
    // The pointer refers to the peer stored inside verdict, so it is good for this round of the
    // loop only.
    if (const TailnetPeer* eligible = verdict.peer()) devices.push_back(to_device(*eligible, *entry));
  }
  // By lower-cased name, then stable id; equal ones keep their walk order.
  struct Keyed {
    std::string lower;
    // The position in the list is the last tie-break. It is needed because std::ranges::sort does
    // not keep equal elements in order.
    std::size_t walk;
    TailnetDevice device;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // A braced list is evaluated from left to right, so the name is read before the device is
    // moved away.
    keyed.push_back({text::to_lower_unicode(devices[i].name), i, std::move(devices[i])});
  }
  std::ranges::sort(keyed, [](const Keyed& a, const Keyed& b) {
    if (a.lower != b.lower) return a.lower < b.lower;
    if (a.device.stable_id != b.device.stable_id) return a.device.stable_id < b.device.stable_id;
    return a.walk < b.walk;
  });
  devices.clear();
  for (auto& k : keyed) devices.push_back(std::move(k.device));
  return devices;
}

std::expected<TailnetPeer, WhoisError> parse_whois(std::string_view body) {
  const auto doc = parse_body(body);
  if (!doc) return std::unexpected(malformed("body is not JSON"));
  const Json* node = member(&*doc, "Node");
  if (node == nullptr) return std::unexpected(malformed("no Node"));
  TailnetPeer peer;
  peer.stable_id = string_or_empty(node, "StableID");
  // The stable id is what pins, claims and a chosen device are matched against, so an answer
  // without one is of no use.
  if (peer.stable_id.empty()) return std::unexpected(malformed("no Node.StableID"));
  const auto user = number_at(node, "User");
  if (!user) return std::unexpected(malformed("no Node.User"));
  peer.user_id = *user;
  const Json* profile = member(&*doc, "UserProfile");
  // A profile with another id would put someone else's login name on this node. A profile without
  // an id is let through.
  if (const auto profile_id = number_at(profile, "ID"); profile_id && *profile_id != *user) {
    return std::unexpected(malformed("UserProfile.ID != Node.User"));
  }
  peer.name = string_or_empty(node, "Name");
  peer.login_name = string_or_empty(profile, "LoginName");
  peer.display_name = string_or_empty(profile, "DisplayName");
  const struct {
    std::string_view key;
    std::string_view label;
    std::vector<std::string>* out;
  } arrays[] = {
      {"Tags", "Node.Tags", &peer.tags},
      {"PrimaryRoutes", "Node.PrimaryRoutes", &peer.primary_routes},
      {"Addresses", "Node.Addresses", &peer.addresses},
      {"AllowedIPs", "Node.AllowedIPs", &peer.allowed_ips},
  };
  for (const auto& a : arrays) {
    auto list = string_array(member(node, a.key), a.label);
    // A malformed list fails the whole answer, since an empty one in its place could hide tags or
    // routes.
    if (!list) return std::unexpected(list.error());
    *a.out = std::move(*list);
  }
  peer.online = bool_at(node, "Online").value_or(false);
  peer.v4_masq_addr = string_at(node, "SelfNodeV4MasqAddrForThisPeer");
  return peer;
}

// The first test that matches gives the verdict: tags, then advertised routes, then allowed
// prefixes, then the account. A tagged node of another account is thus reported as Tagged.
Eligibility evaluate(TailnetPeer peer, const SelfIdentity& self_identity, bool require_same_user) {
  if (!peer.tags.empty()) return Eligibility{Eligibility::Tagged{std::move(peer.tags)}};
  if (!peer.primary_routes.empty()) return Eligibility{Eligibility::SubnetRouter{}};
  if (!peer.allowed_ips.empty()) {
    const bool beyond_own = peer.addresses.empty() || std::ranges::any_of(peer.allowed_ips, [&](const auto& prefix) {
                              return std::ranges::find(peer.addresses, prefix) == peer.addresses.end();
                            });
    if (beyond_own) return Eligibility{Eligibility::SubnetRouter{}};
  }
  if (require_same_user && peer.user_id != self_identity.user_id) {
    return Eligibility{Eligibility::ForeignAccount{peer.user_id, self_identity.user_id}};
  }
  // The peer is moved into the verdict. Callers get it back through Eligibility::peer(), which is
  // null for the other outcomes.
  return Eligibility{Eligibility::Eligible{std::move(peer)}};
}

const TailnetDevice* find_device(const std::vector<TailnetDevice>& devices, std::string_view stable_id) {
  const auto it = std::ranges::find_if(devices, [&](const auto& d) { return d.stable_id == stable_id; });
  // The pointer leads into the caller's vector and is valid as long as that vector is not changed.
  return it == devices.end() ? nullptr : &*it;
}

std::optional<std::string> pin_text(const SelfIdentity& self_identity) {
  Json pin = Json::object();
  // These two key names are what parse_pin_text() looks for, so they must change together.
  pin["login_name"] = self_identity.login_name;
  pin["node_stable_id"] = self_identity.stable_id;
  auto out = corvane_core::json::dump_compact(pin);
  if (!out) return std::nullopt;
  return std::move(*out);
}

std::optional<PinnedIdentity> parse_pin_text(std::string_view stored) {
  const auto doc = parse_body(text::trim_unicode_whitespace(stored));
  if (!doc) return std::nullopt;
  auto node = string_at(&*doc, "node_stable_id");
  // The node id is required. A missing login name is read as empty and is left for
  // check_same_login() to refuse.
  if (!node || node->empty()) return std::nullopt;
  return PinnedIdentity{std::move(*node), string_or_empty(&*doc, "login_name")};
}

std::optional<PinnedIdentity> pin_matching(const std::optional<PinnedIdentity>& pinned,
                                           const SelfIdentity& self_identity) {
  // Both parts must match exactly. A changed identity yields no pin at all, so check_same_login()
  // would then report NotVerified and not IdentityChanged.
  if (!pinned || pinned->node_stable_id != self_identity.stable_id || pinned->login_name != self_identity.login_name) {
    return std::nullopt;
  }
  return pinned;
}

std::string_view WhoisError::reason_text() const noexcept {
  switch (kind) {
    case Kind::NotDetected: return "tailscale daemon not detected";
    case Kind::TokenUnreadable: return "tailscale localapi token unreadable";
    case Kind::Transport: return "tailscale localapi transport failure";
    case Kind::Refused: return "tailscale localapi refused the address";
    case Kind::Malformed: return "tailscale localapi answer malformed";
    case Kind::Unsupported: return "tailnet verification unsupported on this platform";
  }
  // Reached when kind holds a value that no case lists.
  return "tailscale daemon not detected";
}

std::string TailnetPeer::short_name() const {
  std::string_view rest = name;
  while (!rest.empty() && rest.back() == '.') rest.remove_suffix(1);
  // A name that is empty or made of dots alone falls back to the stable id.
  if (rest.empty()) return stable_id;
  const auto dot = rest.find('.');
  // A name that starts with a dot is returned whole, where device_name() would look for another
  // source.
  if (dot != std::string_view::npos && dot > 0) return std::string(rest.substr(0, dot));
  return std::string(rest);
}

const TailnetPeer* Eligibility::peer() const noexcept {
  const auto* e = std::get_if<Eligible>(&value);
  return e ? &e->peer : nullptr;
}

std::string_view Eligibility::reason_text() const noexcept {
  // The numbers are positions in the variant's list of alternatives, so reordering those changes
  // which text is returned. An eligible peer gets an empty text.
  switch (value.index()) {
    case 1: return "tailnet peer is tagged (no human owner)";
    case 2: return "tailnet peer advertises subnet routes";
    case 3: return "tailnet peer belongs to another Tailscale account";
    default: return {};
  }
}

std::string_view reason_text(TailnetRefusal refusal) noexcept {
  switch (refusal) {
    case TailnetRefusal::NotVerified: return "this machine is not verified with Tailscale";
    case TailnetRefusal::IdentityChanged: return "this machine's Tailscale identity changed since it was verified";
    case TailnetRefusal::NoPinnedLogin: return "this machine's Tailscale verification carries no login";
    case TailnetRefusal::Tagged: return "tailnet peer is tagged (no human owner)";
    case TailnetRefusal::SubnetRouter: return "tailnet peer advertises subnet routes";
    case TailnetRefusal::OtherLogin: return "tailnet peer is not signed in to the same Tailscale login";
    case TailnetRefusal::NoClaim: return "the viewer did not state a Tailscale verification";
    case TailnetRefusal::ClaimOtherNode: return "the viewer's Tailscale verification names a different node";
    case TailnetRefusal::ClaimOtherLogin: return "the viewer verified with a different Tailscale login";
    case TailnetRefusal::WrongDevice: return "the node at that address is not the device that was chosen";
  }
  return "this machine is not verified with Tailscale";
}

// An empty result means the peer passed; a value is the reason for refusing it. The order of tests
// sets the reason: first this machine's own pin, then what kind of node the peer is, and last
// whose it is.
std::optional<TailnetRefusal> check_same_login(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                               const std::optional<PinnedIdentity>& pinned) {
  if (!pinned) return TailnetRefusal::NotVerified;
  // Compares the pin with this machine as it is now, so signing in to another login or getting a
  // new node id calls for a new verification.
  if (pinned->node_stable_id != self_identity.stable_id || pinned->login_name != self_identity.login_name) {
    return TailnetRefusal::IdentityChanged;
  }
  // A blank pinned login would equal the blank login of a peer whose profile is missing, so it
  // must not reach the last test.
  if (corvane_core::text::trim_unicode_whitespace(pinned->login_name).empty()) return TailnetRefusal::NoPinnedLogin;
  if (!peer.tags.empty()) return TailnetRefusal::Tagged;
  if (!peer.primary_routes.empty()) return TailnetRefusal::SubnetRouter;
  if (!peer.allowed_ips.empty()) {
    // The same rule as in evaluate(). Change both together, or the device list and the verdicts
    // will disagree.
    const bool beyond_own = peer.addresses.empty() || std::ranges::any_of(peer.allowed_ips, [&](const auto& prefix) {
                              return std::ranges::find(peer.addresses, prefix) == peer.addresses.end();
                            });
    if (beyond_own) return TailnetRefusal::SubnetRouter;
  }
  // Both the numeric account id and the login name must agree; one of them alone gives OtherLogin.
  if (peer.user_id == self_identity.user_id && peer.login_name == pinned->login_name) return std::nullopt;
  return TailnetRefusal::OtherLogin;
}

std::optional<TailnetRefusal> viewer_auto_connect_verdict(const TailnetPeer& peer, std::string_view chosen_node_id,
                                                          const SelfIdentity& self_identity,
                                                          const std::optional<PinnedIdentity>& pinned) {
  // The node now found at the address must be the one the user chose. The empty test keeps a
  // missing choice from matching a peer without an id.
  if (chosen_node_id.empty() || chosen_node_id != peer.stable_id) return TailnetRefusal::WrongDevice;
  return check_same_login(peer, self_identity, pinned);
}

std::optional<TailnetRefusal> host_auto_pair_verdict(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                                     const std::optional<PinnedIdentity>& pinned,
                                                     const std::optional<TailnetClaim>& claim) {
  // What the local API says about the peer is judged first. The viewer's own claim is looked at
  // after that and can only add a refusal, not lift one.
  if (auto refusal = check_same_login(peer, self_identity, pinned)) return refusal;
  // check_same_login() has refused this case already. The test guards the use of pinned further
  // down.
  if (!pinned) return TailnetRefusal::NotVerified;
  if (!claim) return TailnetRefusal::NoClaim;
  // The claim must name the very node that the connection comes from, as given by the peer's
  // stable id.
  if (claim->node_stable_id.empty() || claim->node_stable_id != peer.stable_id) return TailnetRefusal::ClaimOtherNode;
  // Equality is exact, letter case included, as in the pin tests above.
  if (claim->login_name != pinned->login_name) return TailnetRefusal::ClaimOtherLogin;
  return std::nullopt;
}

}  // namespace corvane_core::tailscale_whois
