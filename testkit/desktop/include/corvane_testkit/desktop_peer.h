// The desktop peer (the corvane-peer test program) beside a test: one JSON
// command a line on its standard input, answered by id; its log (standard
// error) in a file the test reads while it runs. A command of
// desktop/commands.txt goes through the command registry with the argument
// object the page would send; the peer's own commands (init, pin, ...; see
// peer_main.cpp) take theirs the same way.
//
//   corvane_testkit::DesktopPeer viewer({root.path(), {{"DISPLAY", x->display()}}});
//   const auto id = viewer.call("init")["ok"]["device_id"];
//   viewer.call("fs_send", {{"localRootId", "home"}, {"localRelPath", "a.bin"}, ...});
//
// Its folders live under the root it is given: corvane-agent (the
// application-data and state directory, where `corvane-test-host` run with
// XDG_CONFIG_HOME=<root> seeds a host's state too), home (HOME), data and
// state (XDG_DATA_HOME, XDG_STATE_HOME) and the log file peer.log. The
// environment also carries CORVANE_LOG=info, NO_AT_BRIDGE=1 and the
// options' variables; the folder variables are always the peer's own.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

struct DesktopPeerOptions {
  std::filesystem::path root;
  std::map<std::string, std::string> env;
  // The program run (a copy of corvane-peer, say in a test install root);
  // empty: the built corvane-peer.
  std::filesystem::path program{};
};

class DesktopPeer {
 public:
  using Json = corvane_core::json::Json;

  // `app_dir`: the application-data folder when not <root>/corvane-agent
  // (a window's own, to seed it before the window starts).
  explicit DesktopPeer(DesktopPeerOptions options, std::filesystem::path app_dir = {});
  ~DesktopPeer();
  DesktopPeer(const DesktopPeer&) = delete;
  DesktopPeer& operator=(const DesktopPeer&) = delete;

  // Ends this run and starts the peer again on the same folders, with
  // `env` added to the options' variables.
  void restart(const std::map<std::string, std::string>& env);

  std::filesystem::path app_dir() const {
    return app_dir_.empty() ? options_.root / "corvane-agent" : app_dir_;
  }
  std::filesystem::path home() const { return options_.root / "home"; }
  std::filesystem::path log_file() const { return options_.root / "peer.log"; }
  // The log so far.
  std::string log() const;

  // Sends command `name` with its argument object and gives the line's id.
  int send(std::string_view name, Json args = Json::object());
  // The answer to command `id` ({"error": "no answer"} when none comes in
  // time, or an error naming the exit code when the peer has ended);
  // answers to other commands are kept for their own calls.
  Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  Json call(std::string_view name, Json args = Json::object(),
            std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // get_viewer_status's answer.
  Json viewer_status();

  // Ends the peer (the end of its input disconnects a viewer) and gives
  // its log.
  std::string finish();

  // The running peer's process id.
  int pid() const;
  // True once the peer's process has ended by itself, its input left open,
  // within `timeout`. It is not reaped: until reap() its id stays taken, as
  // for any process waiting on it.
  bool wait_ended(std::chrono::milliseconds timeout);
  // Reaps the peer (its input closed first, which ends one still running)
  // and gives how it ended.
  ChildResult reap();

 private:
  void start(const std::map<std::string, std::string>& extra);

  DesktopPeerOptions options_;
  std::filesystem::path app_dir_;
  std::unique_ptr<BackgroundChild> child_;
  int next_id_ = 1;
  std::vector<Json> pending_;
};

}  // namespace corvane_testkit
