#include "corvane_vpn_broker/wire.h"

#include <array>
#include <cstring>

#include "corvane_core/text.h"

namespace corvane_vpn_broker {

#ifndef CORVANE_VPN_HELPER_ID
#define CORVANE_VPN_HELPER_ID "app.corvane.vpn-helper"
#endif
#ifndef CORVANE_VPN_TEAM_ID
#define CORVANE_VPN_TEAM_ID "CORVANE001"
#endif

std::string_view helper_id() noexcept { return CORVANE_VPN_HELPER_ID; }
std::string_view team_id() noexcept { return CORVANE_VPN_TEAM_ID; }

HelperLocation HelperLocation::defaults() {
  HelperLocation location;
  location.socket_path = "/run/" + std::string(helper_id()) + "/helper.sock";
  location.unit_path = "/etc/systemd/system/" + std::string(helper_id()) + ".service";
  return location;
}

namespace wire {
namespace {

using corvane_core::json::Json;

// Writes compact JSON into a wiping buffer, so that no secret passes
// through an ordinary string on its way out.
class Writer {
 public:
  Writer() { out_.reserve(128); }

  void raw(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  void text(std::string_view value) {
    if (!corvane_core::text::is_valid_utf8(value)) {
      ok_ = false;
      return;
    }
    out_.push_back('"');
    for (char c : value) {
      auto u = static_cast<unsigned char>(c);
      switch (c) {
        case '"': raw("\\\""); break;
        case '\\': raw("\\\\"); break;
        case '\b': raw("\\b"); break;
        case '\f': raw("\\f"); break;
        case '\n': raw("\\n"); break;
        case '\r': raw("\\r"); break;
        case '\t': raw("\\t"); break;
        default:
          if (u < 0x20) {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escaped[] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 0xf]};
            raw({escaped, sizeof escaped});
          } else {
            out_.push_back(c);
          }
      }
    }
    out_.push_back('"');
  }

  void optional_text(const std::optional<std::string>& value) {
    if (value) {
      text(*value);
    } else {
      raw("null");
    }
  }
  void optional_secret(const std::optional<secret::Text>& value) {
    if (value) {
      text(value->view());
    } else {
      raw("null");
    }
  }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void number(std::uint64_t value) { raw(std::to_string(value)); }
  void address(const corvane_core::ip::Address& value) { text(value.to_string()); }

  // `"key":`, with a comma before every key but the first of an object.
  void key(std::string_view name) {
    raw(",\"");
    raw(name);
    raw("\":");
  }

  bool ok() const { return ok_; }
  secret::Buffer take() { return std::move(out_); }

 private:
  secret::Buffer out_;
  bool ok_ = true;
};

void write_profile(Writer& w, const Profile& p) {
  w.raw("{\"endpoint\":");
  w.address(p.endpoint);
  w.key("port");
  w.number(p.port);
  w.key("routes");
  w.raw("[");
  for (std::size_t i = 0; i < p.routes.size(); ++i) {
    if (i != 0) w.raw(",");
    w.raw("{\"network\":");
    w.address(p.routes[i].network);
    w.key("prefix");
    w.number(p.routes[i].prefix);
    w.raw("}");
  }
  w.raw("]");
  w.key("dns");
  w.raw("[");
  for (std::size_t i = 0; i < p.dns.size(); ++i) {
    if (i != 0) w.raw(",");
    w.raw("{\"domain\":");
    w.text(p.dns[i].domain);
    w.key("resolver");
    w.address(p.dns[i].resolver);
    w.raw("}");
  }
  w.raw("]}");
}

constexpr std::array<std::string_view, 11> kStates = {
    "status", "registration_required", "ready", "starting", "password", "private_key",
    "otp",    "connected",             "stopped", "denied", "failed"};

// Accepts any well-formed events; only the syntax is looked at.
struct SyntaxOnly {
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(Json::number_integer_t) { return true; }
  bool number_unsigned(Json::number_unsigned_t) { return true; }
  bool number_float(Json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(Json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

// Whether the bytes start with one whole JSON value (whatever follows it).
bool whole_value_first(std::string_view bytes) {
  SyntaxOnly sax;
  try {
    return Json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    return false;
  }
}

std::string unknown_variant(std::string_view tag) {
  std::string text = "unknown variant `" + std::string(tag) + "`, expected one of ";
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    if (i != 0) text += ", ";
    text += "`" + std::string(kStates[i]) + "`";
  }
  return text;
}

// Reads the one field of "status", "registration_required" and "otp".
std::expected<void, std::string> read_field(ReplyState state, const Json* value, Reply& out) {
  if (state == ReplyState::Otp) {
    if (value == nullptr) return std::unexpected(std::string("missing field `text`"));
    return corvane_core::json::read_into(*value, out.text);
  }
  if (value == nullptr) return std::unexpected(std::string("missing field `build_version`"));
  return corvane_core::json::read_into(*value, out.build_version);
}

}  // namespace

std::string_view kind(const Command& command) noexcept {
  static constexpr std::array<std::string_view, 8> kKinds = {"enable", "bind_registration", "disable", "connect",
                                                             "credentials", "poll", "status", "stop"};
  return kKinds[command.index()];
}

std::optional<secret::Buffer> encode(const Command& command) {
  Writer w;
  w.raw("{\"kind\":");
  w.text(kind(command));
  if (const auto* c = std::get_if<command::Connect>(&command)) {
    w.key("profile");
    write_profile(w, c->profile);
    w.key("ca");
    w.text(c->ca);
    w.key("cert");
    w.optional_text(c->cert);
    w.key("key");
    w.optional_secret(c->key);
    w.key("tcp");
    w.boolean(c->tcp);
    w.key("static_otp");
    w.boolean(c->static_otp);
    w.key("relay_host");
    w.text(c->relay_host);
  } else if (const auto* k = std::get_if<command::Credentials>(&command)) {
    w.key("username");
    w.text(k->username.view());
    w.key("password");
    w.text(k->password.view());
    w.key("otp");
    w.optional_secret(k->otp);
  }
  w.raw("}");
  auto bytes = w.take();  // wiped when dropped, whatever happens next
  if (!w.ok() || bytes.size() > MAX_MESSAGE) return std::nullopt;
  return bytes;
}

std::string_view state_name(ReplyState state) noexcept { return kStates[static_cast<std::size_t>(state)]; }

Json Reply::to_json() const {
  Json out = Json::object();
  out["state"] = std::string(state_name(state));
  if (state == ReplyState::Status || state == ReplyState::RegistrationRequired) out["build_version"] = build_version;
  if (state == ReplyState::Otp) out["text"] = text;
  return out;
}

std::string Reply::to_text() const {
  std::string out;
  out.reserve(128);
  out += corvane_core::json::dump_compact(to_json()).value_or("null");
  return out;
}

std::expected<Reply, std::string> read_reply(std::string_view bytes) {
  auto doc = corvane_core::json::parse(bytes, corvane_core::json::DuplicateKeys::Keep);
  if (!doc) {
    // The parser refuses anything after the value; say so in the reader's
    // own words when the value itself is whole.
    if (whole_value_first(bytes)) return std::unexpected(std::string("trailing characters"));
    return std::unexpected(doc.error());
  }
  const Json& value = *doc;
  const Json* tag = nullptr;
  std::vector<std::pair<std::string_view, const Json*>> others;
  std::vector<const Json*> elements;
  if (value.is_object()) {
    const auto& entries = static_cast<const Json::object_t::Container&>(value.get_ref<const Json::object_t&>());
    for (const auto& [key, member] : entries) {
      if (key == "state") {
        if (tag != nullptr) return std::unexpected(std::string("duplicate field `state`"));
        tag = &member;
      } else {
        others.emplace_back(key, &member);
      }
    }
    if (tag == nullptr) return std::unexpected(std::string("missing field `state`"));
  } else if (value.is_array()) {
    if (value.empty()) return std::unexpected(std::string("invalid length 0, expected a variant tag"));
    tag = &value[0];
    for (std::size_t i = 1; i < value.size(); ++i) elements.push_back(&value[i]);
  } else {
    return std::unexpected(std::string("invalid type, expected an object or an array"));
  }
  if (!tag->is_string()) return std::unexpected(std::string("invalid type, expected a variant tag"));
  const auto& name = tag->get_ref<const std::string&>();
  Reply reply;
  std::size_t index = 0;
  while (index < kStates.size() && kStates[index] != name) ++index;
  if (index == kStates.size()) return std::unexpected(unknown_variant(name));
  reply.state = static_cast<ReplyState>(index);

  if (reply.state != ReplyState::Status && reply.state != ReplyState::RegistrationRequired &&
      reply.state != ReplyState::Otp) {
    return reply;  // further members are not used
  }
  const std::string_view field = reply.state == ReplyState::Otp ? "text" : "build_version";
  const Json* found = nullptr;
  if (value.is_object()) {
    for (const auto& [key, member] : others) {
      if (key != field) {
        return std::unexpected("unknown field `" + std::string(key) + "`, expected `" + std::string(field) + "`");
      }
      if (found != nullptr) return std::unexpected("duplicate field `" + std::string(field) + "`");
      found = member;
    }
  } else {
    if (elements.size() > 1) {
      return std::unexpected("invalid length " + std::to_string(elements.size()) + ", expected 1 element in variant");
    }
    if (!elements.empty()) found = elements[0];
  }
  if (auto r = read_field(reply.state, found, reply); !r) return std::unexpected(r.error());
  return reply;
}

std::string_view error_name(WireError error) noexcept {
  switch (error) {
    case WireError::Malformed: return "Malformed";
    case WireError::ConnectRefused: return "ConnectRefused";
    case WireError::NoReply: return "NoReply";
  }
  return "Malformed";
}

struct Client::State {
  CvVpnConnection* connection = nullptr;
  mutable std::mutex lock;  // one request at a time

  ~State() {
    if (connection != nullptr) cv_vpn_xpc_close(connection);
  }
};

Client::Client(std::unique_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, WireError> Client::connect() { return connect(HelperLocation::defaults()); }

std::expected<Client, WireError> Client::connect(const HelperLocation& location) {
  if (location.socket_path.find('\0') != std::string::npos) return std::unexpected(WireError::Malformed);
  auto requirement = auth::requirement(helper_id());
  if (!requirement) return std::unexpected(WireError::Malformed);
  auto* connection = cv_vpn_xpc_connect(location.socket_path.c_str(), requirement->c_str(), location.reply_limit);
  if (connection == nullptr) return std::unexpected(WireError::ConnectRefused);
  auto state = std::make_unique<State>();
  state->connection = connection;
  return Client(std::move(state));
}

std::expected<Reply, WireError> Client::request(const Command& command) const {
  auto encoded = encode(command);
  if (!encoded) return std::unexpected(WireError::Malformed);
  secret::Buffer reply(MAX_MESSAGE, '\0');
  std::lock_guard guard(state_->lock);
  long length = cv_vpn_xpc_request(state_->connection, reinterpret_cast<const std::uint8_t*>(encoded->data()),
                                   encoded->size(), reinterpret_cast<std::uint8_t*>(reply.data()), reply.size());
  if (length < 1 || static_cast<std::size_t>(length) > MAX_MESSAGE) return std::unexpected(WireError::NoReply);
  auto read = read_reply({reply.data(), static_cast<std::size_t>(length)});
  if (!read) return std::unexpected(WireError::Malformed);
  return *read;
}

}  // namespace wire

namespace auth {

std::optional<std::string> requirement(std::string_view helper_identifier) {
  std::string text = "anchor apple generic and identifier \"" + std::string(helper_identifier) +
                     "\" and certificate leaf[subject.OU] = \"" + std::string(team_id()) +
                     "\" and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
                     "leaf[field.1.2.840.113635.100.6.1.13] exists";
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace auth
}  // namespace corvane_vpn_broker
