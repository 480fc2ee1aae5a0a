// The scripted transfer rig.
#include "corvane_desktop/fs_rig.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/env.h"
#include "corvane_core/io/clock_wait.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_fs_commands.h"

namespace corvane_desktop::fs_rig {

namespace {
namespace net = boost::asio;
namespace logging = corvane_core::logging;
namespace json = corvane_core::json;
namespace vc = viewer_commands;
namespace vf = viewer_files;
using Instant = corvane_core::clock::Instant;
using Json = json::Json;

std::string_view trim(std::string_view text) { return corvane_core::text::trim_unicode_whitespace(text); }

// What the rig's waits and timing lines are measured on.
const corvane_core::clock::Clock& rig_clock() { return *corvane_core::clock::steady(); }

// Whole milliseconds, rounded down. A negative difference is reported as 0, since the cast to
// unsigned would make it huge.
std::uint64_t ms_since(Instant start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(rig_clock().now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

net::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  co_await corvane_core::clock_wait::wait_for(rig_clock(), d);
}

// The keys of an object other than `allowed`; the first as the message.
std::optional<std::string> unknown_key(const Json& object, std::initializer_list<std::string_view> allowed,
                                       std::string_view what) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || it.key() == a;
    if (!known) return std::string(what) + ": unknown field `" + it.key() + "`";
  }
  return std::nullopt;
}

// An unsigned number of seconds, or null/absent for the default.
std::expected<std::chrono::seconds, std::string> seconds_field(const Json& script, std::string_view key,
                                                               std::chrono::seconds fallback) {
  const auto it = script.find(std::string(key));
  if (it == script.end() || it->is_null()) return fallback;
  std::uint64_t value = 0;
  if (auto read = json::read_into(*it, value); !read) return std::unexpected(std::string(key) + ": " + read.error());
  constexpr std::uint64_t cap = std::uint64_t{1} << 40;  // far beyond any run; keeps the duration in range
  return std::chrono::seconds(static_cast<std::int64_t>(value < cap ? value : cap));
}

// Both errors begin with the caller's label, so a missing tag in the first op reads "ops[0]:
// missing field `op`".
std::expected<std::string, std::string> string_field(const Json& object, std::string_view key, std::string_view what) {
  const auto it = object.find(std::string(key));
  if (it == object.end()) return std::unexpected(std::string(what) + ": missing field `" + std::string(key) + "`");
  std::string out;
  if (auto read = json::read_into(*it, out); !read) {
    return std::unexpected(std::string(what) + ": field `" + std::string(key) + "`: " + read.error());
  }
  return out;
}

// An op as it stands in the JSON: file and dir are still unsplit locators, and parse_script turns
// them into a PlannedOp. For a push the file is local and the folder remote; for a pull it is the
// other way round.
struct RawOp {
  bool pull = false;
  std::string file, dir;
};

// The tag is read first because it decides which other keys are legal. A push that carries
// "remote" is refused as an unknown field instead of being quietly ignored.
std::expected<RawOp, std::string> read_op(const Json& op, std::size_t index) {
  const std::string what = "ops[" + std::to_string(index) + "]";
  if (!op.is_object()) return std::unexpected(what + ": expected an object");
  auto tag = string_field(op, "op", what);
  if (!tag) return std::unexpected(tag.error());
  RawOp raw;
  std::string_view file_key, dir_key;
  if (*tag == "push") {
    file_key = "local";
    dir_key = "remote_dir";
  } else if (*tag == "pull") {
    raw.pull = true;
    file_key = "remote";
    dir_key = "local_dir";
  } else {
    return std::unexpected(what + ": unknown op `" + *tag + "`, expected `push` or `pull`");
  }
  if (auto bad = unknown_key(op, {"op", file_key, dir_key}, what)) return std::unexpected(*bad);
  auto file = string_field(op, file_key, what);
  if (!file) return std::unexpected(file.error());
  auto dir = string_field(op, dir_key, what);
  if (!dir) return std::unexpected(dir.error());
  raw.file = std::move(*file);
  raw.dir = std::move(*dir);
  return raw;
}

// Directions are seen from this side: a pull receives and a push sends. classify compares events
// with this value.
std::string fs_event_direction(bool pull) { return std::string(pull ? vf::DIR_RECEIVE : vf::DIR_SEND); }

// The task the set-up spawned; kept so that nothing cancels it.
struct RigTask {
  // Guards handle, which spawn_if_armed sets.
  std::mutex mu;
  std::optional<corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit>> handle;
};
RigTask& rig_task() {
  // Never deleted on purpose: a static object would be destroyed at exit, and the task handle with
  // it.
  static auto* t = new RigTask;  // lives as long as the process
  return *t;
}

}  // namespace

// A script runs only if a host to connect to is set as well. Values made up of whitespace count as
// unset, and the path comes back trimmed.
std::optional<std::string> rig_fs_script_armed(std::optional<std::string_view> autoconnect,
                                               std::optional<std::string_view> script) {
  if (!autoconnect || !script) return std::nullopt;
  if (trim(*autoconnect).empty()) return std::nullopt;
  const auto path = trim(*script);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

// Splits "root:path" at the first colon, so later colons stay in the path: "r:a:b" gives "r" and
// "a:b". "home: docs/a.txt/" gives "home" and "docs/a.txt". An empty path is valid here and stands
// for the root itself.
std::expected<std::pair<std::string, std::string>, std::string> split_locator(std::string_view locator) {
  const std::string quoted = corvane_core::text::debug_quote(locator);
  const auto colon = locator.find(':');
  if (colon == std::string_view::npos) return std::unexpected("locator without `root:`: " + quoted);
  const auto root = trim(locator.substr(0, colon));
  if (root.empty() || root.find('/') != std::string_view::npos || root.find('\\') != std::string_view::npos) {
    return std::unexpected("bad root id in locator " + quoted);
  }
  // Trailing slashes are dropped before any check, so "home:/" means the same as "home:", while
  // "home:/a" is still refused as absolute.
  auto rel = trim(locator.substr(colon + 1));
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  bool dots = false;
  bool empty_segment = false;
  if (!rel.empty()) {
    std::size_t start = 0;
    // Walks the path one segment at a time, including the last, which has no slash after it.
    // "a//b" yields "a", an empty segment and "b". Only whole segments count as dots, so a file
    // called "..a" is allowed.
    for (;;) {
      const auto end = rel.find('/', start);
      const auto segment = rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (segment == "." || segment == "..") dots = true;
      if (segment.empty()) empty_segment = true;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  // Tested before the empty segment, because "/a" also begins with one and should get the message
  // about relative paths.
  if (rel.starts_with('/') || rel.find('\\') != std::string_view::npos || dots) {
    return std::unexpected("rel path must be relative and `/`-separated without `.`/`..`: " + quoted);
  }
  if (empty_segment) return std::unexpected("empty path segment in locator " + quoted);
  return std::pair{std::string(root), std::string(rel)};
}

// Works in two passes. The first checks the JSON's shape and reports with "script json:"; the
// second splits the locators and reports with "op N:", counting from 0. One bad op rejects the
// whole script, so no transfer starts from a script that is only partly valid.
std::expected<Script, std::string> parse_script(std::string_view text) {
  auto parsed = json::parse(text, json::DuplicateKeys::Refuse);
  if (!parsed) return std::unexpected("script json: " + parsed.error());
  const Json& doc = *parsed;
  auto json_error = [](std::string message) { return std::unexpected("script json: " + std::move(message)); };
  if (!doc.is_object()) return json_error("expected an object");
  // Unknown keys are errors, so a misspelt timeout cannot silently fall back to the default.
  if (auto bad = unknown_key(doc, {"ops", "ready_timeout_s", "op_timeout_s"}, "script")) return json_error(*bad);
  const auto ops_it = doc.find("ops");
  if (ops_it == doc.end()) return json_error("script: missing field `ops`");
  if (!ops_it->is_array()) return json_error("ops: expected an array");
  std::vector<RawOp> raw;
  for (std::size_t i = 0; i < ops_it->size(); ++i) {
    auto op = read_op((*ops_it)[i], i);
    if (!op) return json_error(op.error());
    raw.push_back(std::move(*op));
  }
  Script script;
  auto ready = seconds_field(doc, "ready_timeout_s", DEFAULT_READY_TIMEOUT);
  if (!ready) return json_error(ready.error());
  auto op_timeout = seconds_field(doc, "op_timeout_s", DEFAULT_OP_TIMEOUT);
  if (!op_timeout) return json_error(op_timeout.error());
  // Without this check an empty list would reach the end of run_script with no errors and be
  // logged as a success.
  if (raw.empty()) return std::unexpected(std::string("script has no ops"));
  for (std::size_t i = 0; i < raw.size(); ++i) {
    auto file = split_locator(raw[i].file);
    if (!file) return std::unexpected(fmt::format("op {}: {}", i, file.error()));
    auto dir = split_locator(raw[i].dir);
    if (!dir) return std::unexpected(fmt::format("op {}: {}", i, dir.error()));
    // The name is the last segment: "docs/a.txt" gives "a.txt", and a path without a slash is used
    // whole. It has to be worked out before file->second is moved into the op below.
    const auto slash = file->second.rfind('/');
    std::string name = slash == std::string::npos ? file->second : file->second.substr(slash + 1);
    // Only the file must name something below its root; a folder locator may be the bare root.
    if (name.empty()) return std::unexpected(fmt::format("op {}: the file locator names a root, not a file", i));
    script.ops.push_back(PlannedOp{std::move(file->first), std::move(file->second), std::move(dir->first),
                                   std::move(dir->second), std::move(name), raw[i].pull});
  }
  script.ready_timeout = *ready;
  script.op_timeout = *op_timeout;
  return script;
}

std::string format_op_line(const PlannedOp& op, std::uint64_t bytes, std::uint64_t elapsed_ms,
                           std::optional<std::uint64_t> xfer_ms, std::string_view transport, std::string_view result) {
  // mbps is megabytes per second and mbit_s is eight times that. 5,000,000 bytes in 2000 ms give
  // 5.0 / 2.0 = 2.50 and 20.0. A time of 0 ms gives 0 instead of a division by zero. The rate
  // covers the whole op, waiting included; xfer_ms is the transfer alone.
  const double mbps =
      elapsed_ms == 0 ? 0.0 : (static_cast<double>(bytes) / 1'000'000.0) / (static_cast<double>(elapsed_ms) / 1000.0);
  return fmt::format(
      "[CV-RIG-FS] op={} file={} bytes={} elapsed_ms={} mbps={:.2f} mbit_s={:.1f} xfer_ms={} transport={} result={}",
      op.pull ? "pull" : "push", op.name, bytes, elapsed_ms, mbps, mbps * 8.0,
      xfer_ms ? std::to_string(*xfer_ms) : std::string("none"), transport, result);
}

// The width of 4 includes the prefix, so 5 prints as 0x05 and 255 as 0xff.
std::string caps_hex(std::uint8_t caps) { return fmt::format("{:#04x}", caps); }

std::string live_transport() {
  std::lock_guard lock(vc::VIEWER_STATUS.mu);
  // Returned as a string of its own, so the caller can use it after the lock is released.
  return vc::VIEWER_STATUS.status.transport.value_or("none");
}

bool streaming() { return vc::viewer_connection_state() == vc::ViewerConnectionState::Streaming; }

// Decides what one event means for the op in progress. Started and Completed count only if their
// direction matches, so during a pull a finished send is Undecided and the waiting goes on. Error
// and TimedOut fail the op without looking at a direction.
Outcome classify(const vf::FsUiEvent& event, bool pull) {
  const std::string direction = fs_event_direction(pull);
  return std::visit(
      [&](const auto& e) -> Outcome {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, vf::FsUiEvent::Error>) {
          return Failed{fmt::format("{}({})", e.token, e.code)};
        } else if constexpr (std::is_same_v<E, vf::FsUiEvent::TimedOut>) {
          return Failed{"request_timed_out"};
        } else if constexpr (std::is_same_v<E, vf::FsUiEvent::Started>) {
          if (e.dir == direction) return TransferStarted{};
          return Undecided{};
        } else if constexpr (std::is_same_v<E, vf::FsUiEvent::Completed>) {
          if (e.dir == direction) return Succeeded{e.bytes};
          return Undecided{};
        } else if constexpr (std::is_same_v<E, vf::FsUiEvent::Failed>) {
          // A failed browse ends the op too, whichever way it copies.
          if (e.dir == direction || e.dir == vf::DIR_BROWSE) return Failed{e.reason};
          return Undecided{};
        } else {
          return Undecided{};
        }
      },
      event.value);
}

// Runs in stages: read and parse the script, wait for a session that can transfer files, take
// control, run the ops in order, give control back. Each way out logs one line with "done", so
// whoever reads the log can wait for that line.
net::awaitable<void> run_script(std::string script_path) {
  logging::info(LOG_TARGET, fmt::format("[CV-RIG-FS] armed {}", SCRIPT_VARIABLE));
  // This only logs; each caller has to leave the coroutine itself. Both counts are 0 because no op
  // has been looked at yet.
  auto give_up = [](const std::string& message) {
    logging::error(LOG_TARGET, "[CV-RIG-FS] done ok=0 err=0 result=err:" + message);
  };
  std::string text;
  {
    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
      give_up("read script: " + std::error_code(errno, std::generic_category()).message());
      co_return;
    }
    std::ostringstream all;
    all << in.rdbuf();
    if (in.bad()) {
      give_up("read script: " + std::error_code(errno, std::generic_category()).message());
      co_return;
    }
    text = std::move(all).str();
  }
  auto script = parse_script(text);
  if (!script) {
    give_up(script.error());
    co_return;
  }
  const auto ops = std::move(script->ops);

  const auto ready_start = rig_clock().now();
  for (;;) {
    // Readiness is tested before the time limit, so a session that is already up passes even with
    // a timeout of 0. Streaming alone is not enough: the peer must also be able to handle files.
    if (streaming() && vc::file_capable()) break;
    if (rig_clock().now() - ready_start > script->ready_timeout) {
      // Every planned op is counted as an error here, although none was tried.
      logging::error(LOG_TARGET, fmt::format("[CV-RIG-FS] done ok=0 err={} result=err:not_ready streaming={} peer_caps={}",
                                             ops.size(), streaming(), caps_hex(vf::PEER_CAPS.load())));
      co_return;
    }
    co_await sleep_for(READY_POLL);
  }
  logging::info(LOG_TARGET, fmt::format("[CV-RIG-FS] ready after {} ms transport={} peer_caps={} ops={}",
                                        ms_since(ready_start), live_transport(), caps_hex(vf::PEER_CAPS.load()),
                                        ops.size()));
  vc::apply_viewer_control(true);
  logging::info(LOG_TARGET, "[CV-RIG-FS] control requested (MSG_CONTROL_STATE view_only=false)");
  // Gives the control request time to take effect before the first op is queued.
  co_await sleep_for(SETTLE);
  (void)vc::fs_events();  // nothing from before the script counts as an answer

  std::uint64_t ok = 0;
  std::uint64_t err = 0;
  // Ops run strictly one after another, and a failed one does not stop those that follow.
  for (const auto& op : ops) {
    // Taken before the op is queued, so the log line names the transport at the start even if it
    // changes during the transfer.
    const std::string transport = live_transport();
    const auto op_start = rig_clock().now();
    std::optional<Instant> transfer_start;
    std::uint64_t bytes = 0;
    std::optional<std::string> result;
    auto queued = op.pull ? vc::fs_receive(op.file_root, op.file_rel, op.dir_root, op.dir_rel)
                          : vc::fs_send(op.file_root, op.file_rel, op.dir_root, op.dir_rel);
    // An op that could not be queued has its result at once and skips the waiting loop.
    if (!queued) result = "err:" + queued.error();
    while (!result) {
      // The first event that decides the op ends this loop, and any later ones in the same batch
      // are not looked at.
      for (const auto& event : vc::fs_events().events) {
        const Outcome outcome = classify(event, op.pull);
        if (std::holds_alternative<TransferStarted>(outcome)) {
          // A start only notes the time, as seen at this poll; the op stays open until it succeeds
          // or fails.
          transfer_start = rig_clock().now();
        } else if (const auto* done = std::get_if<Succeeded>(&outcome)) {
          bytes = done->bytes;
          result = "ok";
          break;
        } else if (const auto* failed = std::get_if<Failed>(&outcome)) {
          result = "err:" + failed->message;
          break;
        }
      }
      // Events are weighed before the clock and the session, so an op that finished in the same
      // round as a timeout or a lost session still counts as finished.
      if (result) break;
      if (rig_clock().now() - op_start > script->op_timeout) {
        // The transfer may still be running after a timeout, so it is cancelled before the next op
        // begins.
        vc::fs_cancel();
        result = "err:rig_timeout";
        break;
      }
      if (!streaming()) {
        result = "err:session_lost";
        break;
      }
      co_await sleep_for(OP_POLL);
    }
    const bool succeeded = *result == "ok";
    if (succeeded) {
      ++ok;
    } else {
      ++err;
      bytes = 0;
    }
    std::optional<std::uint64_t> xfer_ms;
    // Stays empty for a failed op, or when no start event was seen, and is then printed as "none".
    if (succeeded && transfer_start) xfer_ms = ms_since(*transfer_start);
    logging::info(LOG_TARGET, format_op_line(op, bytes, ms_since(op_start), xfer_ms, transport, *result));
    // Only a warning: the remaining ops are still tried, and each gets a result and a log line of
    // its own.
    if (!streaming()) logging::warn(LOG_TARGET, "[CV-RIG-FS] session left Streaming mid-script");
  }
  // Reached only after control was requested above; the earlier exits never asked for it.
  vc::apply_viewer_control(false);
  logging::info(LOG_TARGET, fmt::format("[CV-RIG-FS] done ok={} err={} result={}", ok, err, err == 0 ? "ok" : "err"));
}

// The parameters are taken by value because the coroutine outlives the call that spawns it. The
// script starts only after connect succeeds, and run_script then does its own waiting for
// streaming.
net::awaitable<void> run(std::shared_ptr<app::App> app, std::string host_id, std::optional<std::string> script_path,
                         Connect connect) {
  (void)app;  // the connect command reaches the main thread through the viewer slot
  logging::info(LOG_TARGET, fmt::format("[CV-VIEW] RIG AUTOCONNECT armed {}", AUTOCONNECT_VARIABLE),
                {{"host", host_id}});
  // host_id is copied, not moved, since the log lines below still need it.
  auto started = co_await connect(host_id);
  if (!started) {
    logging::error(LOG_TARGET, "[CV-VIEW] RIG AUTOCONNECT failed", {{"host", host_id}, {"error", started.error()}});
    co_return;
  }
  logging::info(LOG_TARGET, "[CV-VIEW] RIG AUTOCONNECT started", {{"host", host_id}, {"session_id", *started}});
  if (script_path) co_await run_script(std::move(*script_path));
}

// A host alone is enough to connect; without a script the session is just left open. True means
// the task was spawned, not that the connection worked.
bool spawn_if_armed(std::shared_ptr<app::App> app, std::optional<std::string_view> autoconnect,
                    std::optional<std::string_view> script, Connect connect) {
  if (!autoconnect) return false;
  // The host is copied into a string because the view may be gone by the time the task runs.
  const std::string host(trim(*autoconnect));
  if (host.empty()) return false;
  auto script_path = rig_fs_script_armed(autoconnect, script);
  auto& task = rig_task();
  std::lock_guard lock(task.mu);
  task.handle = corvane_core::runtime::spawn(corvane_core::runtime::shared().executor(), LOG_TARGET, "fs-rig",
                                             run(std::move(app), host, std::move(script_path), std::move(connect)));
  return true;
}

Connect viewer_session_connect(std::shared_ptr<app::App> app) {
  std::weak_ptr<app::App> weak = app;
  // The coroutine reads weak from the function object, not from its own frame, so that object must
  // live until the coroutine ends. run ensures this by keeping connect among its own parameters
  // across the co_await.
  return [weak](std::string host_id) -> net::awaitable<std::expected<std::string, std::string>> {
    // The weak pointer means this function does not by itself keep the application alive. Once
    // locked, the pointer holds it for the length of the start-up.
    auto live = weak.lock();
    if (!live) co_return std::unexpected(std::string("the application is ending"));
    co_return co_await vc::start_viewer_session(std::move(live), std::move(host_id), std::nullopt);
  };
}

bool spawn_from_environment(std::shared_ptr<app::App> app) {
  // Built before app is moved away in the next statement.
  auto connect = viewer_session_connect(app);
  return spawn_if_armed(std::move(app), corvane_core::env::text(AUTOCONNECT_VARIABLE),
                        corvane_core::env::text(SCRIPT_VARIABLE), std::move(connect));
}

}  // namespace corvane_desktop::fs_rig
