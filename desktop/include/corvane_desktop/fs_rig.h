// The scripted transfer rig: armed only by CORVANE_TEST_AUTOCONNECT (a
// paired host's device id) and CORVANE_TEST_FS_SCRIPT (a JSON script of
// pushes and pulls). At start-up it connects the viewer to that host,
// waits until the session can transfer files, runs every operation through
// the transfer window's own commands (fs_send, fs_receive, fs_events) and
// logs one machine-readable line per operation. Its output is the log.
//
// The script: {"ops": [...], "ready_timeout_s": n|null, "op_timeout_s": n|null}
// with ops {"op":"push","local":L,"remote_dir":L} and
// {"op":"pull","remote":L,"local_dir":L}; a locator L is "<root id>:<rel path>".
// Unknown and repeated keys are refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_files.h"

namespace corvane_desktop::fs_rig {

// Every line of the rig is written under the viewer's target.
inline constexpr std::string_view LOG_TARGET = "corvane_viewer";

inline constexpr std::string_view AUTOCONNECT_VARIABLE = "CORVANE_TEST_AUTOCONNECT";
inline constexpr std::string_view SCRIPT_VARIABLE = "CORVANE_TEST_FS_SCRIPT";

inline constexpr std::chrono::seconds DEFAULT_READY_TIMEOUT{90};
inline constexpr std::chrono::seconds DEFAULT_OP_TIMEOUT{1200};
inline constexpr std::chrono::milliseconds READY_POLL{100};
inline constexpr std::chrono::milliseconds OP_POLL{50};
inline constexpr std::chrono::milliseconds SETTLE{1500};

// The script path, trimmed, when both values are present and not blank.
std::optional<std::string> rig_fs_script_armed(std::optional<std::string_view> autoconnect,
                                               std::optional<std::string_view> script);

// One operation after its locators were checked.
struct PlannedOp {
  std::string file_root, file_rel;  // the file to move (rel never empty)
  std::string dir_root, dir_rel;    // where it goes (rel may be empty)
  std::string name;                 // the file rel's last segment
  bool pull = false;
  friend bool operator==(const PlannedOp&, const PlannedOp&) = default;
};

struct Script {
  std::vector<PlannedOp> ops;
  std::chrono::seconds ready_timeout = DEFAULT_READY_TIMEOUT;
  std::chrono::seconds op_timeout = DEFAULT_OP_TIMEOUT;
};

// "script json: ...", "script has no ops", "op <i>: <locator message>" or
// "op <i>: the file locator names a root, not a file".
std::expected<Script, std::string> parse_script(std::string_view text);

// (root id, rel path) of "<root>:<rel>": both trimmed, the rel path without
// trailing "/"; the messages quote the whole locator.
std::expected<std::pair<std::string, std::string>, std::string> split_locator(std::string_view locator);

// "[CV-RIG-FS] op=... file=... bytes=... elapsed_ms=... mbps=... mbit_s=...
// xfer_ms=... transport=... result=...".
std::string format_op_line(const PlannedOp& op, std::uint64_t bytes, std::uint64_t elapsed_ms,
                           std::optional<std::uint64_t> xfer_ms, std::string_view transport, std::string_view result);

// A capability byte as "0x" and two lower-case hex digits.
std::string caps_hex(std::uint8_t caps);

// The live viewer status's transport label, "none" without one.
std::string live_transport();
// The viewer status says streaming.
bool streaming();

// How one transfer event bears on the running operation.
struct Undecided {
  friend bool operator==(const Undecided&, const Undecided&) = default;
};
struct TransferStarted {
  friend bool operator==(const TransferStarted&, const TransferStarted&) = default;
};
struct Succeeded {
  std::uint64_t bytes = 0;
  friend bool operator==(const Succeeded&, const Succeeded&) = default;
};
struct Failed {
  std::string message;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using Outcome = std::variant<Undecided, TransferStarted, Succeeded, Failed>;

Outcome classify(const viewer_files::FsUiEvent& event, bool pull);

// The viewer connect command (start_viewer_session with a host id and no
// endpoint): the session's status text or the error text.
using Connect = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(std::string host_id)>;

// The autoconnect task: connects to `host_id` and, with a script path, runs
// the script on the same task.
boost::asio::awaitable<void> run(std::shared_ptr<app::App> app, std::string host_id,
                                 std::optional<std::string> script_path, Connect connect);
// The runner alone (what follows a successful connect).
boost::asio::awaitable<void> run_script(std::string script_path);

// The set-up's step: with a non-blank autoconnect value spawns run on the
// shared runtime (kept for the process's life) and answers true; otherwise
// spawns nothing.
bool spawn_if_armed(std::shared_ptr<app::App> app, std::optional<std::string_view> autoconnect,
                    std::optional<std::string_view> script, Connect connect);

// The viewer connect command through `app` (start_viewer_session, no endpoint).
Connect viewer_session_connect(std::shared_ptr<app::App> app);
// spawn_if_armed with the two variables and viewer_session_connect: the
// application set-up's one call.
bool spawn_from_environment(std::shared_ptr<app::App> app);

}  // namespace corvane_desktop::fs_rig
