// The viewer's side of a host session for tests: the plain set-up bodies a
// viewer writes, the Noise XX initiator with the viewer's static key, and
// sealing and opening once the handshake is done. It plays the viewer
// against the host's session engine (in process) or a host's transport.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/crypto.h"
#include "corvane_proto/codec.h"

namespace corvane_testkit {

using corvane_proto::ByteView;
using corvane_proto::Bytes;

// The CLIENT_INFO a viewer sends, element by element (element 10 is written
// as nil).
struct ViewerClientInfo {
  std::string session_id;
  bool view_only = false;
  std::vector<std::string> codecs{"hevc", "h264"};
  bool flag_3 = false;
  std::optional<bool> accepts_fragments = true;
  bool media_timestamps = false;
  bool accepts_clipboard = false;
  std::optional<std::string> platform = std::string("linux");
  bool local_cursor = false;
  std::optional<std::string> link = std::string("wired");
  std::uint8_t caps_byte = 0;
  bool wants_direct_paths = false;
  bool wants_virtual_display_status = false;
};

class ViewerPeer {
 public:
  // A viewer with a fresh static key pair.
  explicit ViewerPeer(std::string device_id);
  ViewerPeer(std::string device_id, corvane_core::crypto::KeyPair keys);

  const std::string& device_id() const { return device_id_; }
  const corvane_core::crypto::KeyPair& keys() const { return keys_; }
  // The static public key as the host's roster stores it (standard Base64).
  std::string public_key_base64() const;

  // Plain frames.
  Bytes auth_request(std::string_view label = "test viewer") const;
  Bytes session_request(std::string_view target, std::optional<bool> view_only = std::nullopt) const;
  static Bytes client_info(const ViewerClientInfo& info);
  static Bytes session_end(std::string_view session_id);

  // The handshake. `session_id` names the session the messages belong to.
  Bytes noise_message_1(const std::string& session_id);
  // Reads the host's NOISE_HANDSHAKE frame (message 2). False when the frame
  // is not one or the handshake refuses it.
  bool read_noise_message_2(ByteView frame);
  Bytes noise_message_3();
  // The host's static key as the handshake revealed it.
  std::optional<Bytes> host_static_key() const;
  bool established() const { return transport_.has_value(); }

  // A sealed frame (flags 0x0c) of `msg_type` around `plaintext`.
  Bytes seal(std::uint8_t msg_type, ByteView plaintext);
  // Opens a sealed frame from the host: its type and plaintext.
  struct Opened {
    std::uint8_t msg_type = 0;
    Bytes plaintext;
  };
  std::optional<Opened> open(ByteView frame);

  corvane_core::crypto::NoiseSession* transport() { return transport_ ? &*transport_ : nullptr; }

 private:
  std::string device_id_;
  corvane_core::crypto::KeyPair keys_;
  std::string session_id_;
  std::optional<corvane_core::crypto::NoiseInitiator> initiator_;
  std::optional<corvane_core::crypto::NoiseSession> transport_;
};

}  // namespace corvane_testkit
