// The Tailscale facts that codeless pairing over the tailnet rests on: the
// records the local Tailscale daemon gives about this machine and about a
// connecting peer, the identity this host pinned when it was verified, the
// identity a viewer states in its pairing confirm, the pure verdicts over
// them, and the verifier interface through which the host runtime asks the
// daemon.
//
// This header is the pure half: the request bytes sent to the daemon's local
// API, the splitting of its HTTP answers, the readers of its JSON answers,
// the peer rule, the stored pin's text and the verdicts. None of it reads a
// file, a clock or the network, and none of it fails other than by its
// result; the daemon's answers are outside input and are read as such. The
// half that finds the daemon, talks to it and keeps the pin in the state
// store is io/tailscale_whois.h.
//
// The verdicts are pure and never fail. The verifier is an interface only:
// the host runtime owns the implementation and calls it outside the session
// engine, which takes the answers as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane_core/ip_address.h"

namespace corvane_core::tailscale_whois {

// Why a question to the local Tailscale daemon got no answer.
struct WhoisError {
  enum class Kind : std::uint8_t {
    NotDetected = 0,      // "tailscale daemon not detected"
    TokenUnreadable = 1,  // "tailscale localapi token unreadable"
    Transport = 2,        // "tailscale localapi transport failure"
    Refused = 3,          // "tailscale localapi refused the address"
    Malformed = 4,        // "tailscale localapi answer malformed"
    Unsupported = 5,      // "tailnet verification unsupported on this platform"
  };
  Kind kind = Kind::NotDetected;
  std::string detail;        // Transport and Malformed: what went wrong
  std::uint16_t status = 0;  // Refused: the HTTP status of the answer

  // The fixed reason text of the kind (the detail is not part of it).
  std::string_view reason_text() const noexcept;
  friend bool operator==(const WhoisError&, const WhoisError&) = default;
};

// --- The local API: where it is, what is sent, how an answer is split.

// What discovery found: the daemon's local API port on 127.0.0.1 and the
// credential from its proof file, or, on Linux, the daemon's own unix
// socket, which needs no credential. The credential is only ever put into
// the Authorization header; it is never logged or stored.
struct LocalApiToken {
  std::string token;
  std::uint16_t port = 0;
  bool in_app_group = false;  // found in the app-group container (not the library root)
  std::string unix_socket;    // the daemon's socket when found there; then no port or token

  // "Basic " and the standard Base64 of ":" followed by the token: HTTP
  // Basic credentials with an empty user name.
  std::string basic_auth_header() const;
  friend bool operator==(const LocalApiToken&, const LocalApiToken&) = default;
};

// The requests the client knows.
struct LocalApiRequest {
  struct Status {
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct Whois {
    corvane_core::ip::Endpoint address;
    friend bool operator==(const Whois&, const Whois&) = default;
  };
  struct Prefs {
    friend bool operator==(const Prefs&, const Prefs&) = default;
  };
  std::variant<Status, Whois, Prefs> value;

  // "/localapi/v0/status", "/localapi/v0/prefs", or "/localapi/v0/whois?addr="
  // with "a.b.c.d%3Aport" or "%5B<compressed IPv6>%5D%3Aport".
  std::string path() const;
  friend bool operator==(const LocalApiRequest&, const LocalApiRequest&) = default;
};

// The name of the daemon's proof files: the prefix, then the port.
inline constexpr std::string_view PROOF_FILE_PREFIX = "sameuserproof-";

// An unsigned 16-bit decimal with at most one leading "+" and nothing else
// (no white space, no sign of its own); none otherwise.
std::optional<std::uint16_t> parse_port_number(std::string_view text) noexcept;

// The port a proof file's name carries: valid UTF-8, the prefix, then a
// port as parse_port_number reads it (not empty). None when it does not
// qualify.
std::optional<std::uint16_t> proof_file_port(std::string_view file_name) noexcept;

// The port of the daemon's "ipnport" link: its target, valid UTF-8, trimmed
// of white space, read by parse_port_number.
std::optional<std::uint16_t> link_target_port(std::string_view target) noexcept;

// The whole request, CR LF line ends: the GET line, the fixed Host value,
// the Authorization line when a value is given, "Connection: close",
// "Accept: application/json" and the empty line. Callers pass only a path
// from LocalApiRequest::path and a value from basic_auth_header, neither of
// which can hold a line break.
std::string local_api_request_bytes(std::string_view path, std::optional<std::string_view> authorization);

// The most a local API answer may hold; past it the answer is refused as
// Malformed "answer too large" (the daemon's status of a large tailnet is a
// few hundred kilobytes).
inline constexpr std::size_t MAX_LOCAL_API_ANSWER = 8 * 1024 * 1024;

// The status code and the (de-chunked, UTF-8) body of an answer.
struct HttpAnswer {
  std::uint16_t status = 0;
  std::string body;
  friend bool operator==(const HttpAnswer&, const HttpAnswer&) = default;
};

// Splits an answer at its first CR LF CR LF. The status is the second
// field of the first line; the body is chunked when a header line starts
// with "transfer-encoding:" and holds "chunked" (ASCII case ignored), else
// everything after the blank line (Content-Length is not looked at).
// Malformed details: "no HTTP body", "no HTTP status", "chunk size line not
// terminated", "chunk size not hex", "chunk shorter than its declared size",
// "chunk not followed by CRLF", "body is not UTF-8".
std::expected<HttpAnswer, WhoisError> split_http_response(std::string_view bytes);

// Malformed with a detail text.
WhoisError malformed(std::string_view detail);

// This machine as the daemon sees it.
struct SelfIdentity {
  std::string stable_id;
  std::string login_name;  // may be empty
  std::uint64_t user_id = 0;
  std::string host_name;
  std::string tailnet_name;
  std::string magic_dns_suffix;
  friend bool operator==(const SelfIdentity&, const SelfIdentity&) = default;
};

// This machine's identity as stored when the user verified it.
struct PinnedIdentity {
  std::string node_stable_id;  // never empty
  std::string login_name;      // may be empty
  friend bool operator==(const PinnedIdentity&, const PinnedIdentity&) = default;
};

// The Tailscale identity a viewer states in its pairing confirm.
struct TailnetClaim {
  std::string node_stable_id;  // key "s"
  std::string login_name;      // key "l"
  friend bool operator==(const TailnetClaim&, const TailnetClaim&) = default;
};

// One node as the daemon's whois describes it.
struct TailnetPeer {
  std::string stable_id;
  std::string name;  // DNS name, usually with a trailing dot
  std::string login_name;
  std::string display_name;
  std::vector<std::string> tags;
  std::vector<std::string> primary_routes;
  std::vector<std::string> addresses;    // own addresses as host prefixes ("/32", "/128")
  std::vector<std::string> allowed_ips;  // prefixes the node may originate
  std::optional<std::string> v4_masq_addr;
  std::uint64_t user_id = 0;
  bool online = false;

  // The name without its trailing dots and, when a dot follows the first
  // character, cut at the first dot; the stable id when nothing is left.
  std::string short_name() const;
  friend bool operator==(const TailnetPeer&, const TailnetPeer&) = default;
};

// The daemon's judgement of a connecting peer. Eligible says only that the
// peer is a human-owned node of this account; whether it is the same user
// and login is left to the verdicts below.
struct Eligibility {
  struct Eligible {
    TailnetPeer peer;
    friend bool operator==(const Eligible&, const Eligible&) = default;
  };
  struct Tagged {  // "tailnet peer is tagged (no human owner)"
    std::vector<std::string> tags;
    friend bool operator==(const Tagged&, const Tagged&) = default;
  };
  struct SubnetRouter {  // "tailnet peer advertises subnet routes"
    friend bool operator==(const SubnetRouter&, const SubnetRouter&) = default;
  };
  struct ForeignAccount {  // "tailnet peer belongs to another Tailscale account"
    std::uint64_t peer_user_id = 0;
    std::uint64_t self_user_id = 0;
    friend bool operator==(const ForeignAccount&, const ForeignAccount&) = default;
  };
  std::variant<Eligible, Tagged, SubnetRouter, ForeignAccount> value;

  // The peer when eligible, else null.
  const TailnetPeer* peer() const noexcept;
  // The refusal's reason text; empty when eligible.
  std::string_view reason_text() const noexcept;
  friend bool operator==(const Eligibility&, const Eligibility&) = default;
};

// What the verifier answers about a peer address.
using VerifyAnswer = std::expected<Eligibility, WhoisError>;

// One same-user device for the device lists.
struct TailnetDevice {
  std::string stable_id;
  std::string name;
  std::optional<std::string> os;
  std::optional<corvane_core::ip::Address> ipv4;  // its smallest tailnet IPv4 address
  std::optional<bool> online;                     // absent when the daemon did not say
  friend bool operator==(const TailnetDevice&, const TailnetDevice&) = default;
};

// --- Readers of the daemon's JSON answers. A "number" is a non-negative
// integer within 64 bits (5.0 and -1 are not); a key looked up in anything
// but an object is absent; a key given twice in one object reads as its
// last value.

// This machine from a status answer. NotDetected unless "BackendState" is
// "Running"; Malformed "body is not JSON", "no Self", "no Self.UserID".
std::expected<SelfIdentity, WhoisError> parse_self_identity(std::string_view body);

// The eligible devices of the same user from a status answer, sorted by
// lower-cased name, then stable id. Entries that do not read are left out;
// the call fails only as parse_self_identity does, or with "body is not
// JSON" and "Peer is not an object".
std::expected<std::vector<TailnetDevice>, WhoisError> parse_same_user_peers(std::string_view body);

// The node of a whois answer. Malformed "body is not JSON", "no Node", "no
// Node.StableID", "no Node.User", "UserProfile.ID != Node.User" or a
// string_array label.
std::expected<TailnetPeer, WhoisError> parse_whois(std::string_view body);

// The texts of an optional JSON value: absent (null pointer) or null give
// none; an array of strings gives them in order; anything else is Malformed
// with `label` as the detail.
std::expected<std::vector<std::string>, WhoisError> string_array(const nlohmann::ordered_json* value,
                                                                 std::string_view label);

// The peer rule, in order: tags, primary routes, allowed prefixes beyond
// its own addresses, and (when asked) another user id than this machine's.
Eligibility evaluate(TailnetPeer peer, const SelfIdentity& self_identity, bool require_same_user);

// The first device whose stable id equals `stable_id` byte for byte.
const TailnetDevice* find_device(const std::vector<TailnetDevice>& devices, std::string_view stable_id);

// --- The stored pin.

// The state key of the pin.
inline constexpr std::string_view PIN_STATE_KEY = "tailnet-verified-pairing";

// The pin's stored text: {"login_name":...,"node_stable_id":...} without
// white space, both exactly as the daemon gave them. None when a text is
// not valid UTF-8 (the daemon's JSON never gives such a text).
std::optional<std::string> pin_text(const SelfIdentity& self_identity);

// The pin a stored text names: trimmed, JSON, a non-empty string
// "node_stable_id" and the string "login_name" (empty when not a string).
// None otherwise.
std::optional<PinnedIdentity> parse_pin_text(std::string_view text);

// The pin when it names this machine as the daemon sees it now (node and
// login byte for byte), else none.
std::optional<PinnedIdentity> pin_matching(const std::optional<PinnedIdentity>& pinned,
                                           const SelfIdentity& self_identity);

// Why a verdict refuses a peer, in the fixed order of their codes.
enum class TailnetRefusal : std::uint8_t {
  NotVerified = 0,      // "this machine is not verified with Tailscale"
  IdentityChanged = 1,  // "this machine's Tailscale identity changed since it was verified"
  NoPinnedLogin = 2,    // "this machine's Tailscale verification carries no login"
  Tagged = 3,           // "tailnet peer is tagged (no human owner)"
  SubnetRouter = 4,     // "tailnet peer advertises subnet routes"
  OtherLogin = 5,       // "tailnet peer is not signed in to the same Tailscale login"
  NoClaim = 6,          // "the viewer did not state a Tailscale verification"
  ClaimOtherNode = 7,   // "the viewer's Tailscale verification names a different node"
  ClaimOtherLogin = 8,  // "the viewer verified with a different Tailscale login"
  WrongDevice = 9,      // "the node at that address is not the device that was chosen"
};

std::string_view reason_text(TailnetRefusal refusal) noexcept;

// Whether `peer` is signed in to the same Tailscale login as this verified
// machine; none when it is. First matching step decides: no pin; the pin no
// longer names this machine; the pin has no login (after trimming); the
// peer has tags; serves routes or may originate prefixes beyond its own
// addresses; differs in user id from this machine or in login from the pin.
std::optional<TailnetRefusal> check_same_login(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                               const std::optional<PinnedIdentity>& pinned);

// Whether a tailnet viewer may pair without the operator: check_same_login,
// then the viewer's claim must exist, name the peer's node (a non-empty id,
// byte for byte) and the pinned login. None when it may.
std::optional<TailnetRefusal> host_auto_pair_verdict(const TailnetPeer& peer, const SelfIdentity& self_identity,
                                                     const std::optional<PinnedIdentity>& pinned,
                                                     const std::optional<TailnetClaim>& claim);

// Whether this viewer may connect to the device the user chose: the node at
// the address must be the chosen one (a non-empty id, byte for byte), and
// then check_same_login decides. None when it may.
std::optional<TailnetRefusal> viewer_auto_connect_verdict(const TailnetPeer& peer, std::string_view chosen_node_id,
                                                          const SelfIdentity& self_identity,
                                                          const std::optional<PinnedIdentity>& pinned);

// The host runtime's view of Tailscale. Calls may wait on the local daemon:
// the runtime makes them from its blocking pool, never from the session
// engine.
class TailnetVerifier {
 public:
  virtual ~TailnetVerifier() = default;
  // Who is behind a connecting peer's socket address.
  virtual VerifyAnswer verify_peer(const corvane_core::ip::Endpoint& address) = 0;
  // This machine's own identity.
  virtual std::expected<SelfIdentity, WhoisError> self_identity() = 0;
  // The identity pinned when this machine was verified, if any.
  virtual std::optional<PinnedIdentity> pinned_identity() = 0;
};

}  // namespace corvane_core::tailscale_whois
