// The host of the two-process session tests. Its state directory is the one
// XDG_CONFIG_HOME names.
//
//   corvane-test-host init                     prints "<device id> <public key, Base64>"
//   corvane-test-host pair <client id> <key>   pairs a viewer (roster "paired-clients")
//   corvane-test-host serve [--no-lan] [--relay <url>] [--silent] [--trace-frames] [--files]
//       serves until stdin closes (with --files also the file service over
//       this machine's shared folders, HOME among them); prints the loop's events, one per line
//       ("lan-port 40123", "established <sid> <client> <hash>", ...), and
//       logs "host session established" with the handshake hash.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "corvane_core/base64.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_host_linux/files.h"
#include "corvane_testkit/host_loop.h"

namespace {

namespace net = boost::asio;
namespace logging = corvane_core::logging;

int usage() {
  std::cerr << "usage: corvane-test-host init | pair <client id> <key> | serve [--no-lan] [--relay <url>] [--silent] [--trace-frames] [--files]\n";
  return 64;
}

void emit(const std::string& line) {
  std::cout << line << std::endl;
  if (line.starts_with("established ")) {
    // "established <sid> <client> <hash>"
    const auto a = line.find(' ', 12);
    const auto b = line.find(' ', a + 1);
    logging::info("corvane_test_host", "host session established",
                  {{"session_id", line.substr(12, a - 12)}, {"handshake_hash", line.substr(b + 1)}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_logger_mt("stderr"));
  logging::init_from_env();
  if (argc < 2) return usage();
  const std::string command = argv[1];

  if (command == "init") {
    const auto identity = corvane_testkit::load_host_identity();
    if (identity.device_id.empty()) return 1;
    std::cout << identity.device_id << " " << corvane_core::base64::encode(identity.noise_public_key) << std::endl;
    return 0;
  }
  if (command == "pair" && argc == 4) {
    const auto r = corvane_core::storage::add_paired_client_with_origin(argv[2], argv[3], "Test Viewer",
                                                                        corvane_core::storage::PairingOrigin::Code);
    return r ? 0 : 1;
  }
  if (command != "serve") return usage();

  corvane_testkit::HostLoopOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-lan") {
      options.lan = false;
    } else if (arg == "--silent") {
      options.silent = true;
    } else if (arg == "--trace-frames") {
      options.trace_frames = true;
    } else if (arg == "--files") {
      options.files = [] { return std::make_unique<corvane_host_linux::files::LinuxFiles>(); };
    } else if (arg == "--relay" && i + 1 < argc) {
      options.relay_url = argv[++i];
    } else {
      return usage();
    }
  }
  options.report = emit;

  const auto identity = corvane_testkit::load_host_identity();
  if (identity.device_id.empty()) return 1;
  net::io_context io;
  corvane_testkit::HostLoop loop(io.get_executor(), identity, options);
  net::co_spawn(io, loop.run(), [&](std::exception_ptr) { io.stop(); });
  // Ends the loop when the test closes stdin.
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    net::post(io, [&] { loop.stop(); });
  }).detach();
  io.run();
  std::cout.flush();
  std::_Exit(0);
}
