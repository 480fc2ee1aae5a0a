// The viewer's control messages: builders of every plain body the viewer
// sends to a host (or, for authentication, to the relay) and parsers of the
// plain bodies it reads from a host.
//
// Builders return a complete frame (flags 0, counter 0) around one
// MessagePack array; the session seals in-session messages afterwards.
// Parsers take the body (the frame without its 8-byte header), read one
// value with device_list::parse_array, take elements by position and answer
// nothing when the body is unusable; missing optional trailing elements take
// fixed defaults and further elements are ignored. No I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_proto/codec.h"
#include "corvane_proto/control.h"
#include "corvane_proto/host_info.h"
#include "corvane_viewer_core/tailnet_pair.h"

namespace corvane_viewer_core::control {

using corvane_proto::ByteView;
using corvane_proto::Bytes;
using corvane_proto::Value;

// The application version this viewer announces: the build's project
// version, the one the whole program reports.
std::string_view app_version();
// "Corvane-Desktop/0.0.103": AUTH_REQUEST element 1 of every session and of
// the relay control dial.
std::string client_label();

// The platform text of CLIENT_INFO element 7.
inline constexpr std::string_view VIEWER_PLATFORM = "Linux";

// ---------------------------------------------------------------- builders

// AUTH_REQUEST: [client device id, client label].
Bytes build_auth_request(std::string_view client_device_id, std::string_view client_label);
// SESSION_REQUEST: [target host id, view only].
Bytes build_session_request(std::string_view target_host_id, bool view_only);
// NOISE_HANDSHAKE and UNPAIR_NOTIFY are the same for both roles
// (corvane_proto/control.h).
using corvane_proto::control::build_noise_handshake;
using corvane_proto::control::parse_unpair_notify;
using corvane_proto::control::parse_unpair_notify_full;
using corvane_proto::control::UnpairNotify;
// PAIRING_CONFIRM, code form: [client id, key (bin), code, nil, client id, client name].
Bytes build_pairing_confirm(std::string_view client_id, ByteView public_key, std::string_view code,
                            std::string_view client_name);
// PAIRING_CONFIRM, tailnet form: [client id, key (bin), "", nil, client id,
// client name, nil, {"s": node, "l": login}].
Bytes build_tailnet_pairing_confirm(std::string_view client_id, ByteView public_key, std::string_view client_name,
                                    std::string_view node, std::string_view login);
// SELECT_DISPLAY: [index].
Bytes build_select_display(std::uint64_t index);
// REQUEST_KEYFRAME: [session id].
Bytes build_request_keyframe(std::string_view session_id);
// ADD_VIRTUAL_DISPLAY: [width, height, refresh rate].
Bytes build_add_virtual_display(std::uint32_t width, std::uint32_t height, std::uint32_t refresh);
// REMOVE_VIRTUAL_DISPLAY: [slot].
Bytes build_remove_virtual_display(std::uint32_t slot);
// RECEIVER_REPORT around the report's own body.
Bytes build_receiver_report_v2(const corvane_proto::ReceiverReport& report);
// HOST_DESKTOP_STATE, as corvane_proto builds it.
Bytes build_host_desktop_state(std::uint8_t state, std::string_view detail);

// CLIENT_INFO elements 0 to 10. The defaults are what every viewer session
// passes apart from the session id.
struct ClientInfoFields {
  std::string session_id;                                   // 0
  bool view_only = true;                                    // 1
  std::vector<std::string> codecs{"h265", "h264"};          // 2, in preference order
  bool flag_3 = true;                                       // 3
  bool accepts_fragments = true;                            // 4
  bool media_timestamps = true;                             // 5
  bool accepts_sensitive_clipboard = true;                  // 6
  std::string platform = std::string(VIEWER_PLATFORM);      // 7
  bool local_cursor = true;                                 // 8
  std::string link = "unknown";                             // 9
  bool flag_10 = true;                                      // 10
};

// The eleven elements. The values borrow the texts of `fields`: keep it
// alive until they are written.
std::vector<Value> client_info_fields(const ClientInfoFields& fields);
// CLIENT_INFO of 11 elements.
Bytes build_client_info(const ClientInfoFields& fields);
// CLIENT_INFO of 12 elements: element 11 the viewer capability byte.
Bytes build_client_info_with_blob(const ClientInfoFields& fields, std::uint8_t caps_byte);
// CLIENT_INFO of 13 elements: element 11 the capability byte, element 12
// whether the viewer asks for HOST_DIRECT_PATHS.
Bytes build_client_info_with_direct_paths(const ClientInfoFields& fields, std::uint8_t caps_byte,
                                          bool wants_direct_paths);

// Bits of the viewer capability byte.
inline constexpr std::uint8_t CAPS_CLIPBOARD_IMAGES = 0x01;
inline constexpr std::uint8_t CAPS_FILES = 0x02;
inline constexpr std::uint8_t CAPS_LARGE_FILES = 0x08;  // files over 4 GiB

// The plaintext of an end-to-end ping: `t` as 8 big-endian bytes.
Bytes e2e_ping_payload(std::uint64_t t);

// ---------------------------------------------------------------- parsed bodies

struct AuthResponse {
  bool ok = false;
  std::optional<std::string> reason_text;
  friend bool operator==(const AuthResponse&, const AuthResponse&) = default;
};

struct SessionReady {
  std::string session_id;
  std::string echo;  // the target id the host echoes
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};

struct SessionEnd {
  std::string session_id;
  bool retryable = false;
  std::optional<std::string> reason;
  friend bool operator==(const SessionEnd&, const SessionEnd&) = default;
};

struct DisplayEntry {
  std::string name;
  bool main = false;
  friend bool operator==(const DisplayEntry&, const DisplayEntry&) = default;
};

struct DisplayInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<DisplayEntry> displays;
  std::size_t current = 0;
  std::string current_name;
  double hint_x = 0;
  double hint_y = 0;
  friend bool operator==(const DisplayInfo&, const DisplayInfo&) = default;
};

struct Capabilities {
  bool flag_0 = false;                        // element 0
  std::string host_codec;                     // element 2
  bool flag_3 = false;                        // element 3
  bool flag_4 = false;                        // element 4
  bool flag_5 = false;                        // element 5
  bool flag_6 = false;                        // element 6
  std::uint8_t file_caps = 0;                 // element 7
  bool virtual_display = false;               // element 8
  std::optional<std::string> host_version;    // element 9
  bool flag_10 = false;                       // element 10
  // Elements 11 and 12 are not read: always false and empty.
  bool removal_supported = false;
  std::vector<std::uint32_t> slots;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

inline constexpr std::size_t MAX_VIRTUAL_DISPLAY_STATUS_BODY = 2048;
inline constexpr std::size_t MAX_VIRTUAL_DISPLAY_SLOTS = 16;
inline constexpr std::size_t MAX_VIRTUAL_DISPLAY_DETAIL = 512;

struct VirtualDisplayStatus {
  bool removal_supported = false;
  std::vector<std::uint32_t> slots;  // at most 16
  std::optional<std::string> detail;  // at most 512 bytes

  // VIRTUAL_DISPLAY_STATUS: a body of at most 2048 bytes holding exactly
  // [bool, [up to 16 unsigned integers below 2^32], nil or text of at most
  // 512 bytes].
  static std::optional<VirtualDisplayStatus> decode(ByteView body);
  friend bool operator==(const VirtualDisplayStatus&, const VirtualDisplayStatus&) = default;
};

// ---------------------------------------------------------------- parsers

// AUTH_RESPONSE: element 0 a bool; the text is element 1 with exactly two
// elements, element 2 with three or more.
std::optional<AuthResponse> parse_auth_response(ByteView body);
// SESSION_READY: at least two texts.
std::optional<SessionReady> parse_session_ready(ByteView body);
// SESSION_END: element 0 a text; retryable element 1 (bool, else false);
// reason element 2 when text.
std::optional<SessionEnd> parse_session_end_full(ByteView body);
// DISPLAY_INFO: width and height unsigned (low 32 bits), then the declared
// entries as far as they are present, the current index and two hints.
std::optional<DisplayInfo> parse_display_info(ByteView body);
// MSG_CAPABILITIES: any array; wrong or missing elements take defaults.
std::optional<Capabilities> parse_capabilities(ByteView body);
// MSG_PAIRING_INIT: three texts and the key (as_bytes); later elements ignored.
std::optional<tailnet_pair::PairingInit> parse_pairing_init(ByteView body);
// CURSOR_SYNC: at least two elements, both numbers (any integer or float
// form): (x, y). Later elements are ignored.
std::optional<std::pair<double, double>> parse_cursor_sync(ByteView body);

// Bytes of a bin, of a text (its UTF-8 bytes) or of an array of unsigned
// integers (the low 8 bits of each); anything else nothing.
std::optional<Bytes> as_bytes(const Value& value);

}  // namespace corvane_viewer_core::control
