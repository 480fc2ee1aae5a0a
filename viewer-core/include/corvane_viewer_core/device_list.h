// The relay's device directory and wake requests routed through the relay,
// as the viewer's relay control dial speaks them, and the body reader every
// viewer control parser starts with.
//
// Every reply body is a positional MessagePack array. A malformed reply
// gives nothing; within a good device list, an entry that breaks the rules
// is skipped on its own so that one broken device never hides the others.
// No I/O, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_proto/codec.h"
#include "corvane_proto/control.h"
#include "corvane_proto/host_info.h"
#include "corvane_proto/readiness.h"

namespace corvane_viewer_core::device_list {

using corvane_proto::ByteView;
using corvane_proto::Bytes;
using corvane_proto::Value;

// One device of the relay's list.
struct DevInfo {
  std::string device_id;                  // 0
  std::string name;                       // 1
  std::string platform;                   // 2 (may be empty)
  bool online = false;                    // 3
  std::uint64_t extra_4 = 0;              // 4, carried, not used
  std::uint32_t extra_5 = 0;              // 5, low 32 bits, carried
  std::uint32_t extra_6 = 0;              // 6, low 32 bits, carried
  std::optional<bool> wakeable;           // 7
  std::optional<std::string> power_state; // 8, absent when empty
  std::optional<std::vector<corvane_proto::readiness::ReadinessCheck>> readiness;  // 9
  std::optional<std::string> host_version;                                          // 10, absent when empty
  std::optional<corvane_proto::HostInventory> inventory;                            // 11
  friend bool operator==(const DevInfo&, const DevInfo&) = default;
};

enum class WolStatusKind : std::uint8_t {
  Proxied = 0,
  AlreadyOnline = 1,
  NotWakeable = 2,
  NoProxy = 3,
  RateLimited = 4,
  Unknown = 255,
};

// The relay's answer to a wake request.
struct WolStatus {
  std::string target;
  WolStatusKind status = WolStatusKind::Unknown;
  std::uint8_t code = 0;  // the low 8 bits of element 1, kept for Unknown
  std::uint32_t proxies = 0;
  std::string detail;

  // "proxied", "already_online", "not_wakeable", "no_proxy",
  // "rate_limited", "unknown".
  std::string_view status_word() const noexcept;
  friend bool operator==(const WolStatus&, const WolStatus&) = default;
};

// MSG_DEVICE_LIST with an empty array as body (9 bytes).
Bytes build_device_list_request();
// WOL_REQUEST: [target device id].
Bytes build_wol_request(std::string_view target_device_id);

// Nothing unless the body is an array whose element 0 is an array.
std::optional<std::vector<DevInfo>> parse_device_list(ByteView body);
// WOL_STATUS: element 0 text, elements 1 and 2 unsigned; element 3 optional.
std::optional<WolStatus> parse_wol_status(ByteView body);
// An 11-element host inventory array; nothing for anything else and for an
// inventory with every text empty and the count 0.
std::optional<corvane_proto::HostInventory> decode_inventory(const Value& value);

// The elements of a body that is one MessagePack array (bytes after it are
// ignored), read with the body codec's depth budget; the values borrow from
// `body`.
std::optional<std::vector<Value>> parse_array(ByteView body);
std::optional<std::vector<Value>> parse_array(Bytes&& body) = delete;
// The text of a str holding valid UTF-8.
std::optional<std::string> s(const Value& value);
// `value` as the body of a plain frame of `msg_type` (corvane_proto/control.h).
using corvane_proto::control::wire;

}  // namespace corvane_viewer_core::device_list
