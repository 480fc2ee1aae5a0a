#include "corvane_viewer_core/io/lan.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "corvane_core/io/run_on.h"
#include "corvane_core/io/task.h"
#include "corvane_core/io/ws_conn.h"
#include "corvane_core/logging.h"

namespace corvane_viewer_core::transport::lan {

namespace logging = corvane_core::logging;
using corvane_core::ws::OpenOutcome;
using corvane_core::ws::ReadOutcome;
using corvane_core::ws::WsConn;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::transport::lan";

std::uint64_t millis(std::chrono::nanoseconds d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// One connection: opens, then reads and writes concurrently on its strand
// until either side ends, then reports the cause.
struct LanClient::Task : TransportTask, std::enable_shared_from_this<LanClient::Task> {
  Task(boost::asio::any_io_executor strand_in, std::string url_in, PlaneSender plane_in,
       corvane_core::channel::Receiver<Bytes> outbound_in, std::chrono::steady_clock::duration timeout_in)
      : strand(std::move(strand_in)),
        url(std::move(url_in)),
        outbound(std::move(outbound_in)),
        timeout(timeout_in),
        conn(std::make_shared<WsConn>(strand)) {
    plane = std::move(plane_in);
  }

  // The cause of the end, or nothing for a quiet end.
  boost::asio::awaitable<std::optional<CloseCause>> run();
  boost::asio::awaitable<std::optional<CloseCause>> reader();
  boost::asio::awaitable<std::optional<CloseCause>> writer();
  ViewerInbound closed_notice(CloseCause cause) override { return ViewerInbound::LanClosed{std::move(cause)}; }
  void finish() override {
    conn->abort();
    plane = PlaneSender();
    outbound.close();
  }

  boost::asio::any_io_executor strand;
  std::string url;
  corvane_core::channel::Receiver<Bytes> outbound;
  std::chrono::steady_clock::duration timeout;
  std::shared_ptr<WsConn> conn;
};

boost::asio::awaitable<std::optional<CloseCause>> LanClient::Task::run() {
  using namespace boost::asio::experimental::awaitable_operators;
  auto keep = shared_from_this();
  const auto opened = co_await conn->open(url, session_ws_options(), timeout);
  if (aborted) co_return std::nullopt;

  if (opened.kind == OpenOutcome::Kind::TimedOut || opened.kind == OpenOutcome::Kind::Cancelled) {
    const auto ms = millis(timeout);
    logging::warn(kTarget, "LAN connect timed out \u2014 falling back (stale/firewall-dropped lan_url?)",
                  {{"url", url}, {"timeout_ms", ms}});
    co_return CloseCause::ConnectTimedOut{ms};
  }
  if (opened.kind == OpenOutcome::Kind::Failed) {
    logging::warn(kTarget, "LAN connect failed", {{"url", url}, {"error", opened.error}});
    co_return CloseCause::ConnectFailed{opened.error};
  }

  auto ended = co_await (reader() || writer());
  conn->abort();
  auto cause = std::visit([](auto& c) { return std::move(c); }, ended);
  if (aborted || !cause) co_return std::nullopt;
  logging::info(kTarget, "LAN transport closed", {{"cause", cause->display()}});
  co_return cause;
}

boost::asio::awaitable<std::optional<CloseCause>> LanClient::Task::reader() {
  for (;;) {
    auto in = co_await conn->read();
    switch (in.kind) {
      case ReadOutcome::Kind::Binary: {
        ARRIVAL_BYTES.fetch_add(in.bytes.size());
        const auto offered =
            offer_frame(plane, ViewerInbound::LanFrame{std::chrono::steady_clock::now(), std::move(in.bytes)});
        if (offered == Offer::Closed) {
          conn->abort();
          co_return std::nullopt;
        }
        break;
      }
      case ReadOutcome::Kind::Text:
        break;
      case ReadOutcome::Kind::Closed:
        co_return CloseCause::PeerClose{in.code, std::move(in.reason)};
      case ReadOutcome::Kind::Ended:
        co_return CloseCause::StreamEnded{};
      case ReadOutcome::Kind::Error:
        co_return CloseCause::StreamError{in.error.message()};
    }
  }
}

boost::asio::awaitable<std::optional<CloseCause>> LanClient::Task::writer() {
  for (;;) {
    auto next = outbound.try_recv();
    if (!next) {
      if (next.error() == corvane_core::channel::RecvError::Disconnected) {
        conn->abort();  // every sender is gone: end quietly
        co_return std::nullopt;
      }
      co_await outbound.wait_ready();
      continue;
    }
    if (const auto ec = co_await conn->write(*next); ec) {
      conn->abort();
      co_return CloseCause::SendFailed{ec.message()};
    }
  }
}

LanClient LanClient::connect(boost::asio::any_io_executor executor, std::string url, PlaneSender plane) {
  return connect_with_timeout(std::move(executor), std::move(url), std::move(plane), DEFAULT_CONNECT_TIMEOUT);
}

LanClient LanClient::connect_with_timeout(boost::asio::any_io_executor executor, std::string url, PlaneSender plane,
                                          std::chrono::steady_clock::duration timeout) {
  namespace net = boost::asio;
  auto [tx, rx] = corvane_core::channel::unbounded<Bytes>();
  auto strand = net::make_strand(executor);
  auto task = std::make_shared<Task>(strand, std::move(url), std::move(plane), std::move(rx), timeout);
  spawn_transport(task, strand, kTarget, "LAN transport", task->run());
  return LanClient(std::move(task), std::move(tx));
}

LanClient& LanClient::operator=(LanClient&& other) noexcept {
  if (this != &other) {
    abort();
    task_ = std::move(other.task_);
    outbound_ = std::move(other.outbound_);
  }
  return *this;
}

LanClient::~LanClient() { abort(); }

void LanClient::abort() noexcept {
  if (!task_) return;
  outbound_ = corvane_core::channel::Sender<Bytes>();
  auto task = std::move(task_);
  boost::asio::post(task->strand, [task] {
    task->aborted = true;
    task->conn->abort();
  });
}

void LanClient::send(Bytes frame) { (void)outbound_.try_send(std::move(frame)); }

boost::asio::awaitable<ProbeOutcome> probe_lan_endpoint(std::string url, std::chrono::nanoseconds timeout) {
  namespace net = boost::asio;
  auto strand = net::make_strand(co_await net::this_coro::executor);
  auto conn = std::make_shared<WsConn>(strand);
  auto opening = conn->open(url, {}, std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  const auto outcome = co_await corvane_core::task::run_on(strand, std::move(opening));
  switch (outcome.kind) {
    case OpenOutcome::Kind::Opened: {
      // The close runs on its own; the answer does not wait for it.
      auto close = [](std::shared_ptr<WsConn> c) -> net::awaitable<void> { co_await c->close(PROBE_CLOSE_GRACE); };
      corvane_core::task::spawn(strand, kTarget, "probe close", close(conn));
      co_return ProbeOutcome::Reachable;
    }
    case OpenOutcome::Kind::Failed:
      logging::info(kTarget, "[CV-VIEW] direct probe failed", {{"url", url}, {"error", outcome.error}});
      co_return ProbeOutcome::Failed;
    case OpenOutcome::Kind::TimedOut:
      logging::info(kTarget, "[CV-VIEW] direct probe timed out", {{"url", url}, {"timeout_ms", millis(timeout)}});
      co_return ProbeOutcome::TimedOut;
    case OpenOutcome::Kind::Cancelled:
      break;
  }
  throw boost::system::system_error(net::error::operation_aborted);
}

}  // namespace corvane_viewer_core::transport::lan
