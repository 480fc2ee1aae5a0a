// The viewer's side of the session handshake over one transport.
//
// ConnectionDriver is sans-I/O: the caller reports that the transport opened
// (on_connect) and hands it every inbound plain frame (on_message, after
// parse_wire); the driver answers with actions to carry out in order. It
// authenticates, requests the session, waits for DISPLAY_INFO and
// MSG_CAPABILITIES, runs Noise XX as initiator with the viewer's static key,
// refuses a host whose static key is not the pinned one, and sends
// CLIENT_INFO. Once it reports Established, take_session moves the Noise
// transport session out.
//
// A plain value owned by one task; no locking, no clock, no randomness of
// its own: the ephemeral keys of its handshakes come from the key source it
// is given. Every failure
// enters Failed and emits exactly one Fail action; on_connect restarts from
// any phase. Frames of a type the current phase does not expect, or from
// another source than the phase's, are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/crypto.h"
#include "corvane_core/variant_access.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_viewer_core/control.h"

namespace corvane_viewer_core::driver {

using corvane_proto::ByteView;
using corvane_proto::Bytes;

// Where a transport goes.
enum class Source : std::uint8_t { Lan, Relay };

std::string_view source_name(Source source) noexcept;  // "lan" / "relay"

// The header and body of one frame. Absent for fewer than 8 bytes; the body
// is every byte after the header, whatever the length field says.
std::optional<corvane_proto::Frame> parse_wire(ByteView frame) noexcept;
std::optional<corvane_proto::Frame> parse_wire(Bytes&& frame) = delete;  // the body view would dangle

struct Action : corvane_core::VariantAccess<Action> {
  struct SendFrame {
    Source source;
    Bytes frame;
    friend bool operator==(const SendFrame&, const SendFrame&) = default;
  };
  struct Established {
    std::string session_id;
    friend bool operator==(const Established&, const Established&) = default;
  };
  struct Fail {
    bool retryable = false;
    std::string reason;
    friend bool operator==(const Fail&, const Fail&) = default;
  };

  std::variant<SendFrame, Established, Fail> value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  Action(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  friend bool operator==(const Action&, const Action&) = default;
};

using Actions = std::vector<Action>;

// Handshake state, in order.
enum class Phase : std::uint8_t {
  Idle = 0,
  AwaitAuth = 1,
  AwaitSession = 2,
  AwaitHostInfo = 3,
  Handshaking = 4,
  Established = 5,
  Failed = 6,
  Taken = 7,
};

std::string_view phase_name(Phase phase) noexcept;

// What the viewer session sets when it builds the driver.
struct DriverConfig {
  std::string client_device_id;
  std::string client_label = control::client_label();
  std::string target_host_id;
  Bytes pinned_host_key;   // 32 bytes, pinned at pairing
  Bytes local_static_key;  // the viewer's Noise static private key
  std::vector<std::string> codecs{"h265", "h264"};
  std::string link = "unknown";
  bool view_only = true;
  bool use_direct_paths_form = true;
  std::uint8_t caps_byte = 0;
};

// Failure texts.
inline constexpr std::string_view MALFORMED_AUTH_RESPONSE = "malformed AUTH_RESPONSE";
inline constexpr std::string_view AUTH_REFUSED = "auth refused";
inline constexpr std::string_view MALFORMED_SESSION_READY = "malformed SESSION_READY";
inline constexpr std::string_view MALFORMED_NOISE_MSG2 = "malformed NOISE_HANDSHAKE (msg2)";
inline constexpr std::string_view PIN_MISMATCH = "host key pin mismatch \u2014 possible MITM";

class ConnectionDriver {
 public:
  // `ephemeral_keys` gives the key pair of each handshake's ephemeral: the
  // runtime hands in noise::ephemeral_keys_from(its random source), tests
  // and fuzzers fixed keys so that a run repeats byte for byte. (An empty
  // source stands for fresh pairs from OpenSSL's generator.)
  ConnectionDriver(DriverConfig config, corvane_core::noise::EphemeralKeySource ephemeral_keys);
  ~ConnectionDriver();
  ConnectionDriver(ConnectionDriver&&) noexcept = default;
  ConnectionDriver& operator=(ConnectionDriver&&) noexcept = default;

  // The transport is open: AUTH_REQUEST goes out and the phase is AwaitAuth.
  Actions on_connect(Source source);
  // One inbound plain frame, split by parse_wire.
  Actions on_message(Source source, const corvane_proto::FrameHeader& header, ByteView body);
  // The established transport session, once; nothing in any other phase.
  std::optional<corvane_core::crypto::NoiseSession> take_session();

  // CLIENT_INFO as this driver sends it: 14 elements with the direct-paths form.
  Bytes client_info_bytes(std::string_view session_id) const;
  std::pair<bool, std::vector<std::uint32_t>> virtual_display_removal_state() const;

  // ---- read by the session after the handshake
  Phase phase() const noexcept;
  // The source the current phase runs on, when it has one.
  std::optional<Source> phase_source() const noexcept;
  const DriverConfig& config() const noexcept { return config_; }
  // The capability byte the next CLIENT_INFO carries (the session re-sends
  // CLIENT_INFO when it changes).
  void set_caps_byte(std::uint8_t caps) noexcept { config_.caps_byte = caps; }
  const std::optional<std::pair<std::uint32_t, std::uint32_t>>& display_size() const noexcept {
    return display_size_;
  }
  const std::optional<std::vector<control::DisplayEntry>>& displays() const noexcept { return displays_; }
  std::size_t current_display() const noexcept { return current_display_; }
  bool host_flag_5() const noexcept { return host_flag_5_; }
  bool host_flag_6() const noexcept { return host_flag_6_; }
  bool host_flag_10() const noexcept { return host_flag_10_; }
  bool host_virtual_display() const noexcept { return host_virtual_display_; }
  std::uint8_t host_file_caps() const noexcept { return host_file_caps_; }
  bool removal_supported() const noexcept { return removal_supported_; }
  const std::vector<std::uint32_t>& vd_slots() const noexcept { return vd_slots_; }

 private:
  struct Idle {};
  struct AwaitAuth {
    Source source;
  };
  struct AwaitSession {
    Source source;
  };
  struct AwaitHostInfo {
    Source source;
    std::string session_id;
    std::optional<control::Capabilities> caps;
    std::optional<control::DisplayInfo> display;
  };
  struct Handshaking {
    Source source;
    std::string session_id;
    corvane_core::crypto::NoiseInitiator initiator;
  };
  struct EstablishedState {
    corvane_core::crypto::NoiseSession session;
  };
  struct FailedState {};
  struct TakenState {};
  using State =
      std::variant<Idle, AwaitAuth, AwaitSession, AwaitHostInfo, Handshaking, EstablishedState, FailedState, TakenState>;

  Actions fail(bool retryable, std::string reason);
  Actions on_auth_response(Source source, ByteView body);
  Actions on_session_ready(Source source, ByteView body);
  Actions on_host_info(Source source, std::uint8_t msg_type, ByteView body);
  Actions maybe_start_noise(AwaitHostInfo held);
  Actions on_noise(Source source, ByteView body);

  DriverConfig config_;
  corvane_core::noise::EphemeralKeySource ephemeral_keys_;
  State state_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> display_size_;
  std::optional<std::vector<control::DisplayEntry>> displays_;
  std::size_t current_display_ = 0;
  bool host_flag_5_ = false;
  bool host_flag_6_ = false;
  bool host_flag_10_ = false;
  bool host_virtual_display_ = false;
  std::uint8_t host_file_caps_ = 0;
  bool removal_supported_ = false;
  std::vector<std::uint32_t> vd_slots_;
};

}  // namespace corvane_viewer_core::driver
