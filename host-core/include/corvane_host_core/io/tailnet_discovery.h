// The host's end of the tailnet discovery line protocol
// (corvane_proto/tailnet_discovery.h): the responder a verified host runs on
// its Tailscale IPv4 address while hosting. The viewer's probe is the viewer
// core's (corvane_viewer_core/io/tailnet_discovery.h).
//
// The responder's accept loop is one task on the executor given to start();
// each accepted connection is a task of its own under a 6 s bound, holding
// one of 4 permits taken without waiting (the fifth caller is closed at
// once). The decision asks the verifier, whose calls may wait on the local
// daemon, on the shared runtime's blocking pool. The verifier and the
// answer source are shared by every connection and must be thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_core/io/runtime.h"
#include "corvane_core/ip_address.h"
#include "corvane_host_core/tailnet_discovery.h"

namespace corvane_host_core::tailnet_discovery {

inline constexpr std::string_view LOG_TARGET = "corvane_host_core::tailnet_discovery";

// One accepted connection: reads exactly 19 bytes within 1.5 s, decides on
// the blocking pool, writes the answer line (then shuts the sending side)
// or closes without a word. Write failures are ignored.
boost::asio::awaitable<void> serve_one(boost::asio::ip::tcp::socket stream, corvane_core::ip::Endpoint caller,
                                       AnswerSource answer_source, std::shared_ptr<tw::TailnetVerifier> verifier);

class DiscoveryServer {
 public:
  // Binds a listener on `bind_address` (port 0: any free port), reads back
  // the bound address and starts the accept loop; the I/O error of either
  // step otherwise (nothing keeps running).
  static std::expected<DiscoveryServer, boost::system::error_code> start(
      const boost::asio::any_io_executor& executor, corvane_core::ip::Endpoint bind_address,
      std::shared_ptr<tw::TailnetVerifier> verifier, AnswerSource answer_source);

  DiscoveryServer(DiscoveryServer&&) noexcept = default;
  DiscoveryServer& operator=(DiscoveryServer&&) noexcept = default;
  // Aborts the accept loop without waiting; connection tasks already
  // started end within their own bound.
  ~DiscoveryServer() = default;

  const corvane_core::ip::Endpoint& local_address() const noexcept { return local_; }
  // False once the accept loop has ended (shut down, or accepting failed).
  bool listening() const { return !accept_loop_.finished(); }

  // Aborts the accept loop and waits until it has ended.
  static boost::asio::awaitable<void> shutdown(DiscoveryServer server);

 private:
  DiscoveryServer(corvane_core::ip::Endpoint local, corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> loop)
      : local_(local), accept_loop_(std::move(loop)) {}

  corvane_core::ip::Endpoint local_;
  corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit> accept_loop_;
};

}  // namespace corvane_host_core::tailnet_discovery
