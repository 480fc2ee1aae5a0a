/*
 * Sends one confirm message to a host over a LAN client and waits for the pairing answer. The
 * client feeds inbound items into a bounded channel, and the loop here reads them until a frame
 * parses as an answer, the connection closes or the deadline passes.
 */
#include "corvane_viewer_core/io/tailnet_pair.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_viewer_core/io/lan.h"

namespace corvane_viewer_core::tailnet_pair {

namespace net = boost::asio;
using transport::ViewerInbound;

net::awaitable<std::expected<PairingInit, TailnetPairError>> pair_codeless(std::string url,
                                                                           std::vector<std::uint8_t> confirm,
                                                                           std::chrono::steady_clock::duration deadline) {
  using namespace net::experimental::awaitable_operators;
  const auto ex = co_await net::this_coro::executor;
  auto [tx, rx] = corvane_core::channel::bounded<ViewerInbound>(transport::SESSION_PLANE_CAPACITY);
  auto client = transport::lan::LanClient::connect(ex, std::move(url), std::move(tx));
  client.send(std::move(confirm));
  net::steady_timer timer(ex, deadline);
  // NoAnswer is the starting value, so the deadline path can simply break out.
  std::expected<PairingInit, TailnetPairError> outcome = std::unexpected(TailnetPairError::NoAnswer);
  bool done = false;
  while (!done) {
    // The queue is emptied before the timer is looked at, so an item already waiting is handled
    // even when the deadline has just passed.
    auto item = rx.try_recv();
    if (!item) {
      if (item.error() == corvane_core::channel::RecvError::Disconnected) {
        outcome = std::unexpected(TailnetPairError::Closed);
        break;
      }
      const auto woke = co_await (rx.wait_ready() || timer.async_wait(net::use_awaitable));
      if (woke.index() == 1) break;  // the deadline: NoAnswer
      continue;
    }
    if (const auto* frame = item->get_if<ViewerInbound::LanFrame>()) {
      // A frame that is no pairing answer is skipped and the wait goes on under the same deadline.
      if (auto answer = read_pairing_answer(frame->bytes)) {
        outcome = std::move(*answer);
        done = true;
      }
    } else if (item->is<ViewerInbound::LanClosed>()) {
      outcome = std::unexpected(TailnetPairError::Closed);
      done = true;
    }
  }
  // The client goes here (its destructor aborts the task), the plane after it.
  { auto gone = std::move(client); }
  rx.close();
  co_return outcome;
}

}  // namespace corvane_viewer_core::tailnet_pair
