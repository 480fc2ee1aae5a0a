// The messages between the desktop and the privileged VPN helper, and the
// client of one connection to it.
//
// A command goes out as compact JSON tagged by "kind"; the helper answers
// JSON tagged by "state". The only command this build sends is "disable"
// (removing the helper); the rest are the vocabulary the helper speaks.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane_core/ip_address.h"
#include "corvane_core/json.h"
#include "corvane_vpn_broker/secret.h"

namespace corvane_vpn_broker {

// Where this build finds the helper. The defaults are the build's settings;
// tests give their own.
struct HelperLocation {
  // The helper's listening socket (never an abstract name).
  std::string socket_path;
  // The helper's installation file: its systemd unit.
  std::string unit_path;
  // How long connecting waits for the helper to take the connection, and
  // how long a request waits for its reply.
  std::chrono::milliseconds reply_limit{15000};

  static HelperLocation defaults();
};

// The helper's identifier ("app.corvane.vpn-helper" unless the build says
// otherwise) and the signing team identifier the helper must carry.
std::string_view helper_id() noexcept;
std::string_view team_id() noexcept;

// Longest message either way.
inline constexpr std::size_t MAX_MESSAGE = 16384;

namespace wire {

struct Subnet {
  corvane_core::ip::Address network;
  std::uint8_t prefix = 0;
};

struct DnsScope {
  std::string domain;
  corvane_core::ip::Address resolver;
};

struct Profile {
  corvane_core::ip::Address endpoint;
  std::uint16_t port = 0;
  std::vector<Subnet> routes;
  std::vector<DnsScope> dns;
};

namespace command {
struct Enable {};
struct BindRegistration {};
struct Disable {};
struct Connect {
  Profile profile;
  std::string ca;
  std::optional<std::string> cert;
  std::optional<secret::Text> key;
  bool tcp = false;
  bool static_otp = false;
  std::string relay_host;
};
struct Credentials {
  secret::Text username;
  secret::Text password;
  std::optional<secret::Text> otp;
};
struct Poll {};
struct Status {};
struct Stop {};
}  // namespace command

// A command; its variant index is the command's number. The key of
// "connect" and everything of "credentials" are wiped when dropped.
using Command = std::variant<command::Enable, command::BindRegistration, command::Disable, command::Connect,
                             command::Credentials, command::Poll, command::Status, command::Stop>;

// The "kind" word of a command.
std::string_view kind(const Command& command) noexcept;

// The command as compact JSON ("kind" first, the fields in their order,
// null for an absent text), in a buffer wiped when dropped. None when a
// text is not valid UTF-8 or the result is longer than MAX_MESSAGE bytes
// (the bytes written so far are wiped).
std::optional<secret::Buffer> encode(const Command& command);

enum class ReplyState : std::uint8_t {
  Status,
  RegistrationRequired,
  Ready,
  Starting,
  Password,
  PrivateKey,
  Otp,
  Connected,
  Stopped,
  Denied,
  Failed,
};

std::string_view state_name(ReplyState state) noexcept;

struct Reply {
  ReplyState state = ReplyState::Failed;
  std::uint64_t build_version = 0;  // Status and RegistrationRequired
  std::string text;                 // Otp

  bool operator==(const Reply&) const = default;

  // The reply as the page reads it: the wire's shape, "state" first.
  corvane_core::json::Json to_json() const;
  // The same as compact text.
  std::string to_text() const;
};

// Reads a reply: one JSON object or array, only white space after it.
// Fails with the reader's text ("missing field `state`", "trailing
// characters", ...).
std::expected<Reply, std::string> read_reply(std::string_view bytes);

enum class WireError : std::uint8_t {
  Malformed,       // a command not encodable or too large, a reply unreadable
  ConnectRefused,  // no connection, or the listener is not root
  NoReply,         // time-out, connection error, reply missing, empty, too large or not from root
};

std::string_view error_name(WireError error) noexcept;

class Connection;

// One connection to the helper. Requests are made one at a time.
class Client {
 public:
  // ConnectRefused also when the helper took no connection within the
  // location's reply limit.
  static std::expected<Client, WireError> connect();
  static std::expected<Client, WireError> connect(const HelperLocation& location);

  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Sends `command` and waits at most the location's reply limit.
  std::expected<Reply, WireError> request(const Command& command) const;

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace wire

namespace auth {
// The signing requirement a helper with this identifier must meet, or none
// when the text would hold a zero byte. On this platform the listener's
// user id (root) is what is checked; the text is kept for the record.
std::optional<std::string> requirement(std::string_view helper_identifier);
}  // namespace auth

// The transport: one unix stream socket, each message a 4-byte big-endian
// length and 1..MAX_MESSAGE bytes.
struct CvVpnConnection;

// Connects to the socket at `socket_path` (a file path, NUL-terminated) and
// answers null unless the listener runs as root. `requirement` must be a
// text; the root check stands for it. A listener that takes no connection
// within `reply_limit` (its queue full) answers null too.
CvVpnConnection* cv_vpn_xpc_connect(const char* socket_path, const char* requirement,
                                    std::chrono::milliseconds reply_limit);
// Sends the request and waits for the reply; the reply length 1..MAX_MESSAGE,
// or -1. After a time-out or a broken exchange the socket is shut down and
// every later request answers -1 at once.
long cv_vpn_xpc_request(CvVpnConnection* connection, const std::uint8_t* request, std::size_t request_len,
                        std::uint8_t* reply, std::size_t reply_capacity);
void cv_vpn_xpc_close(CvVpnConnection* connection);

}  // namespace corvane_vpn_broker
