/*
 * Runs the peer program as a child and talks to it in JSON lines: a command goes to its stdin with
 * an id, and stdout is read until the line with that id turns up. Answers to other ids wait in
 * pending_, so several commands can be outstanding and collected in any order. The child lives
 * from start() until finish() or reap() drops it, and sending needs it running.
 */
#include "corvane_testkit/desktop_peer.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "corvane_testkit/eventually.h"

namespace corvane_testkit {

using namespace std::chrono_literals;

DesktopPeer::DesktopPeer(DesktopPeerOptions options, std::filesystem::path app_dir)
    : options_(std::move(options)), app_dir_(std::move(app_dir)) {
  std::filesystem::create_directories(home());
  start({});
}

DesktopPeer::~DesktopPeer() { finish(); }

void DesktopPeer::restart(const std::map<std::string, std::string>& env) {
  finish();
  start(env);
}

void DesktopPeer::start(const std::map<std::string, std::string>& extra) {
  ChildOptions o;
  o.env["CORVANE_LOG"] = "info";
  o.env["NO_AT_BRIDGE"] = "1";
  for (const auto& [k, v] : options_.env) o.env[k] = v;
  for (const auto& [k, v] : extra) o.env[k] = v;
  // Set after both maps, so neither the options nor a restart can move the peer's folders out of
  // the test's root; the log level above can be overridden.
  o.env["HOME"] = home().string();
  o.env["XDG_CONFIG_HOME"] = options_.root.string();
  o.env["XDG_DATA_HOME"] = (options_.root / "data").string();
  o.env["XDG_STATE_HOME"] = (options_.root / "state").string();
  o.timeout = 600s;
  // Ids begin at 1 again with each child, so an answer kept from the previous one would match a
  // new command.
  next_id_ = 1;
  pending_.clear();
  const auto program = options_.program.empty() ? test_program("corvane-peer") : options_.program;
  // The paths travel as $0, $1 and $2 and so need no quoting. exec lets the program keep the
  // shell's pid, which pid() and wait_ended() rely on, and >> keeps the log of earlier runs across
  // a restart.
  child_ = std::make_unique<BackgroundChild>(
      std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" \"$1\" 2>>\"$2\"", program.string(), app_dir().string(),
                               log_file().string()},
      o);
}

std::string DesktopPeer::log() const {
  std::ifstream in(log_file(), std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

int DesktopPeer::send(std::string_view name, Json args) {
  const int id = next_id_++;
  const Json line{{"id", id}, {"cmd", std::string(name)}, {"args", std::move(args)}};
  child_->write_stdin(line.dump() + "\n");
  return id;
}

DesktopPeer::Json DesktopPeer::answer(int id, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json a = std::move(*it);
        pending_.erase(it);
        return a;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Checked after pending_ has been searched, so an answer read earlier is returned even when no
    // time is left.
    if (!child_ || left <= 0ms) return Json{{"error", "no answer"}};
    auto line = child_->read_line(left);
    if (!line) {
      if (const auto code = child_->exited()) {
        return Json{{"error", "the peer ended with exit code " + std::to_string(*code) + " (-1: a signal)"}};
      }
      return Json{{"error", "no answer"}};
    }
    auto parsed = Json::parse(*line, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("id")) pending_.push_back(std::move(parsed));
  }
}

DesktopPeer::Json DesktopPeer::call(std::string_view name, Json args, std::chrono::milliseconds timeout) {
  return answer(send(name, std::move(args)), timeout);
}

DesktopPeer::Json DesktopPeer::viewer_status() { return call("get_viewer_status")["ok"]; }

std::string DesktopPeer::finish() {
  if (!child_) return log();
  child_->close_stdin();
  child_->wait(60s);
  child_.reset();
  return log();
}

int DesktopPeer::pid() const { return child_ ? child_->pid() : -1; }

bool DesktopPeer::wait_ended(std::chrono::milliseconds timeout) {
  if (!child_) return false;
  // The state letter after the command's closing parenthesis in /proc/<pid>/stat.
  const auto zombie = [pid = child_->pid()] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis counts because the command name may contain one: in "42 (a) b) Z 1" the
    // state letter stands two places after the final ")".
    const auto close = all.rfind(')');
    return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
  };
  // An ended child stays a zombie until its parent collects it, so this leaves the exit status for
  // reap().
  return eventually(zombie, timeout);
}

ChildResult DesktopPeer::reap() {
  if (!child_) return ChildResult{};
  ChildResult ended = child_->wait(60s);
  child_.reset();
  return ended;
}

}  // namespace corvane_testkit
