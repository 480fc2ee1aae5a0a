// The one list of message types of the session and relay protocols: the
// number in byte 0 of every frame, its name, who sends it to whom and
// whether it travels plain (flags 0) or sealed (flags 0x0c).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace corvane_proto::msg_type {

// Relay and session set-up (plain).
inline constexpr std::uint8_t AUTH_REQUEST = 0x01;
inline constexpr std::uint8_t AUTH_RESPONSE = 0x02;
inline constexpr std::uint8_t MSG_DEVICE_LIST = 0x03;
inline constexpr std::uint8_t SESSION_REQUEST = 0x04;
inline constexpr std::uint8_t SESSION_READY = 0x05;
inline constexpr std::uint8_t SESSION_END = 0x06;
inline constexpr std::uint8_t HEARTBEAT = 0x07;
inline constexpr std::uint8_t WOL_REQUEST = 0x08;
inline constexpr std::uint8_t AGENT_REGISTER = 0x09;
inline constexpr std::uint8_t AGENT_STATUS = 0x0a;
inline constexpr std::uint8_t MSG_AUDIO_CONFIG_RETRY = 0x0b;
inline constexpr std::uint8_t WOL_STATUS = 0x0c;
inline constexpr std::uint8_t MSG_WOL_FORWARD = 0x0d;
inline constexpr std::uint8_t MSG_WAKE_INFO = 0x0e;
inline constexpr std::uint8_t MSG_AGENT_SLEEP = 0x0f;
inline constexpr std::uint8_t MSG_PAIRING_INIT = 0x10;
inline constexpr std::uint8_t PAIRING_CONFIRM = 0x11;
inline constexpr std::uint8_t MSG_PAIRED_CLIENTS = 0x12;
inline constexpr std::uint8_t UNPAIR = 0x13;
inline constexpr std::uint8_t UNPAIR_NOTIFY = 0x14;
inline constexpr std::uint8_t PAIRED_CLIENT_UPLOAD = 0x15;
inline constexpr std::uint8_t UNPAIR_ACK = 0x16;
inline constexpr std::uint8_t HOST_INVENTORY = 0x17;
// Handshake (plain).
inline constexpr std::uint8_t NOISE_HANDSHAKE = 0x20;
// Media (sealed).
inline constexpr std::uint8_t VIDEO_FRAME = 0x21;
inline constexpr std::uint8_t AUDIO_FRAME = 0x22;
inline constexpr std::uint8_t AUDIO_MUTE = 0x23;
// Input and control (sealed).
inline constexpr std::uint8_t KEY_INPUT = 0x30;
inline constexpr std::uint8_t MOUSE_INPUT = 0x31;
inline constexpr std::uint8_t CONTROL_STATE = 0x33;
inline constexpr std::uint8_t REQUEST_SAS = 0x34;
// Clipboard, blob and file system (sealed).
inline constexpr std::uint8_t CLIPBOARD = 0x40;
inline constexpr std::uint8_t BLOB_OFFER = 0x42;
inline constexpr std::uint8_t BLOB_ACCEPT = 0x43;
inline constexpr std::uint8_t BLOB_CHUNK = 0x44;
inline constexpr std::uint8_t BLOB_ACK = 0x45;
inline constexpr std::uint8_t BLOB_DONE = 0x46;
inline constexpr std::uint8_t BLOB_ABORT = 0x47;
inline constexpr std::uint8_t FS_ROOTS_REQ = 0x48;
inline constexpr std::uint8_t FS_ROOTS_RESP = 0x49;
inline constexpr std::uint8_t FS_LIST_REQ = 0x4a;
inline constexpr std::uint8_t FS_LIST_RESP = 0x4b;
inline constexpr std::uint8_t FS_PULL_REQ = 0x4c;
inline constexpr std::uint8_t FS_ERROR = 0x4d;
inline constexpr std::uint8_t MSG_FS_CREATE_REQ = 0x4e;
inline constexpr std::uint8_t FS_CREATE_RESP = 0x4f;
// Display, capabilities and host notices.
inline constexpr std::uint8_t DISPLAY_INFO = 0x50;
inline constexpr std::uint8_t MSG_CAPABILITIES = 0x51;
// Plain from the relay (no body or a u32), sealed and empty from the viewer.
inline constexpr std::uint8_t MSG_CONGESTION = 0x52;
inline constexpr std::uint8_t SELECT_DISPLAY = 0x53;
inline constexpr std::uint8_t CLIENT_INFO = 0x54;
inline constexpr std::uint8_t CURSOR_SYNC = 0x56;
inline constexpr std::uint8_t REQUEST_KEYFRAME = 0x57;
inline constexpr std::uint8_t HOST_DESKTOP_STATE = 0x58;
inline constexpr std::uint8_t ADD_VIRTUAL_DISPLAY = 0x59;
inline constexpr std::uint8_t HOST_CLASS = 0x5a;
inline constexpr std::uint8_t MSG_UPDATE_AVAILABLE = 0x5b;
inline constexpr std::uint8_t MSG_EVIDENCE_REQUEST = 0x5c;
inline constexpr std::uint8_t MSG_FS_DELETE_REQ = 0x5d;
inline constexpr std::uint8_t FS_DELETE_RESP = 0x5e;
inline constexpr std::uint8_t HOST_DIRECT_PATHS = 0x5f;
// Virtual displays (sealed).
inline constexpr std::uint8_t REMOVE_VIRTUAL_DISPLAY = 0x66;
inline constexpr std::uint8_t VIRTUAL_DISPLAY_STATUS = 0x67;
// Round-trip probes, receiver report, busy note.
inline constexpr std::uint8_t RELAY_PING = 0x70;
inline constexpr std::uint8_t RELAY_PONG = 0x71;
inline constexpr std::uint8_t RECEIVER_REPORT = 0x72;
inline constexpr std::uint8_t E2E_PING = 0x75;
inline constexpr std::uint8_t E2E_PONG = 0x76;
inline constexpr std::uint8_t HOST_BUSY = 0x77;

enum class Party : std::uint8_t { Viewer, Host, Relay };
enum class Sealing : std::uint8_t { Plain, Sealed };

struct Route {
  Party from;
  Party to;
};

// One way a type travels. MSG_CONGESTION has two entries, one per sealing.
struct MessageTypeInfo {
  std::uint8_t number;
  std::string_view name;
  Sealing sealing;
  std::array<Route, 3> route_storage;
  std::uint8_t route_count;

  std::span<const Route> routes() const noexcept { return {route_storage.data(), route_count}; }
  bool sent(Party from, Party to) const noexcept;
};

// Every entry, ordered by number (plain before sealed for a shared number).
std::span<const MessageTypeInfo> all() noexcept;

// The entry for a number and sealing, or nullptr.
const MessageTypeInfo* find(std::uint8_t number, Sealing sealing) noexcept;

// The type's name ("MSG_CONGESTION"), or "UNKNOWN" for a number not listed.
std::string_view name(std::uint8_t number) noexcept;

// True for a type that has a sealed entry and no plain one: such a frame
// without the encrypted flag is refused.
bool sealed_only(std::uint8_t number) noexcept;

// True for a listed number, plain or sealed.
bool known(std::uint8_t number) noexcept;

}  // namespace corvane_proto::msg_type
