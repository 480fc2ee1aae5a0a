// What the viewer transports' tests read from the inbound plane: the next
// item with a time-out, the cause a closed notice carries, and a ws:// URL
// on 127.0.0.1 that refuses connections.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "corvane_viewer_core/transport.h"

namespace corvane_viewer_core::transport {
// GoogleTest prints a cause in its display form.
inline void PrintTo(const CloseCause& cause, std::ostream* os) { *os << cause.display(); }
}  // namespace corvane_viewer_core::transport

namespace corvane_testkit {

// The plane's next item, or nothing after `timeout` or when the plane is
// closed.
inline std::optional<corvane_viewer_core::transport::ViewerInbound> next_item(
    corvane_viewer_core::transport::PlaneReceiver& rx, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto item = rx.recv_timeout(timeout);
  if (!item) return std::nullopt;
  return std::move(*item);
}

// The cause `item` carries when it is the closed notice `Closed`
// (ViewerInbound::LanClosed or ViewerInbound::RelayClosed), else nothing.
template <class Closed>
std::optional<corvane_viewer_core::transport::CloseCause> closed_cause(
    const std::optional<corvane_viewer_core::transport::ViewerInbound>& item) {
  if (!item) return std::nullopt;
  if (const auto* c = item->get_if<Closed>()) return c->cause;
  return std::nullopt;
}

// A ws:// URL on 127.0.0.1 whose port nothing listens on.
inline std::string refused_ws_url() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = a.local_endpoint().port();
  a.close();
  return "ws://127.0.0.1:" + std::to_string(port) + "/ws";
}

}  // namespace corvane_testkit
