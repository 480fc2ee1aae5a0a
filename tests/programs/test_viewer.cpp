// The viewer of the two-process session tests. Its state directory is the
// one XDG_CONFIG_HOME names.
//
//   corvane-test-viewer init                    prints "<device id> <public key, Base64>"
//   corvane-test-viewer pin <host id> <key>     pins a host (roster "paired-hosts")
//   corvane-test-viewer connect <url> <host id> [--relay] [--hold] [--as <client id>]
//       connects with the pinned key and prints one line per step:
//       "established <sid> <hash>" (also logged as "viewer session
//       established"), "pong <payload hex>", "ended" after SESSION_END;
//       or "failed <0|1> <reason>", or "closed <cause>". After "ended" it
//       waits for stdin to close, then closes the transport. Exit 0 after a
//       session, 2 without one.
//       --hold keeps the session after the first pong ("holding"): every
//       line on stdin sends one more ping ("pong <hex>" or "no-pong"); the
//       end of stdin ends the session ("ended") and the program.
//       --as claims another client device id than this viewer's own (its
//       own key still signs the handshake), as a hostile device would.
#include <cstdlib>
#include <deque>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_core/base64.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/viewer_connection.h"
#include "corvane_viewer_core/io/context.h"

namespace {

namespace net = boost::asio;
namespace logging = corvane_core::logging;
using corvane_testkit::to_hex;

int usage() {
  std::cerr << "usage: corvane-test-viewer init | pin <host id> <key> | connect <url> <host id> [--relay] [--hold] "
               "[--as <client id>]\n";
  return 64;
}

void say(const std::string& line) { std::cout << line << std::endl; }

// Lines of stdin, read on a thread of their own and handed to the loop.
struct StdinLines {
  explicit StdinLines(const net::any_io_executor& executor) : wake(executor, net::steady_timer::time_point::max()) {}
  std::deque<std::string> lines;
  bool eof = false;
  net::steady_timer wake;

  static std::shared_ptr<StdinLines> start(const net::any_io_executor& executor) {
    auto state = std::make_shared<StdinLines>(executor);
    std::thread([executor, state] {
      std::string line;
      while (std::getline(std::cin, line)) {
        net::post(executor, [state, line] {
          state->lines.push_back(line);
          state->wake.cancel();
        });
      }
      net::post(executor, [state] {
        state->eof = true;
        state->wake.cancel();
      });
    }).detach();
    return state;
  }

  // The next line; nothing once stdin has ended.
  net::awaitable<std::optional<std::string>> next() {
    while (lines.empty() && !eof) {
      wake.expires_at(net::steady_timer::time_point::max());
      co_await wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    if (lines.empty()) co_return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    co_return line;
  }
};

net::awaitable<int> session(corvane_testkit::ViewerConnectOptions options, bool hold) {
  corvane_testkit::ViewerConnection conn(co_await net::this_coro::executor, std::move(options));
  const auto outcome = co_await conn.establish();
  using Kind = corvane_testkit::ViewerOutcome::Kind;
  if (outcome.kind == Kind::Failed) {
    say("failed " + std::string(outcome.fail->retryable ? "1 " : "0 ") + outcome.fail->reason);
    co_return 2;
  }
  if (outcome.kind == Kind::Closed) {
    say("closed " + (outcome.cause ? outcome.cause->display() : std::string("?")));
    co_return 2;
  }
  logging::info("corvane_test_viewer", "viewer session established",
                {{"session_id", outcome.session_id}, {"handshake_hash", to_hex(outcome.handshake_hash)}});
  say("established " + outcome.session_id + " " + to_hex(outcome.handshake_hash));
  const auto pong = co_await conn.ping(1234, std::chrono::seconds(10));
  say(pong ? "pong " + to_hex(*pong) : std::string("no-pong"));
  // Stdin is read on a thread of its own so that the loop goes on
  // delivering while the test decides.
  auto input = StdinLines::start(co_await net::this_coro::executor);
  if (hold) {
    say("holding");
    std::uint64_t t = 1235;
    while (co_await input->next()) {
      const auto again = co_await conn.ping(t++, std::chrono::seconds(10));
      say(again ? "pong " + to_hex(*again) : std::string("no-pong"));
    }
  }
  conn.end();
  say("ended");
  while (co_await input->next()) {
  }
  co_await conn.close();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
  logging::init_from_env();
  if (argc < 2) return usage();
  const std::string command = argv[1];
  namespace st = corvane_core::storage;

  if (command == "init") {
    const auto id = st::get_or_create_client_device_id();
    const auto keys = corvane_core::crypto::load_or_generate_client_keypair();
    if (!id || !keys) return 1;
    std::cout << *id << " " << corvane_core::base64::encode(keys->public_key) << std::endl;
    return 0;
  }
  if (command == "pin" && argc == 4) {
    return st::add_paired_host_with_origin(argv[2], argv[3], "Test Host", st::PairingOrigin::Code) ? 0 : 1;
  }
  if (command != "connect" || argc < 4) return usage();

  // The environment is read here, once, and handed to the connection.
  const auto context = corvane_viewer_core::ViewerContext::create();
  corvane_testkit::ViewerConnectOptions options;
  options.establish_budget = context.settings.establish_timeout;
  options.reassembler_seed = context.reassembler_seed;
  options.url = argv[2];
  options.host_id = argv[3];
  bool hold = false;
  std::optional<std::string> claimed_id;
  for (int i = 4; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay") {
      options.relay = true;
    } else if (arg == "--hold") {
      hold = true;
    } else if (arg == "--as" && i + 1 < argc) {
      claimed_id = argv[++i];
    } else {
      return usage();
    }
  }
  const auto id = st::get_or_create_client_device_id();
  const auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  if (!id || !keys) return 1;
  options.client_device_id = claimed_id.value_or(*id);
  options.private_key.assign(keys->private_key.begin(), keys->private_key.end());
  for (const auto& host : st::load_paired_hosts()) {
    if (host.user_id != options.host_id) continue;
    if (auto key = corvane_core::base64::decode(host.public_key)) options.pinned_host_key = std::move(*key);
    break;
  }
  if (options.pinned_host_key.empty()) {
    std::cerr << "no pinned key for " << options.host_id << "\n";
    return 1;
  }

  net::io_context io;
  auto result = net::co_spawn(io, session(std::move(options), hold), net::use_future);
  io.run();
  const int code = result.get();
  std::cout.flush();
  std::_Exit(code);
}
