// The host runtime: what makes this machine a host, from the start command
// to teardown, and the process-wide knowledge around it.
//
// One header for the whole module; its sources are split by concern:
//   host_version.cpp   the build's version text and the relay URL in force
//   ui_cmd.cpp         the command channel the desktop steers the loop with
//   host_status.cpp    the status record the user interface polls
//   media_ctl.cpp      the control record shared with the media threads
//   bringup.cpp        start_with_config: everything brought up in order
//   event_loop.cpp     the select loop and its input branches
//   executor.cpp       carrying out the engine's actions (route, post/apply)
//   loop_commands.cpp  what the loop does with each UiCmd
//   periodic.cpp       the interval timers' duties
//   teardown.cpp       leaving the loop and releasing everything
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/variant_access.h"

namespace corvane_host_runtime::host_runtime {

inline constexpr std::string_view LOG_TARGET = "corvane_host_runtime::host_runtime";

// ---------------------------------------------------------------- version and relay URL

// The build this process runs: the dotted application version and an
// optional build tag (the desktop passes its source revision).
struct HostBuild {
  std::string version;
  std::optional<std::string> tag;
  friend bool operator==(const HostBuild&, const HostBuild&) = default;
};

// The version alone when the tag is absent, empty or exactly "unknown";
// otherwise version "+" tag.
std::string format_host_version(std::string_view version, const std::optional<std::string>& tag);

// A cell that keeps the first build it is given.
class HostBuildCell {
 public:
  // Keeps `build` when the cell is empty; true when it was kept.
  bool set_once(HostBuild build);
  std::optional<HostBuild> get() const;
  // "0.1.0" while empty, else format_host_version of the kept build.
  std::string version() const;

 private:
  mutable std::mutex mu_;
  std::optional<HostBuild> build_;
};

// The build of this process, kept by the first set_host_build.
inline HostBuildCell HOST_BUILD;

// Hands format_host_version of the build to the engine's capability
// messages (every call), then keeps it in HOST_BUILD when that is still
// empty (a later build is discarded).
void set_host_build(HostBuild build);

// HOST_BUILD.version().
std::string host_version();

namespace dotted_version_ordering {
// The numbers of a dotted version: the text before its first "+", trimmed,
// split at "."; each piece an unsigned 64-bit decimal (one leading "+"
// allowed). Nothing when the text is empty or any piece fails.
std::optional<std::vector<std::uint64_t>> parts(std::string_view text);
}  // namespace dotted_version_ordering

// The relay this build connects to when no override is stored.
inline constexpr std::string_view DEFAULT_RELAY_URL = "wss://relay.corvane.app/ws";
static_assert(DEFAULT_RELAY_URL.size() == 26);

// The override trimmed when that leaves text, else the default.
std::string resolve_relay_url(const std::optional<std::string>& override_url);

// resolve_relay_url of the stored "relay-url" setting, read afresh.
std::string effective_relay_url();

// ---------------------------------------------------------------- commands to the running host

// What the desktop asks of a running host. The loop carries each out in the
// order sent; the three with a reply answer on their one-shot channel (a
// command dropped unsent closes it).
struct UiCmd : corvane_core::VariantAccess<UiCmd> {
  struct RearmPairing {};
  struct Unpair {
    std::string client_device_id;
  };
  struct UnpairAll {
    corvane_core::channel::OneshotSender<std::size_t> reply;  // the clients removed
  };
  struct StopHost {};
  struct StartHost {};
  struct SetClipboardAutoSync {
    bool enabled = false;
  };
  struct SetAllowFileTransfer {
    bool enabled = false;
  };
  struct SetAllowControllerDelete {
    bool enabled = false;
  };
  struct RearmTailnetDoor {
    bool enabled = false;
  };
  struct SendClipboardNow {};
  struct RequestDesktopTakeover {};
  struct ToggleVirtualDisplay {};
  struct Teardown {
    corvane_core::channel::OneshotSender<std::monostate> done;  // answered once torn down
  };
  struct DecidePendingPairing {
    bool approve = false;
    corvane_core::channel::OneshotSender<std::expected<void, std::string>> reply;
  };
  struct RefreshWakeInfo {};

  std::variant<RearmPairing, Unpair, UnpairAll, StopHost, StartHost, SetClipboardAutoSync, SetAllowFileTransfer,
               SetAllowControllerDelete, RearmTailnetDoor, SendClipboardNow, RequestDesktopTakeover,
               ToggleVirtualDisplay, Teardown, DecidePendingPairing, RefreshWakeInfo>
      value;

  template <corvane_core::AlternativeOf<decltype(value)> T>
  UiCmd(T v) : value(std::move(v)) {}  // NOLINT(google-explicit-constructor)

  // The variant's name ("StopHost", ...), for logs and test output.
  std::string_view name() const noexcept;
};

using UiCmdSender = corvane_core::channel::Sender<UiCmd>;
using UiCmdReceiver = corvane_core::channel::Receiver<UiCmd>;

// The slot holding the sending end of the command channel while a runtime
// runs. Empty: no runtime of this process listens. Filled with a receiver
// gone: the runtime stopped without emptying it. The lock is held only to
// fill, take or push.
struct UiCmdSlot {
  std::mutex mu;
  std::optional<UiCmdSender> tx;

  // Puts `sender` in, releasing any earlier one.
  void fill(UiCmdSender sender);
  // Takes the sender out; the slot is empty afterwards.
  std::optional<UiCmdSender> take();
  bool filled();

  enum class Push : std::uint8_t { Sent, Empty, Gone };
  // Pushes `cmd` (never waits). Empty and Gone drop it.
  Push push(UiCmd cmd);
};

inline UiCmdSlot UI_CMD_TX;

// ---------------------------------------------------------------- process-wide latches

// A host runtime was started and has not ended (start_host answers
// "already-started" while set).
inline std::atomic<bool> HOST_STARTED{false};
// The next bring-up arms a pairing round.
inline std::atomic<bool> PAIR_ON_START{false};
// Incoming sessions are accepted (paused hosts read only relay control).
inline std::atomic<bool> HOST_ACCEPTING{false};
// The host's clipboard auto-sync setting as the running host applies it.
inline std::atomic<bool> CLIPBOARD_AUTO_SYNC{false};

}  // namespace corvane_host_runtime::host_runtime
