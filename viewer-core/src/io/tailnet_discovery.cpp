/*
 * Asks one host over TCP for a discovery answer: connect, send a fixed request, read one line and
 * parse it. The exchange races a timer. The caller gets the answer, Unreachable when the connect
 * itself fails, or NoAnswer for a later failure or the deadline.
 */
#include "corvane_viewer_core/io/tailnet_discovery.h"

#include <array>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "corvane_core/ip_address_asio.h"

namespace corvane_viewer_core::tailnet_discovery {

namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

net::awaitable<std::expected<DiscoveryAnswer, ProbeError>> probe_exchange(tcp::socket& socket,
                                                                          corvane_core::ip::Endpoint address) {
  boost::system::error_code ec;
  co_await socket.async_connect(tcp::endpoint(corvane_core::ip::to_asio(address.address), address.port),
                                net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return std::unexpected(ProbeError::Unreachable);
  const std::size_t written =
      co_await net::async_write(socket, net::buffer(REQUEST), net::redirect_error(net::use_awaitable, ec));
  if (ec || written != REQUEST.size()) co_return std::unexpected(ProbeError::NoAnswer);
  std::string line;
  line.reserve(128);
  std::array<char, 256> chunk{};
  while (true) {
    const std::size_t n = co_await socket.async_read_some(net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
    // End of stream is let through, because a host may send its line without a newline and then
    // close; what was read so far is still parsed.
    if (ec && ec != net::error::eof) co_return std::unexpected(ProbeError::NoAnswer);
    if (n == 0) break;  // the host closed: parse what arrived
    line.append(chunk.data(), n);
    // Checked before the newline, so an over-long answer is refused even if it holds a complete
    // line, and the string outgrows the limit by one chunk at most.
    if (line.size() > MAX_ANSWER_BYTES) co_return std::unexpected(ProbeError::NoAnswer);
    if (line.find('\n') != std::string::npos) break;
    if (ec) break;
  }
  const auto answer = parse_answer(std::string_view(line).substr(0, line.find('\n')));
  if (!answer) co_return std::unexpected(ProbeError::NoAnswer);
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return *answer;
}

}  // namespace

net::awaitable<std::expected<DiscoveryAnswer, ProbeError>> probe(corvane_core::ip::Endpoint address,
                                                                 std::chrono::milliseconds timeout) {
  using namespace net::experimental::awaitable_operators;
  const auto ex = co_await net::this_coro::executor;
  tcp::socket socket(ex);
  net::steady_timer timer(ex, timeout);
  // The operator cancels the side that loses and waits for it to end, so socket and timer outlive
  // both operations. Index 1 is the timer, which also covers a connect still pending at the
  // deadline.
  auto outcome = co_await (probe_exchange(socket, address) || timer.async_wait(net::use_awaitable));
  if (outcome.index() == 1) co_return std::unexpected(ProbeError::NoAnswer);
  co_return std::move(std::get<0>(outcome));
}

}  // namespace corvane_viewer_core::tailnet_discovery
