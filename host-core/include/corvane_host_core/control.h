// Bodies of the plain control messages the host writes (for a viewer or the
// relay) and readers of the plain bodies it takes in.
//
// Builders return a complete frame (flags 0, counter 0) whose body is one
// MessagePack array. Readers take the body (the frame without its 8-byte
// header), decode one value from its start with the body codec's depth
// budget, require an array, take elements by position and answer nothing
// when a required element is missing or of the wrong kind; an optional
// element that is missing or of the wrong kind takes its default. Bytes after
// the value are ignored, except by parse_remove_virtual_display.
//
// No I/O. The only state is the three process-wide values at the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_proto/codec.h"
#include "corvane_proto/control.h"
#include "corvane_proto/readiness.h"

namespace corvane_host_core::control {

using corvane_proto::ByteView;
using corvane_proto::Bytes;
using corvane_proto::Value;

// ---------------------------------------------------------------- helpers

// The frame around a body, the Noise handshake message and the unpair
// notice are the same for both roles (corvane_proto/control.h).
using corvane_proto::control::build_noise_handshake;
using corvane_proto::control::parse_unpair_notify_full;
using corvane_proto::control::UnpairNotify;
using corvane_proto::control::wire;

// A str holding valid UTF-8; anything else (invalid UTF-8 included) absent.
std::optional<std::string> s(const Value& value);

// Bytes from a bin, from a str (its UTF-8 bytes), or from an array of
// non-negative integers (each gives its low 8 bits: 300 becomes 44). Any
// other value, or an array holding anything else, gives nothing.
std::optional<Bytes> as_bytes(const Value& value);

// ---------------------------------------------------------------- builders

// AUTH_REQUEST answer: [ok, text or nil].
Bytes build_auth_response(bool ok, std::optional<std::string_view> text);
// SESSION_READY: [session id, the target echoed from SESSION_REQUEST].
Bytes build_session_ready(std::string_view session_id, std::string_view target);
// SESSION_END: [session id], or [session id, true] when `retryable`.
Bytes build_session_end(std::string_view session_id, bool retryable);

struct DisplayEntry {
  std::string name;
  bool main = false;
};

// DISPLAY_INFO for one display named `name`, main, selected index 0.
Bytes build_display_info(std::uint32_t width, std::uint32_t height, std::string_view name, double hint_x,
                         double hint_y);
// DISPLAY_INFO: [width, height, n, name 0, main 0, ..., selected, hint_x, hint_y]
// with selected = min(n - 1, `selected`). An empty list is read as one
// display with the empty name, main.
Bytes build_display_info_multi(std::uint32_t width, std::uint32_t height, std::span<const DisplayEntry> displays,
                               std::uint64_t selected, double hint_x, double hint_y);

// The first seven CAPABILITIES elements: [first, false, codec, true, false,
// true, last]. The codec text is borrowed by the returned values.
std::vector<Value> caps_fields(bool first, std::string_view codec, bool last);
// MSG_CAPABILITIES, 13 elements: caps_fields, then feature bits, the
// virtual-display flag, the host version, true, false, [].
Bytes build_capabilities_with_virtual_removal(bool first, std::string_view codec, bool last,
                                              std::uint8_t feature_bits, bool virtual_displays,
                                              std::string_view host_version);

// MSG_PAIRING_INIT, relay form: [device id, host name, platform, key (bin), code].
Bytes build_pairing_init_relay(std::string_view device_id, std::string_view host_name, std::string_view platform,
                               ByteView public_key, std::string_view code);
// MSG_PAIRING_INIT, reply form: [device id, host name, platform, key (bin)].
Bytes build_pairing_init_reply(std::string_view device_id, std::string_view host_name, std::string_view platform,
                               ByteView public_key);

// AGENT_REGISTER: four texts, then the token and the paired client ids only
// when a non-empty token is given.
Bytes build_agent_register(std::string_view device_id, std::string_view host_name, std::string_view platform,
                           std::string_view host_version, std::optional<std::string_view> token,
                           std::span<const std::string> paired_ids);

// WAKE_INFO: [mac, broadcast, site id, wake capable, 1, readiness checks
// (at most 64)].
Bytes build_wake_info(std::string_view mac, std::string_view broadcast, std::string_view site_id, bool wake_capable,
                      std::span<const corvane_proto::readiness::ReadinessCheck> checks);

Bytes build_unpair(std::string_view client_id);    // UNPAIR: [client id]
Bytes build_unpair_ack(std::string_view peer_id);  // UNPAIR_ACK: [peer id]
Bytes build_agent_sleep();                         // MSG_AGENT_SLEEP: []
// PAIRED_CLIENT_UPLOAD: [host device id, client id, client key (bin), client name].
Bytes build_paired_client_upload(std::string_view host_device_id, std::string_view client_id,
                                 ByteView client_public_key, std::string_view client_name);

// ---------------------------------------------------------------- readers

// AUTH_REQUEST: the client device id (element 0). Element 1 is not read.
std::optional<std::string> parse_auth_request(ByteView body);
// UNPAIR_ACK from the relay: the device id in element 0.
std::optional<std::string> parse_unpair_ack(ByteView body);

struct SessionRequest {
  std::string target;
  bool view_only = false;
  friend bool operator==(const SessionRequest&, const SessionRequest&) = default;
};
std::optional<SessionRequest> parse_session_request(ByteView body);

struct NoiseHandshake {
  std::string session_id;
  Bytes message;
  friend bool operator==(const NoiseHandshake&, const NoiseHandshake&) = default;
};
std::optional<NoiseHandshake> parse_noise_handshake(ByteView body);

// Link classes of CLIENT_INFO element 9.
inline constexpr std::uint8_t LINK_WIFI = 0;
inline constexpr std::uint8_t LINK_CELLULAR = 1;
inline constexpr std::uint8_t LINK_WIRED = 2;
inline constexpr std::uint8_t LINK_OTHER = 3;

// CLIENT_INFO as the host reads it (by element index).
struct ClientInfo {
  std::string session_id;                       // 0, required
  bool view_only = false;                       // 1
  std::vector<std::string> codecs;              // 2, texts only
  bool flag_3 = false;                          // 3, read and not used
  std::optional<bool> accepts_fragments;        // 4, unstated when absent
  bool media_timestamps = false;                // 5
  bool accepts_clipboard = false;               // 6, clipboard text with the sensitive marker
  std::optional<std::string> platform;          // 7
  bool local_cursor = false;                    // 8
  std::uint8_t link = LINK_OTHER;               // 9, "wifi" 0, "cellular" 1, "wired" 2, else 3
  std::uint8_t caps_byte = 0;                   // 11, 0..255 else 0
  bool wants_direct_paths = false;              // 12
  bool wants_virtual_display_status = false;    // 13
  friend bool operator==(const ClientInfo&, const ClientInfo&) = default;
};
std::optional<ClientInfo> parse_client_info(ByteView body);

// SELECT_DISPLAY: the display index.
std::optional<std::uint64_t> parse_select_display(ByteView body);

struct VirtualDisplayRequest {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh_hz = 60;
  friend bool operator==(const VirtualDisplayRequest&, const VirtualDisplayRequest&) = default;
};
// ADD_VIRTUAL_DISPLAY: width and height required, refresh rate 60 unless a
// non-negative integer is given; any of them above 2^32 - 1 gives nothing.
std::optional<VirtualDisplayRequest> parse_add_virtual_display(ByteView body);
// REMOVE_VIRTUAL_DISPLAY: exactly one value and no trailing byte, an array
// of exactly one unsigned integer below 2^32.
std::optional<std::uint32_t> parse_remove_virtual_display(ByteView body);

struct WolForward {
  std::string target;
  std::string mac;
  friend bool operator==(const WolForward&, const WolForward&) = default;
};
std::optional<WolForward> parse_wol_forward(ByteView body);

struct AgentStatus {
  bool ok = false;
  std::optional<std::string> error;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};
std::optional<AgentStatus> parse_agent_status(ByteView body);

// The relay's SESSION_READY for a relayed session.
struct AgentSessionReady {
  std::string session_id;
  std::string client_id;
  std::optional<std::string> extra;
  friend bool operator==(const AgentSessionReady&, const AgentSessionReady&) = default;
};
std::optional<AgentSessionReady> parse_agent_session_ready(ByteView body);

// ---------------------------------------------------------------- process-wide values

// The host version CAPABILITIES advertises: the first call stores it, later
// calls are ignored. Until then the empty text.
void set_advertised_host_version(std::string_view version);
std::string advertised_host_version();

// Whether this host can add virtual displays; nothing sets it on this
// platform, so it stays false.
inline std::atomic<bool> VIRTUAL_DISPLAY_CAPABILITY{false};

// Slot numbers of the virtual displays the viewer added.
struct ViewerAddedSlots {
  std::mutex mu;
  std::vector<std::uint32_t> slots;
};
inline ViewerAddedSlots VIEWER_ADDED_SLOTS;

// A copy of VIEWER_ADDED_SLOTS taken under its lock.
std::vector<std::uint32_t> viewer_added_slots();

}  // namespace corvane_host_core::control
