/*
 * Holds the fixed catalogue of protocol messages: which numbers exist, what they are called,
 * whether they travel plain or sealed, and which party sends them to which. The lookups scan one
 * constant table from the top, so they need no setup and share no mutable state. A message is
 * identified by number and sealing together, since one number can have a plain and a sealed row
 * with different routes.
 */
#include "corvane_proto/message_type.h"

#include <algorithm>

namespace corvane_proto::msg_type {
namespace {

constexpr Party V = Party::Viewer;
constexpr Party H = Party::Host;
constexpr Party R = Party::Relay;
constexpr Sealing Plain = Sealing::Plain;
constexpr Sealing Sealed = Sealing::Sealed;

// A row gives the number, name, sealing, from/to pairs and how many pairs are filled in. The count
// has to change together with the pairs: UNPAIR_ACK lists three routes and ends in 3.
// MSG_CONGESTION has two rows because the relay sends it plain to the host while the viewer sends
// it sealed.
constexpr MessageTypeInfo kTable[] = {
    {AUTH_REQUEST, "AUTH_REQUEST", Plain, {{{V, R}, {V, H}}}, 2},
    {AUTH_RESPONSE, "AUTH_RESPONSE", Plain, {{{H, V}, {R, V}}}, 2},
    {MSG_DEVICE_LIST, "MSG_DEVICE_LIST", Plain, {{{V, R}, {R, V}}}, 2},
    {SESSION_REQUEST, "SESSION_REQUEST", Plain, {{{V, H}}}, 1},
    {SESSION_READY, "SESSION_READY", Plain, {{{H, V}, {R, H}}}, 2},
    {SESSION_END, "SESSION_END", Plain, {{{H, V}, {V, H}}}, 2},
    {HEARTBEAT, "HEARTBEAT", Plain, {{{H, R}}}, 1},
    {WOL_REQUEST, "WOL_REQUEST", Plain, {{{V, R}}}, 1},
    {AGENT_REGISTER, "AGENT_REGISTER", Plain, {{{H, R}}}, 1},
    {AGENT_STATUS, "AGENT_STATUS", Plain, {{{R, H}}}, 1},
    {MSG_AUDIO_CONFIG_RETRY, "MSG_AUDIO_CONFIG_RETRY", Plain, {{{R, H}}}, 1},
    {WOL_STATUS, "WOL_STATUS", Plain, {{{R, V}}}, 1},
    {MSG_WOL_FORWARD, "MSG_WOL_FORWARD", Plain, {{{R, H}}}, 1},
    {MSG_WAKE_INFO, "MSG_WAKE_INFO", Plain, {{{H, R}}}, 1},
    {MSG_AGENT_SLEEP, "MSG_AGENT_SLEEP", Plain, {{{H, R}}}, 1},
    {MSG_PAIRING_INIT, "MSG_PAIRING_INIT", Plain, {{{H, R}, {H, V}}}, 2},
    {PAIRING_CONFIRM, "PAIRING_CONFIRM", Plain, {{{V, H}}}, 1},
    {MSG_PAIRED_CLIENTS, "MSG_PAIRED_CLIENTS", Plain, {{{R, H}}}, 1},
    {UNPAIR, "UNPAIR", Plain, {{{H, R}}}, 1},
    {UNPAIR_NOTIFY, "UNPAIR_NOTIFY", Plain, {{{R, H}, {R, V}}}, 2},
    {PAIRED_CLIENT_UPLOAD, "PAIRED_CLIENT_UPLOAD", Plain, {{{H, R}}}, 1},
    {UNPAIR_ACK, "UNPAIR_ACK", Plain, {{{V, R}, {H, R}, {R, H}}}, 3},
    {HOST_INVENTORY, "HOST_INVENTORY", Plain, {{{H, R}}}, 1},
    {NOISE_HANDSHAKE, "NOISE_HANDSHAKE", Plain, {{{V, H}, {H, V}}}, 2},
    {VIDEO_FRAME, "VIDEO_FRAME", Sealed, {{{H, V}}}, 1},
    {AUDIO_FRAME, "AUDIO_FRAME", Sealed, {{{H, V}}}, 1},
    {AUDIO_MUTE, "AUDIO_MUTE", Sealed, {{{V, H}}}, 1},
    {KEY_INPUT, "KEY_INPUT", Sealed, {{{V, H}}}, 1},
    {MOUSE_INPUT, "MOUSE_INPUT", Sealed, {{{V, H}}}, 1},
    {CONTROL_STATE, "CONTROL_STATE", Sealed, {{{V, H}}}, 1},
    {REQUEST_SAS, "REQUEST_SAS", Sealed, {{{V, H}}}, 1},
    {CLIPBOARD, "CLIPBOARD", Sealed, {{{V, H}, {H, V}}}, 2},
    {BLOB_OFFER, "BLOB_OFFER", Sealed, {{{V, H}, {H, V}}}, 2},
    {BLOB_ACCEPT, "BLOB_ACCEPT", Sealed, {{{V, H}, {H, V}}}, 2},
    {BLOB_CHUNK, "BLOB_CHUNK", Sealed, {{{V, H}, {H, V}}}, 2},
    {BLOB_ACK, "BLOB_ACK", Sealed, {{{V, H}, {H, V}}}, 2},
    {BLOB_DONE, "BLOB_DONE", Sealed, {{{V, H}, {H, V}}}, 2},
    {BLOB_ABORT, "BLOB_ABORT", Sealed, {{{V, H}, {H, V}}}, 2},
    {FS_ROOTS_REQ, "FS_ROOTS_REQ", Sealed, {{{V, H}}}, 1},
    {FS_ROOTS_RESP, "FS_ROOTS_RESP", Sealed, {{{H, V}}}, 1},
    {FS_LIST_REQ, "FS_LIST_REQ", Sealed, {{{V, H}}}, 1},
    {FS_LIST_RESP, "FS_LIST_RESP", Sealed, {{{H, V}}}, 1},
    {FS_PULL_REQ, "FS_PULL_REQ", Sealed, {{{V, H}}}, 1},
    {FS_ERROR, "FS_ERROR", Sealed, {{{H, V}}}, 1},
    {MSG_FS_CREATE_REQ, "MSG_FS_CREATE_REQ", Sealed, {{{V, H}}}, 1},
    {FS_CREATE_RESP, "FS_CREATE_RESP", Sealed, {{{H, V}}}, 1},
    {DISPLAY_INFO, "DISPLAY_INFO", Plain, {{{H, V}}}, 1},
    {MSG_CAPABILITIES, "MSG_CAPABILITIES", Plain, {{{H, V}}}, 1},
    {MSG_CONGESTION, "MSG_CONGESTION", Plain, {{{R, H}}}, 1},
    {MSG_CONGESTION, "MSG_CONGESTION", Sealed, {{{V, H}}}, 1},
    {SELECT_DISPLAY, "SELECT_DISPLAY", Sealed, {{{V, H}}}, 1},
    {CLIENT_INFO, "CLIENT_INFO", Plain, {{{V, H}}}, 1},
    {CURSOR_SYNC, "CURSOR_SYNC", Plain, {{{H, V}}}, 1},
    {REQUEST_KEYFRAME, "REQUEST_KEYFRAME", Sealed, {{{V, H}}}, 1},
    {HOST_DESKTOP_STATE, "HOST_DESKTOP_STATE", Plain, {{{H, V}}}, 1},
    {ADD_VIRTUAL_DISPLAY, "ADD_VIRTUAL_DISPLAY", Sealed, {{{V, H}}}, 1},
    {HOST_CLASS, "HOST_CLASS", Plain, {{{H, V}}}, 1},
    {MSG_UPDATE_AVAILABLE, "MSG_UPDATE_AVAILABLE", Plain, {{{R, H}}}, 1},
    {MSG_EVIDENCE_REQUEST, "MSG_EVIDENCE_REQUEST", Plain, {{{R, H}, {R, V}}}, 2},
    {MSG_FS_DELETE_REQ, "MSG_FS_DELETE_REQ", Sealed, {{{V, H}}}, 1},
    {FS_DELETE_RESP, "FS_DELETE_RESP", Sealed, {{{H, V}}}, 1},
    {HOST_DIRECT_PATHS, "HOST_DIRECT_PATHS", Sealed, {{{H, V}}}, 1},
    {REMOVE_VIRTUAL_DISPLAY, "REMOVE_VIRTUAL_DISPLAY", Sealed, {{{V, H}}}, 1},
    {VIRTUAL_DISPLAY_STATUS, "VIRTUAL_DISPLAY_STATUS", Sealed, {{{H, V}}}, 1},
    {RELAY_PING, "RELAY_PING", Plain, {{{V, R}}}, 1},
    {RELAY_PONG, "RELAY_PONG", Plain, {{{R, V}}}, 1},
    {RECEIVER_REPORT, "RECEIVER_REPORT", Sealed, {{{V, H}}}, 1},
    {E2E_PING, "E2E_PING", Sealed, {{{V, H}, {H, V}}}, 2},
    {E2E_PONG, "E2E_PONG", Sealed, {{{H, V}, {V, H}}}, 2},
    {HOST_BUSY, "HOST_BUSY", Plain, {{{H, V}}}, 1},
};

// Rows must ascend by number, with plain before sealed, or the build stops. Doubling the number
// frees the low bit for the sealing: number 5 gives 10 plain and 11 sealed, both below the 12 of
// number 6.
static_assert(std::ranges::is_sorted(kTable, {}, [](const MessageTypeInfo& m) {
  return m.number * 2 + (m.sealing == Sealing::Sealed ? 1 : 0);
}));

}  // namespace

// Direction matters: a viewer-to-host route does not match host to viewer. For a number with two
// rows, the answer covers only the row this is called on.
bool MessageTypeInfo::sent(Party from_party, Party to_party) const noexcept {
  return std::ranges::any_of(routes(), [&](const Route& r) { return r.from == from_party && r.to == to_party; });
}

std::span<const MessageTypeInfo> all() noexcept { return kTable; }

// The pointer refers to the constant table, so it stays valid for the whole run and must not be
// freed. Null means this pairing is not listed, even if the number exists with the other sealing.
const MessageTypeInfo* find(std::uint8_t number, Sealing sealing) noexcept {
  for (const auto& m : kTable) {
    if (m.number == number && m.sealing == sealing) return &m;
  }
  return nullptr;
}

// The first row with the number wins, whatever its sealing, so rows that share a number should
// share a name, as the two MSG_CONGESTION rows do.
std::string_view name(std::uint8_t number) noexcept {
  for (const auto& m : kTable) {
    if (m.number == number) return m.name;
  }
  return "UNKNOWN";
}

// False does not mean that plain is allowed: MSG_CONGESTION fails because it also has a plain row,
// but an unlisted number fails too, for lack of a sealed one.
bool sealed_only(std::uint8_t number) noexcept {
  return find(number, Sealing::Sealed) != nullptr && find(number, Sealing::Plain) == nullptr;
}

bool known(std::uint8_t number) noexcept {
  return find(number, Sealing::Plain) != nullptr || find(number, Sealing::Sealed) != nullptr;
}

}  // namespace corvane_proto::msg_type
