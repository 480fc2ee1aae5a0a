// The viewer's relay control dials and what they leave behind: a short
// conversation with the relay outside any session (authenticate, ask for
// the device list with its presence facts, optionally ask the relay to wake
// a host, acknowledge the relay's notices that a host removed its pairing),
// the gate that keeps control dials away from a viewer session, and the
// in-memory presence store with the admission back-off after the relay
// refused this device.
//
// DialMachine is the dial's protocol state machine: it takes inputs and
// gives steps, with no I/O. run_control_dial drives it over a relay client
// within one overall deadline, holding the process's control-dial slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/rosters.h"
#include "corvane_core/variant_access.h"
#include "corvane_proto/codec.h"
#include "corvane_viewer_core/device_list.h"

namespace corvane_desktop::relay_control {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::relay_control";

using corvane_proto::Bytes;
using corvane_proto::ByteView;
using corvane_viewer_core::device_list::DevInfo;
using corvane_viewer_core::device_list::WolStatus;

// ---------------------------------------------------------------- the dial

struct DialInput : corvane_core::VariantAccess<DialInput> {
  // The relay connection is open.
  struct Connected {};
  // One relay message: its type byte and its body (borrowed for the call).
  struct Message {
    std::uint8_t type = 0;
    ByteView body;
  };
  // The connection closed, with the cause's text.
  struct Closed {
    std::string cause;
  };
  std::variant<Connected, Message, Closed> value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  DialInput(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
};

struct DialStep : corvane_core::VariantAccess<DialStep> {
  // A complete frame to write to the relay.
  struct Send {
    Bytes frame;
    friend bool operator==(const Send&, const Send&) = default;
  };
  // The dial has everything it asked for.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  struct Fail {
    std::string reason;
    friend bool operator==(const Fail&, const Fail&) = default;
  };
  std::variant<Send, Done, Fail> value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  DialStep(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)
  friend bool operator==(const DialStep&, const DialStep&) = default;
};

enum class DialState : std::uint8_t { AwaitConnect, AwaitAuth, AwaitDeviceList, AwaitWolStatus, Finished };

// Failure texts of a dial.
inline constexpr std::string_view DIAL_IN_FLIGHT = "a control dial is already in flight";
inline constexpr std::string_view DIAL_GATED_PREFIX = "control dial gated after slot acquire: ";
inline constexpr std::string_view DIAL_TIMED_OUT = "relay control dial timed out";
inline constexpr std::string_view DIAL_TRANSPORT_ENDED = "relay transport ended unexpectedly";
inline constexpr std::string_view MALFORMED_AUTH = "malformed AUTH_RESPONSE";
inline constexpr std::string_view AUTH_REFUSED_PREFIX = "relay refused auth: ";
inline constexpr std::string_view NO_REASON_GIVEN = "no reason given";
inline constexpr std::string_view MALFORMED_DEVICE_LIST = "malformed MSG_DEVICE_LIST reply";
inline constexpr std::string_view CLOSED_MID_DIAL_PREFIX = "relay closed mid-dial: ";

class DialMachine {
 public:
  DialMachine(std::string device_id, std::string client_label, std::optional<std::string> wake_target);

  // One input: the step it gives, or nothing. Never blocks, no I/O.
  std::optional<DialStep> on_input(const DialInput& input);

  DialState state() const noexcept { return state_; }
  const std::vector<DevInfo>& devices() const noexcept { return devices_; }
  const std::vector<std::string>& unpaired() const noexcept { return unpaired_; }
  const std::optional<std::string>& wake_target() const noexcept { return wake_target_; }
  const std::optional<WolStatus>& wol_status() const noexcept { return wol_status_; }

  std::vector<DevInfo> take_devices() { return std::move(devices_); }
  std::vector<std::string> take_unpaired() { return std::move(unpaired_); }
  std::optional<WolStatus> take_wol_status() { return std::move(wol_status_); }

 private:
  DialStep finish(DialStep step) {
    state_ = DialState::Finished;
    return step;
  }

  std::string device_id_;
  std::string client_label_;
  std::vector<DevInfo> devices_;
  std::vector<std::string> unpaired_;
  std::optional<std::string> wake_target_;
  std::optional<WolStatus> wol_status_;
  DialState state_ = DialState::AwaitConnect;
};

struct DialResult {
  std::vector<DevInfo> devices;
  std::vector<std::string> unpaired;
  std::optional<WolStatus> wol_status;
};

inline constexpr std::chrono::seconds DIAL_DEADLINE{10};

struct DialOptions {
  // From the moment the relay client is opened; covers everything after.
  std::chrono::milliseconds deadline = DIAL_DEADLINE;
};

// Runs one dial on the calling coroutine's executor: claims the control-dial
// slot (waiting for it, or failing at once when it is taken), asks the gate
// again, opens a relay client to `relay_url`, drives the machine until it is
// done, fails or the deadline passes, closes the client, and on success
// marks every host that unpaired us as "unpaired" in the roster (a failed
// write is logged). The slot is held until then. Gives the result or the
// failure text. The deadline is measured on `clock`.
boost::asio::awaitable<std::expected<DialResult, std::string>> run_control_dial(
    std::string relay_url, std::string viewer_device_id, std::string client_label,
    std::optional<std::string> wake_target, bool wait_for_slot, DialOptions options = {},
    corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());

// Why no control dial may run now, or nothing: a viewer session that is
// being set up ("a session attempt is in flight") or runs over the relay
// ("a relay session is active").
std::optional<std::string> relay_dial_block_reason();

// ---------------------------------------------------------------- presence

struct PresenceEntry {
  std::vector<corvane_proto::readiness::ReadinessCheck> readiness;
  std::optional<std::string> power_state;
  std::optional<std::string> platform;
  std::optional<std::string> host_version;
  std::optional<corvane_proto::HostInventory> inventory;
  bool online = false;
  std::optional<bool> wakeable;
  friend bool operator==(const PresenceEntry&, const PresenceEntry&) = default;

  static PresenceEntry from(const DevInfo& device);
};

struct PresenceSnapshot {
  std::map<std::string, PresenceEntry> entries;
  std::uint64_t taken_at_unix = 0;
};

struct AdmissionBackoff {
  std::string key;
  std::uint64_t retry_at_unix = 0;
  std::uint32_t refusals = 0;
  friend bool operator==(const AdmissionBackoff&, const AdmissionBackoff&) = default;
};

inline constexpr std::uint64_t PRESENCE_FRESH_SECS = 120;
inline constexpr std::uint64_t RECENTLY_UP_SECS = 180;
inline constexpr std::string_view NO_PAIRED_HOSTS = "no paired hosts \u2014 nothing to report presence for";
inline constexpr std::string_view NOT_RECOGNISED_PREFIX =
    "the relay does not recognise this device as a paired controller \u2014 retrying in ";
inline constexpr std::string_view DEVICE_NOT_PAIRED = "Device not paired";

// The back-off after `refusals` refusals in a row: 60 s doubled per refusal
// after the first, at most 3600 s.
std::uint64_t admission_delay_secs(std::uint32_t refusals) noexcept;

// The `user_id`s of the "active" records, sorted byte-wise, joined with ",".
std::string active_host_fingerprint(const std::vector<corvane_core::storage::PairedClient>& roster);

// The presence snapshot, the online-since and wake-request times and the
// admission back-off: four values, each behind its own mutex, read on the
// store's clock (Unix seconds). The process has one (`store()`); tests make
// their own with a clock of theirs.
class PresenceStore {
 public:
  using Clock = std::function<std::uint64_t()>;
  explicit PresenceStore(Clock now);

  // Replaces the snapshot with `devices` (a later entry of one id wins) and
  // renews the online-since times (Algorithms of the store).
  void store_presence_snapshot(const std::vector<DevInfo>& devices);
  // The device's entry while the snapshot is at most 120 s old.
  std::optional<PresenceEntry> presence_for(std::string_view device_id) const;
  // The device's platform, whatever the snapshot's age.
  std::optional<std::string> platform_for(std::string_view device_id) const;
  std::optional<std::uint64_t> presence_at_unix() const;
  // Online since, or a wake requested, at most 180 s ago.
  bool host_recently_up(std::string_view device_id) const;
  void note_wake_requested(std::string_view device_id);
  std::optional<std::string> presence_dial_skip_reason(std::string_view fingerprint) const;
  // `failure` none: the dial succeeded.
  void note_presence_dial_outcome(std::string_view fingerprint, std::optional<std::string_view> failure);

  AdmissionBackoff admission() const;
  std::optional<std::uint64_t> online_since(std::string_view device_id) const;
  // Everything back to the start (tests).
  void reset();

 private:
  Clock now_;
  mutable std::mutex presence_mu_;
  std::optional<PresenceSnapshot> presence_;
  mutable std::mutex online_since_mu_;
  std::optional<std::map<std::string, std::uint64_t>> online_since_;
  mutable std::mutex wake_requested_mu_;
  std::optional<std::map<std::string, std::uint64_t>> wake_requested_;
  mutable std::mutex admission_mu_;
  AdmissionBackoff admission_;
};

// The process's store, on the system clock (unix_now_secs).
PresenceStore& store();

// The same operations on the process's store.
void store_presence_snapshot(const std::vector<DevInfo>& devices);
std::optional<PresenceEntry> presence_for(std::string_view device_id);
std::optional<std::string> platform_for(std::string_view device_id);
std::optional<std::uint64_t> presence_at_unix();
bool host_recently_up(std::string_view device_id);
void note_wake_requested(std::string_view device_id);
std::optional<std::string> presence_dial_skip_reason(std::string_view fingerprint);
void note_presence_dial_outcome(std::string_view fingerprint, std::optional<std::string_view> failure);

}  // namespace corvane_desktop::relay_control
