/*
 * Plays a tailnet from scripted answers: each operation notes its name and address or url in
 * calls, then takes the next answer from its own queue. The awaitable operations are lazy
 * coroutines, so their entry appears when they are awaited, whereas pin() records at once.
 */
#include "corvane_testkit/fake_tailnet_connect_ops.h"

#include <stdexcept>

namespace corvane_testkit {

namespace net = boost::asio;

namespace fake_tailnet_connect_ops_detail {
namespace {

template <class T>
T next(std::deque<T>& queue, const char* what) {
  if (queue.empty()) throw std::logic_error(std::string("no scripted answer for ") + what);
  T value = queue.front();
  // The last answer stays and repeats: a queue of A, B gives A, B, B and so on, so a test scripts
  // only the changes. A queue that was never filled throws instead.
  if (queue.size() > 1) queue.pop_front();
  return value;
}

std::string text_of(const corvane_core::ip::Endpoint& address) {
  return address.address.to_string() + ":" + std::to_string(address.port);
}

}  // namespace
}  // namespace fake_tailnet_connect_ops_detail

namespace d = fake_tailnet_connect_ops_detail;

net::awaitable<FakeTailnetConnectOps::StatusResult> FakeTailnetConnectOps::status() {
  calls.emplace_back("status");
  co_return d::next(statuses, "status");
}

FakeTailnetConnectOps::PinResult FakeTailnetConnectOps::pin() {
  calls.emplace_back("pin");
  return d::next(pins, "pin");
}

net::awaitable<FakeTailnetConnectOps::ProbeResult> FakeTailnetConnectOps::probe(corvane_core::ip::Endpoint address) {
  calls.push_back("probe " + d::text_of(address));
  co_return d::next(probes, "probe");
}

net::awaitable<FakeTailnetConnectOps::WhoisResult> FakeTailnetConnectOps::whois(corvane_core::ip::Endpoint address) {
  calls.push_back("whois " + d::text_of(address));
  co_return d::next(whoises, "whois");
}

net::awaitable<FakeTailnetConnectOps::PairResult> FakeTailnetConnectOps::pair(std::string url,
                                                                              std::vector<std::uint8_t> confirm) {
  calls.push_back("pair " + url);
  confirms.push_back(std::move(confirm));
  co_return d::next(pairs, "pair");
}

}  // namespace corvane_testkit
