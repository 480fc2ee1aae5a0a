// The host of the two-process session tests. Its state directory is the one
// XDG_CONFIG_HOME names.
//
//   corvane-test-host init                     prints "<device id> <public key, Base64>"
//   corvane-test-host pair <client id> <key>   pairs a viewer (roster "paired-clients")
//   corvane-test-host set <key> <value>        writes a stored setting
//   corvane-test-host serve --runtime [--real-platform] [--relay <url>] [--silent] [--trace-frames] [--log <folder>]
//                           [--capture <w>x<h>@<fps>] [--displays <w>x<h>,...] [--files]
//       runs the host runtime itself on the state directory until stdin
//       closes (then tears it down): on the fake host platform, playing
//       frames of the --capture size and rate on the --displays (the first
//       one main), or with --real-platform on this machine's (its X display,
//       XTEST, FFmpeg). Without --relay the relay URL points at a closed
//       loopback port. Prints "lan-port <port>", "relay-up", "relay-closed",
//       "established <sid> <client>", "streaming <client> <transport>",
//       "ended <sid>", "idle", "media target_bitrate_kbps=<n> target_fps=<n>"
//       when the status's media targets change, "fs-browsing <0|1>" and
//       "fs-transfers <n>" when those change, and with --trace-frames "in <type> <flags>"
//       per inbound frame; --silent refuses every inbound frame. --files
//       serves this machine's shared folders (HOME among them) on the fake
//       platform. Lines on stdin steer it: "lock" and "unlock" (the fake
//       platform's lock state), "ui <command> [true|false]" with the
//       commands clipboard-auto-sync, allow-file-transfer,
//       allow-controller-delete, send-clipboard, refresh-wake-info,
//       rearm-pairing, stop-host and start-host ("accepting <0|1>" once
//       the status shows the change). A pairing round shows as "pairing-code <code>", a
//       request held for the operator as "pairing-held <client id> <sas>".
//       --gtk-clipboard puts the GTK clipboard on the fake platform (on
//       DISPLAY; the main thread runs the GLib main loop).
//       --log <folder> writes the log as the program does (its log file in
//       <folder>, rotated by size while it runs) and nothing to stderr.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <atomic>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <gtk/gtk.h>

#include "corvane_core/base64.h"
#include "corvane_core/channel_sync.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/startup.h"
#include "corvane_platform_linux/files.h"
#include "corvane_platform_linux/clipboard.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/fake_host_platform.h"
#include "corvane_testkit/glib_main_loop.h"

namespace {

namespace net = boost::asio;
namespace logging = corvane_core::logging;

int usage() {
  std::cerr << "usage: corvane-test-host init | pair <client id> <key> | set <key> <value> | serve --runtime "
               "[--real-platform] [--relay <url>] [--silent] [--trace-frames] [--capture <w>x<h>@<fps>] "
               "[--displays <w>x<h>,...] [--files] [--gtk-clipboard] [--log <folder>]\n";
  return 64;
}

// One event line, whole (events come from several threads).
void say(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::cout << line << std::endl;
}

// The runtime's log lines a test waits for, as event lines.
class EventSink final : public logging::Sink {
 public:
  void write(const logging::Record& r) override {
    if (r.message == "session established — starting media") {
      say("established " + field(r, "session_id") + " " + field(r, "client_device_id"));
    } else if (r.message == "session ended") {
      say("ended " + field(r, "session_id"));
    } else if (r.message == "[CV-ACCEPTING] consumer loop ready — queued UiCmds drain from here") {
      say("lan-port " + corvane_core::storage::read_state("lan-port").value_or("0"));
    }
  }

 private:
  static std::string field(const logging::Record& r, std::string_view name) {
    const auto* v = r.field(name);
    return v ? *v : std::string();
  }
};

// "<w>x<h>"
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_size(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  try {
    return std::pair{static_cast<std::uint32_t>(std::stoul(std::string(text.substr(0, x)))),
                     static_cast<std::uint32_t>(std::stoul(std::string(text.substr(x + 1))))};
  } catch (...) {
    return std::nullopt;
  }
}

// One line of the test on stdin.
void steer(const std::string& line, bool real_platform) {
  namespace hr = corvane_host_runtime::host_runtime;
  std::istringstream in(line);
  std::string verb, what, value;
  in >> verb >> what >> value;
  if ((verb == "lock" || verb == "unlock") && !real_platform) {
    corvane_testkit::fake_host_platform().set_screen_locked(verb == "lock");
    return;
  }
  if (verb != "ui") return;
  const bool on = value == "true";
  if (what == "clipboard-auto-sync") {
    (void)hr::UI_CMD_TX.push(hr::UiCmd::SetClipboardAutoSync{on});
  } else if (what == "allow-file-transfer") {
    (void)hr::UI_CMD_TX.push(hr::UiCmd::SetAllowFileTransfer{on});
  } else if (what == "allow-controller-delete") {
    (void)hr::UI_CMD_TX.push(hr::UiCmd::SetAllowControllerDelete{on});
  } else if (what == "send-clipboard") {
    (void)hr::UI_CMD_TX.push(hr::UiCmd::SendClipboardNow{});
  } else if (what == "refresh-wake-info") {
    (void)hr::UI_CMD_TX.push(hr::UiCmd::RefreshWakeInfo{});
  } else if (what == "rearm-pairing") {
    (void)hr::UI_CMD_TX.push(hr::UiCmd::RearmPairing{});
  } else if (what == "stop-host" || what == "start-host") {
    // Said once the status shows it: the loop has taken the command.
    const bool accept = what == "start-host";
    if (accept) (void)hr::UI_CMD_TX.push(hr::UiCmd::StartHost{});
    else (void)hr::UI_CMD_TX.push(hr::UiCmd::StopHost{});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (hr::status_snapshot().accepting != accept && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (hr::status_snapshot().accepting == accept) say(accept ? "accepting 1" : "accepting 0");
  }
}

int serve_runtime(int argc, char** argv) {
  namespace hr = corvane_host_runtime::host_runtime;
  std::optional<std::string> relay_url;
  bool real_platform = false;
  bool silent = false;
  bool trace_frames = false;
  bool files = false;
  bool gtk_clipboard = false;
  std::optional<corvane_testkit::FakeCaptureSetup> capture;
  std::vector<corvane_host_core::traits::DisplayEntry> displays;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runtime") {
      continue;
    } else if (arg == "--real-platform") {
      real_platform = true;
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--trace-frames") {
      trace_frames = true;
    } else if (arg == "--files") {
      files = true;
    } else if (arg == "--gtk-clipboard") {
      gtk_clipboard = true;
    } else if (arg == "--relay" && i + 1 < argc) {
      relay_url = argv[++i];
    } else if (arg == "--log" && i + 1 < argc) {
      auto log = corvane_desktop::startup::open_log(argv[++i]);
      if (!log) {
        say("runtime-failed " + log.error());
        return 1;
      }
      // The file is the log; the console copy goes nowhere.
      if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
        (void)::dup2(null, STDERR_FILENO);
        ::close(null);
      }
      corvane_desktop::startup::start_logging(*log);
    } else if (arg == "--capture" && i + 1 < argc) {
      const std::string shape = argv[++i];
      const auto at = shape.find('@');
      const auto size = parse_size(shape.substr(0, at));
      if (!size || at == std::string::npos) return usage();
      capture.emplace();
      capture->width = size->first;
      capture->height = size->second;
      capture->fps = static_cast<std::uint32_t>(std::stoul(shape.substr(at + 1)));
    } else if (arg == "--displays" && i + 1 < argc) {
      std::string list = argv[++i];
      std::uint32_t id = 1;
      for (std::size_t start = 0; start <= list.size();) {
        const auto end = std::min(list.find(',', start), list.size());
        const auto size = parse_size(std::string_view(list).substr(start, end - start));
        if (!size) return usage();
        displays.push_back({"Display " + std::to_string(id) + " (" + std::to_string(size->first) + "x" +
                                std::to_string(size->second) + ")",
                            id, size->first, size->second, id == 1});
        ++id;
        start = end + 1;
      }
    } else {
      return usage();
    }
  }
  if (!real_platform) {
    auto& platform = corvane_testkit::fake_host_platform();
    platform.reset();
    if (capture) platform.set_capture(*capture);
    if (!displays.empty()) platform.set_displays(displays);
    if (files) platform.set_file_provider([] { return std::make_unique<corvane_platform_linux::files::LinuxFiles>(); });
    if (gtk_clipboard) {
      if (gtk_init_check(nullptr, nullptr) == FALSE) {
        say("runtime-failed no display for GTK");
        return 1;
      }
      platform.set_clipboard([]() -> std::unique_ptr<corvane_core::platform::ClipboardProvider> {
        auto made = corvane_platform_linux::clipboard::make_gtk_clipboard();
        if (!made) return nullptr;
        return std::move(*made);
      });
    }
  }
  // Never the product's relay: the one given, else a closed loopback port.
  if (!corvane_core::storage::save_relay_url(relay_url.value_or("wss://127.0.0.1:1/ws"))) return 1;

  auto state_dir = corvane_core::storage::state_dir();
  if (!state_dir) return 1;
  hr::HostRuntimeConfig config;
  config.state_dir = *state_dir;
  if (silent || trace_frames) {
    config.inbound_filter = [silent, trace_frames](std::span<const std::uint8_t> frame) {
      if (trace_frames && frame.size() >= 2) say("in " + std::to_string(frame[0]) + " " + std::to_string(frame[1]));
      return silent;
    };
  }
  logging::add_sink(std::make_shared<EventSink>());

  net::io_context io;
  auto work = net::make_work_guard(io);
  std::atomic<bool> done{false};
  net::co_spawn(io, hr::start_with_config(std::move(config)),
                [&](std::exception_ptr error, std::expected<void, std::string> result) {
                  if (error) say("runtime-failed " + corvane_core::exception_text(error));
                  else if (!result) say("runtime-failed " + result.error());
                  done.store(true);
                  work.reset();
                });
  std::thread io_thread([&] { io.run(); });

  // The status the user interface would poll, as events.
  std::thread watcher([&] {
    bool relay_up = false;
    bool streaming = false;
    std::uint32_t media_kbps = 0;
    bool browsing = false;
    std::uint32_t transfers = 0;
    std::string code;
    std::string held;
    while (!done.load()) {
      const auto status = hr::status_snapshot();
      const bool up = status.relay == hr::RelayState::Connected;
      if (up != relay_up) say(up ? "relay-up" : "relay-closed");
      relay_up = up;
      const auto* live = std::get_if<hr::SessionStatus::Streaming>(&status.session.value);
      if ((live != nullptr) != streaming) {
        say(live ? "streaming " + live->client_device_id + " " + live->transport : std::string("idle"));
      }
      streaming = live != nullptr;
      if (status.media && status.media->target_bitrate_kbps != media_kbps) {
        media_kbps = status.media->target_bitrate_kbps;
        say("media target_bitrate_kbps=" + std::to_string(media_kbps) +
            " target_fps=" + std::to_string(status.media->target_fps));
      }
      if (status.fs_browsing != browsing) say(std::string("fs-browsing ") + (status.fs_browsing ? "1" : "0"));
      browsing = status.fs_browsing;
      if (status.fs_transfers != transfers) say("fs-transfers " + std::to_string(status.fs_transfers));
      transfers = status.fs_transfers;
      const std::string now_code = status.pairing ? status.pairing->code : std::string();
      if (now_code != code && !now_code.empty()) say("pairing-code " + now_code);
      code = now_code;
      const std::string now_held =
          status.pending_pairing ? status.pending_pairing->client_device_id + " " + status.pending_pairing->sas : std::string();
      if (now_held != held && !now_held.empty()) say("pairing-held " + now_held);
      held = now_held;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  // Standard input steers the host; its end tears the host down. With the
  // GTK clipboard this thread runs the GLib main loop meanwhile.
  auto steer_until_eof = [real_platform] {
    std::string line;
    while (std::getline(std::cin, line)) steer(line, real_platform);
    auto [done_tx, done_rx] = corvane_core::channel::oneshot<std::monostate>();
    if (hr::UI_CMD_TX.push(hr::UiCmd::Teardown{std::move(done_tx)}) == hr::UiCmdSlot::Push::Sent) {
      (void)done_rx.recv_timeout(std::chrono::seconds(20));
    }
  };
  if (gtk_clipboard) {
    corvane_testkit::run_main_loop_while(steer_until_eof);
  } else {
    steer_until_eof();
  }
  io_thread.join();
  done.store(true);
  watcher.join();
  std::cout.flush();
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
  logging::init_from_env();
  if (argc < 2) return usage();
  const std::string command = argv[1];

  if (command == "init") {
    const auto keys = corvane_core::crypto::load_or_generate_keypair();
    const auto id = corvane_core::storage::get_or_create_device_id();
    if (!keys || !id) return 1;
    std::cout << *id << " " << corvane_core::base64::encode(keys->public_key) << std::endl;
    return 0;
  }
  if (command == "pair" && argc == 4) {
    const auto r = corvane_core::storage::add_paired_client_with_origin(argv[2], argv[3], "Test Viewer",
                                                                        corvane_core::storage::PairingOrigin::Code);
    return r ? 0 : 1;
  }
  if (command == "set" && argc == 4) return corvane_core::storage::write_state(argv[2], argv[3]) ? 0 : 1;
  if (command != "serve") return usage();
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--runtime") return serve_runtime(argc, argv);
  }
  return usage();
}
