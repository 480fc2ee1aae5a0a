// A small host event loop for tests and benchmarks, until the host runtime
// exists: the session driver fed from one bounded inbound channel by the
// LAN server and, when a relay URL is given, the host relay client; the
// driver's sends go to the route they name, E2E pings are answered, and
// everything worth seeing is reported as one-line events:
//   "lan-port <port>", "relay-up", "relay-closed",
//   "established <session id> <client id> <handshake hash hex>",
//   "ping <payload hex>", "ended <session id>", "lan-closed <conn id>",
//   "pairing-held <client id> <client key hex>" (a pairing confirm held for
//   the operator), and with trace_frames "in <type> <flags>" per inbound frame.
// With a file provider the loop also runs the host's file service and
// clipboard image exchange as the host runtime does: the driver's file
// gates open, file-system frames to the service, blob frames to the service
// first and then to the image exchange, refusals sent, both ticked every
// 10 ms; "fs-session <sid>" reports the service's session start.
// With a Tailscale verifier the loop also judges codeless tailnet pairings
// as the host runtime does: the verifier's answers for the connection's
// peer address are taken on the shared runtime's blocking pool, then handed
// back to the driver (a hold for the operator, or the auto-pair with its
// persist-time re-check).
// Everything runs on the one executor given (use a single-threaded
// io_context); run() returns after stop().
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_host_core/platform/files.h"
#include "corvane_host_core/session_driver.h"
#include "corvane_host_core/tailscale_whois.h"

namespace corvane_testkit {

struct HostLoopOptions {
  bool lan = true;                       // serve the LAN WebSocket (any free port)
  std::optional<std::string> relay_url;  // also connect to this relay
  // Reads every frame and answers none: a host that went silent.
  bool silent = false;
  // Reports "in <type> <flags>" for every inbound frame.
  bool trace_frames = false;
  std::function<void(const std::string& event)> report;
  // Serves these files (see above); null: no file service.
  std::function<std::unique_ptr<corvane_host_core::traits::FileProvider>()> files;
  // Judges tailnet pairing confirms (see above); null: they go unanswered.
  std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> tailnet;
};

class HostLoop {
 public:
  HostLoop(boost::asio::any_io_executor executor, corvane_host_core::session_driver::HostIdentity identity,
           HostLoopOptions options);
  ~HostLoop();

  // Starts the transports and serves until stop().
  boost::asio::awaitable<void> run();
  // Ends run() (from the loop's executor).
  void stop();
  // Arms a pairing round with `code` and announces it to the relay as the
  // host runtime does (MSG_PAIRING_INIT with the code); from the loop's
  // executor, once the relay is up.
  void arm_relay_pairing(const std::string& code);

  corvane_host_core::session_driver::SessionDriver& driver();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A host identity from the state directory in force (device id, key pair),
// created when missing; host name "Test Host", platform "Linux".
corvane_host_core::session_driver::HostIdentity load_host_identity();

}  // namespace corvane_testkit
