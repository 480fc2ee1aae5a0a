/*
 * Answers small discovery requests over TCP, with a cap on how many connections are served at
 * once. DiscoveryServer::start opens the listener and spawns the accept loop, which takes a permit
 * for a connection before giving it a task of its own. That task reads a fixed-size request, has
 * decide judge it on a blocking worker, and writes back a line if there is an answer. Permits is
 * the state shared between the loop and the connection tasks.
 */
#include "corvane_host_core/io/tailnet_discovery.h"

#include <atomic>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane_core/io/task.h"
#include "corvane_core/ip_address_asio.h"

namespace corvane_host_core::tailnet_discovery {

namespace net = boost::asio;
using tcp = net::ip::tcp;
namespace rt = corvane_core::runtime;

namespace {

// How many connections are being served; taken without waiting.
struct Permits {
  std::atomic<std::size_t> held{0};

  bool try_take() {
    std::size_t now = held.load();
    while (now < MAX_CONCURRENT) {
      // A failed exchange reloads now, so the limit is tested again against the fresh count and
      // held cannot pass MAX_CONCURRENT.
      if (held.compare_exchange_weak(now, now + 1)) return true;
    }
    return false;
  }
};

// Gives its permit back when the connection's task frame goes.
struct PermitGuard {
  std::shared_ptr<Permits> permits;
  PermitGuard(std::shared_ptr<Permits> p) : permits(std::move(p)) {}
  // Moving empties the source pointer, so the permit is given back once, by the last holder.
  PermitGuard(PermitGuard&& other) noexcept : permits(std::move(other.permits)) {}
  PermitGuard(const PermitGuard&) = delete;
  PermitGuard& operator=(const PermitGuard&) = delete;
  PermitGuard& operator=(PermitGuard&&) = delete;
  ~PermitGuard() {
    if (permits) permits->held.fetch_sub(1);
  }
};

net::awaitable<void> serve_bounded(tcp::socket stream, corvane_core::ip::Endpoint caller, AnswerSource answer_source,
                                   std::shared_ptr<tw::TailnetVerifier> verifier, PermitGuard permit) {
  using namespace net::experimental::awaitable_operators;
  net::steady_timer bound(co_await net::this_coro::executor, CONNECTION_TIMEOUT);
  // Whichever side finishes first cancels the other, and the operator waits for both to end, so
  // the permit covers serve_one's unwinding too.
  co_await (serve_one(std::move(stream), caller, std::move(answer_source), std::move(verifier)) ||
            bound.async_wait(net::use_awaitable));
  (void)permit;  // held until here
}

net::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<tw::TailnetVerifier> verifier,
                                 AnswerSource answer_source) {
  auto permits = std::make_shared<Permits>();
  const auto ex = acceptor.get_executor();
  while (true) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::would_block || ec == net::error::try_again) continue;
    if (ec) break;
    // At the limit the new connection is closed at once instead of queued, which keeps the loop
    // accepting.
    if (!permits->try_take()) {
      socket.close(ec);
      continue;
    }
    // Guarded before anything else can fail, so every later way out of this pass returns the
    // permit.
    PermitGuard permit(permits);
    const auto peer = socket.remote_endpoint(ec);
    if (ec) continue;  // gone already; the permit goes with the guard
    // A strand per connection keeps the two sides of the || operators from running at the same
    // moment on a multi-threaded executor.
    corvane_core::task::spawn(net::make_strand(ex), LOG_TARGET, "tailnet discovery connection",
                              serve_bounded(std::move(socket), corvane_core::ip::from_asio(peer), answer_source,
                                            verifier, std::move(permit)));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
}

}  // namespace

// Sends a reply only when the full request arrives in time and both decide and answer_line yield a
// value; otherwise the peer just sees the connection close.
net::awaitable<void> serve_one(tcp::socket stream, corvane_core::ip::Endpoint caller, AnswerSource answer_source,
                               std::shared_ptr<tw::TailnetVerifier> verifier) {
  using namespace net::experimental::awaitable_operators;
  const auto ex = co_await net::this_coro::executor;
  std::string request(REQUEST.size(), '\0');
  boost::system::error_code ec;
  net::steady_timer timer(ex, REQUEST_TIMEOUT);
  const auto read = co_await (net::async_read(stream, net::buffer(request), net::transfer_exactly(request.size()),
                                              net::redirect_error(net::use_awaitable, ec)) ||
                              timer.async_wait(net::use_awaitable));
  // Index 1 means the timer won. A failed or short read still finishes as index 0, because
  // redirect_error stores the error in ec instead of throwing, so both need testing.
  if (read.index() == 1 || ec) co_return;  // the socket closes with the frame
  // The work and its awaitable are named: g++ 12 destroys a lambda
  // temporary inside a co_await expression twice.
  auto work = [request, caller, answer_source, verifier] { return decide(request, caller, answer_source, *verifier); };
  // The work runs off the coroutine's executor, so a slow decide does not hold up other
  // connections. It owns copies of the request and the verifier pointer, and so does not depend on
  // this frame staying alive.
  auto judged = rt::spawn_blocking(std::move(work));
  const auto answer = co_await std::move(judged);
  if (!answer) co_return;
  const auto line = answer_line(*answer);
  if (!line) co_return;
  co_await net::async_write(stream, net::buffer(*line), net::redirect_error(net::use_awaitable, ec));
  stream.shutdown(tcp::socket::shutdown_send, ec);
  stream.close(ec);
}

std::expected<DiscoveryServer, boost::system::error_code> DiscoveryServer::start(
    const net::any_io_executor& executor, corvane_core::ip::Endpoint bind_address,
    std::shared_ptr<tw::TailnetVerifier> verifier, AnswerSource answer_source) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(executor);
  const tcp::endpoint at(corvane_core::ip::to_asio(bind_address.address), bind_address.port);
  acceptor.open(at.protocol(), ec);
  // Address reuse must be set before bind to have effect. Each step runs only if the ones before
  // it succeeded, so ec keeps the first error.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(ec);
  // Read back from the socket, since binding to port 0 lets the system choose the port.
  const auto local = acceptor.local_endpoint(ec);
  if (ec) return std::unexpected(ec);
  auto loop = rt::spawn(executor, LOG_TARGET, "tailnet discovery accept loop",
                        accept_loop(std::move(acceptor), std::move(verifier), std::move(answer_source)));
  return DiscoveryServer(corvane_core::ip::from_asio(local), std::move(loop));
}

net::awaitable<void> DiscoveryServer::shutdown(DiscoveryServer server) {
  // Abort only asks the loop to stop; the join after it waits until it has. Connection tasks were
  // spawned separately and are not waited for here.
  server.accept_loop_.abort();
  (void)co_await server.accept_loop_.join();
}

}  // namespace corvane_host_core::tailnet_discovery
