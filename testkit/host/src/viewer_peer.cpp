/*
 * Plays the viewer's side of the protocol by building and reading raw frames; sending them is left
 * to the caller. The handshake has to go in order: noise_message_1(), read_noise_message_2(), then
 * noise_message_3(), which swaps the initiator for a transport. After that, seal() and open() work
 * on the same transport. Failures while building throw, whereas unusable input from the host gives
 * false or no value.
 */
#include "corvane_testkit/viewer_peer.h"

#include <stdexcept>

#include "corvane_core/base64.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_proto/msgpack.h"

namespace corvane_testkit {

namespace mt = corvane_proto::msg_type;
using corvane_proto::Value;

namespace {
Bytes frame_of(std::uint8_t type, std::vector<Value> items) {
  const Bytes body = corvane_proto::write_body(items);
  // Plain frames carry zero flags; seal() puts FLAGS_SEALED in the same place.
  return corvane_proto::build_raw_message(type, 0, 0, body);
}

corvane_core::crypto::KeyPair fresh_keys() {
  auto keys = corvane_core::crypto::generate_keypair();
  if (!keys) throw std::runtime_error("generate_keypair: " + keys.error());
  return std::move(*keys);
}
}  // namespace

ViewerPeer::ViewerPeer(std::string device_id) : ViewerPeer(std::move(device_id), fresh_keys()) {}

ViewerPeer::ViewerPeer(std::string device_id, corvane_core::crypto::KeyPair keys)
    : device_id_(std::move(device_id)), keys_(std::move(keys)) {}

std::string ViewerPeer::public_key_base64() const { return corvane_core::base64::encode(keys_.public_key); }

Bytes ViewerPeer::auth_request(std::string_view label) const {
  return frame_of(mt::AUTH_REQUEST, {Value::str(device_id_), Value::str(label)});
}

Bytes ViewerPeer::session_request(std::string_view target, std::optional<bool> view_only) const {
  std::vector<Value> items{Value::str(target)};
  // An unset flag is left out rather than sent as nil, so the body has one item instead of two and
  // the host's handling of the short form can be tested.
  if (view_only) items.push_back(Value::boolean(*view_only));
  return frame_of(mt::SESSION_REQUEST, std::move(items));
}

Bytes ViewerPeer::client_info(const ViewerClientInfo& info) {
  std::vector<Value> codecs;
  for (const auto& c : info.codecs) codecs.push_back(Value::str(c));
  // The host reads these fields by position, so their order must not change, and an unset optional
  // is sent as nil to keep the later ones in place.
  return frame_of(mt::CLIENT_INFO,
                  {Value::str(info.session_id), Value::boolean(info.view_only), Value::array(std::move(codecs)),
                   Value::boolean(info.flag_3),
                   info.accepts_fragments ? Value::boolean(*info.accepts_fragments) : Value::nil(),
                   Value::boolean(info.media_timestamps), Value::boolean(info.accepts_clipboard),
                   info.platform ? Value::str(*info.platform) : Value::nil(), Value::boolean(info.local_cursor),
                   info.link ? Value::str(*info.link) : Value::nil(), Value::nil(), Value::uint(info.caps_byte),
                   Value::boolean(info.wants_direct_paths), Value::boolean(info.wants_virtual_display_status)});
}

Bytes ViewerPeer::session_end(std::string_view session_id) {
  return frame_of(mt::SESSION_END, {Value::str(session_id)});
}

Bytes ViewerPeer::noise_message_1(const std::string& session_id) {
  session_id_ = session_id;
  // Starting a new handshake drops the old transport, so seal() throws and open() returns nothing
  // until message 3 has been written.
  transport_.reset();
  auto init = corvane_core::crypto::NoiseInitiator::create(keys_.private_key);
  if (!init) throw std::runtime_error("NoiseInitiator: " + init.error());
  initiator_.emplace(std::move(*init));
  auto m1 = initiator_->write_message();
  if (!m1) throw std::runtime_error("message 1: " + m1.error());
  return frame_of(mt::NOISE_HANDSHAKE, {Value::str(session_id_), Value::bin(*m1)});
}

bool ViewerPeer::read_noise_message_2(ByteView frame) {
  if (!initiator_) return false;
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  // The handshake runs before there are session keys, so a frame with any flag set, sealed ones
  // included, is not message 2.
  if (!f || f->header.msg_type != mt::NOISE_HANDSHAKE || f->header.flags != 0) return false;
  const auto items = corvane_proto::read_body(f->body);
  if (!items || items->size() < 2) return false;
  // The id must match the one sent in message 1, so an answer meant for another session never
  // reaches the handshake state.
  if (corvane_proto::v_string((*items)[0]) != session_id_) return false;
  const auto m2 = (*items)[1].as_bin();
  if (!m2) return false;
  return initiator_->read_message(*m2).has_value();
}

Bytes ViewerPeer::noise_message_3() {
  if (!initiator_) throw std::runtime_error("no handshake in progress");
  auto m3 = initiator_->write_message();
  if (!m3) throw std::runtime_error("message 3: " + m3.error());
  // Message 3 has to be written first, as it completes the handshake from which the transport keys
  // come. The initiator is then cleared, and a second call throws.
  auto session = initiator_->into_transport();
  if (!session) throw std::runtime_error("into_transport: " + session.error());
  initiator_.reset();
  transport_.emplace(std::move(*session));
  return frame_of(mt::NOISE_HANDSHAKE, {Value::str(session_id_), Value::bin(*m3)});
}

std::optional<Bytes> ViewerPeer::host_static_key() const {
  // The host's key is learned during the handshake, so there is none to return before message 3
  // has been built.
  if (!transport_ || !transport_->remote_static()) return std::nullopt;
  return *transport_->remote_static();
}

Bytes ViewerPeer::seal(std::uint8_t msg_type, ByteView plaintext) {
  if (!transport_) throw std::runtime_error("seal before the handshake finished");
  // Encrypting changes the transport's state, so frames should reach the host in the order they
  // were sealed.
  auto sealed = transport_->encrypt_v2(plaintext);
  if (!sealed) throw std::runtime_error("encrypt_v2: " + sealed.error());
  return corvane_proto::build_raw_message(msg_type, corvane_proto::FLAGS_SEALED, 0, *sealed);
}

std::optional<ViewerPeer::Opened> ViewerPeer::open(ByteView frame) {
  if (!transport_) return std::nullopt;
  const auto f = corvane_proto::parse_frame(frame, corvane_proto::BodyLength::Exact);
  // The masked comparison requires every bit of FLAGS_SEALED and lets other flags through.
  if (!f || (f->header.flags & corvane_proto::FLAGS_SEALED) != corvane_proto::FLAGS_SEALED) return std::nullopt;
  auto plain = transport_->decrypt_v2(f->body);
  // A frame that fails to decrypt gives no value, the same result as one that is malformed or
  // unsealed, so callers cannot tell these cases apart.
  if (!plain) return std::nullopt;
  return Opened{f->header.msg_type, std::move(*plain)};
}

}  // namespace corvane_testkit
