#include "corvane_viewer_core/io/relay.h"

#include <atomic>
#include <random>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/io/ws_conn.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"

namespace corvane_viewer_core::transport::relay {

namespace logging = corvane_core::logging;
namespace net = boost::asio;
using corvane_core::ws::OpenOutcome;
using corvane_core::ws::ReadOutcome;
using corvane_core::ws::WsConn;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::transport::relay";

std::int64_t counter_or_none(const std::optional<std::uint16_t>& c) { return c ? std::int64_t{*c} : -1; }

// Errors that say the connection is closed, was already closed, or was
// reset without a closing handshake.
bool says_closed(const boost::system::error_code& ec) {
  return ec == net::error::connection_reset || ec == net::error::connection_aborted || ec == net::error::broken_pipe ||
         ec == net::error::not_connected || ec == net::error::bad_descriptor || ec == net::error::operation_aborted ||
         ec == boost::beast::websocket::error::closed;
}

bool is_stream_end(const boost::system::error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated;
}

// The cause after our own close frame, for an error of the closing
// handshake.
std::optional<CloseCause> cause_after_local_close(const boost::system::error_code& ec) {
  if (is_stream_end(ec)) return CloseCause::ClosedByUs{};
  if (says_closed(ec)) return CloseCause::ClosedByUs{std::string(PEER_DID_NOT_ECHO)};
  return std::nullopt;
}

}  // namespace

std::vector<std::string> candidate_list(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < candidates.size() && i < MAX_CANDIDATES; ++i) {
    const auto trimmed = corvane_core::text::trim_unicode_whitespace(candidates[i]);
    if (trimmed.empty()) continue;
    bool repeat = false;
    for (const auto& taken : out) repeat = repeat || taken == trimmed;
    if (!repeat) out.emplace_back(trimmed);
  }
  return out;
}

std::optional<AccountLine> AccountWindow::record(corvane_proto::ByteView frame,
                                                 std::chrono::steady_clock::time_point now) {
  tally_.record(frame);
  clock_.arm(now);
  const auto elapsed = clock_.take_due(now);
  if (!elapsed) return std::nullopt;
  AccountLine line{corvane_core::clock::mono_us(), *elapsed, tally_};
  tally_ = corvane_proto::acct::ByteTally{};
  return line;
}

void emit_viewer_acct(const AccountLine& line) {
  const auto& t = line.tally;
  logging::info(kTarget, "[CV-ACCT-VIEWER] arrived",
                {{"acct_schema", std::uint32_t{1}},
                 {"t_mono_us", line.t_mono_us},
                 {"window_us", line.window_us},
                 {"in_video_bytes", t.video_bytes},
                 {"in_video_msgs", t.video_msgs},
                 {"in_audio_bytes", t.audio_bytes},
                 {"in_audio_msgs", t.audio_msgs},
                 {"in_other_bytes", t.other_bytes},
                 {"in_other_msgs", t.other_msgs},
                 {"vseq_lo", counter_or_none(t.vseq_lo)},
                 {"vseq_hi", counter_or_none(t.vseq_hi)}});
}

struct RelayClient::Task : TransportTask, std::enable_shared_from_this<RelayClient::Task> {
  Task(net::any_io_executor strand_in, std::vector<std::string> candidates_in, PlaneSender plane_in,
       corvane_core::channel::Receiver<Bytes> outbound_in, corvane_core::channel::Receiver<bool> close_in)
      : strand(std::move(strand_in)),
        candidates(std::move(candidates_in)),
        outbound(std::move(outbound_in)),
        close_signal(std::move(close_in)) {
    plane = std::move(plane_in);
  }

  // The cause of the end, or nothing for a quiet end.
  net::awaitable<std::optional<CloseCause>> run();
  net::awaitable<std::optional<CloseCause>> reader();
  net::awaitable<std::optional<CloseCause>> writer();
  net::awaitable<std::optional<CloseCause>> after_local_close(ReadOutcome read);
  ViewerInbound closed_notice(CloseCause cause) override { return ViewerInbound::RelayClosed{std::move(cause)}; }
  void finish() override {
    if (conn) conn->abort();
    plane = PlaneSender();
    outbound.close();
    close_signal.close();
    conn.reset();
    finished = true;
  }

  net::any_io_executor strand;
  std::vector<std::string> candidates;
  corvane_core::channel::Receiver<Bytes> outbound;
  corvane_core::channel::Receiver<bool> close_signal;
  std::shared_ptr<WsConn> conn;
  AccountWindow account;
  std::minstd_rand coin{std::random_device{}()};
  bool local_close = false;
  // The outcome of our closing handshake, and the timer whose wait ends
  // when it is known (cancelled then).
  std::optional<boost::system::error_code> close_result;
  std::optional<net::steady_timer> close_done;
  std::atomic<bool> finished{false};
};

net::awaitable<std::optional<CloseCause>> RelayClient::Task::run() {
  using namespace net::experimental::awaitable_operators;
  auto keep = shared_from_this();
  std::string last_error(NO_CANDIDATES);
  for (const auto& url : candidates) {
    if (auto refusal = corvane_core::ws_url::cleartext_refusal(url)) {
      logging::error(kTarget, "relay address refused", {{"error", *refusal}});
      last_error = std::move(*refusal);
      continue;
    }
    auto attempt = std::make_shared<WsConn>(strand);
    conn = attempt;
    const auto opened = co_await attempt->open(url, session_ws_options(), DIAL_TIMEOUT);
    if (aborted) co_return std::nullopt;
    if (opened.kind == OpenOutcome::Kind::Opened) break;
    attempt->abort();
    conn.reset();
    last_error = opened.kind == OpenOutcome::Kind::Failed ? opened.error : std::string(DIAL_DEADLINE_EXCEEDED);
  }
  if (!conn) co_return CloseCause::ConnectFailed{last_error};
  if (!co_await send_notice(plane, ViewerInbound::RelayUp{}) || aborted) {
    conn->abort();
    co_return std::nullopt;
  }

  close_done.emplace(strand, net::steady_timer::time_point::max());
  auto ended = co_await (reader() || writer());
  conn->abort();
  auto cause = std::visit([](auto& c) { return std::move(c); }, ended);
  if (aborted || !cause) co_return std::nullopt;
  const bool peer_echo = cause->is<CloseCause::PeerClose>() && local_close;
  if (cause->is<CloseCause::ClosedByUs>() || peer_echo) {
    logging::debug(kTarget, "relay transport closed (local close)",
                   {{"cause", cause->display()}, {"peer_echoed", cause->is<CloseCause::PeerClose>()}});
  } else {
    logging::info(kTarget, "relay transport closed", {{"cause", cause->display()}});
  }
  co_return cause;
}

net::awaitable<std::optional<CloseCause>> RelayClient::Task::reader() {
  for (;;) {
    auto in = co_await conn->read();
    switch (in.kind) {
      case ReadOutcome::Kind::Binary: {
        const auto now = std::chrono::steady_clock::now();
        const auto line = account.record(in.bytes, now);
        ARRIVAL_BYTES.fetch_add(in.bytes.size());
        if (offer_frame(plane, ViewerInbound::RelayFrame{now, std::move(in.bytes)}) == Offer::Closed) {
          conn->abort();
          co_return std::nullopt;
        }
        if (line) emit_viewer_acct(*line);
        break;
      }
      case ReadOutcome::Kind::Text:
        break;
      case ReadOutcome::Kind::Closed:
        co_return CloseCause::PeerClose{in.code, std::move(in.reason)};
      case ReadOutcome::Kind::Ended:
      case ReadOutcome::Kind::Error:
        if (local_close) co_return co_await after_local_close(std::move(in));
        if (in.kind == ReadOutcome::Kind::Ended) co_return CloseCause::StreamEnded{};
        co_return CloseCause::StreamError{in.error.message()};
    }
  }
}

// Once our close frame is out, a pending read ends as soon as the closing
// handshake takes over the stream; the handshake's outcome decides.
net::awaitable<std::optional<CloseCause>> RelayClient::Task::after_local_close(ReadOutcome read) {
  if (!close_result) co_await close_done->async_wait(net::as_tuple(net::use_awaitable));
  const auto ec = close_result.value_or(read.error);
  if (!ec) {
    auto [code, reason] = conn->close_reason();
    co_return CloseCause::PeerClose{code, std::move(reason)};
  }
  if (auto cause = cause_after_local_close(ec)) co_return cause;
  co_return CloseCause::StreamError{ec.message()};
}

net::awaitable<std::optional<CloseCause>> RelayClient::Task::writer() {
  using namespace net::experimental::awaitable_operators;
  for (;;) {
    // Both sources are looked at in a random order each turn.
    const bool close_first = (coin() & 1) != 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == close_first) {
        auto signal = close_signal.try_recv();
        if (!signal && signal.error() == corvane_core::channel::RecvError::Disconnected) {
          conn->abort();
          co_return std::nullopt;
        }
        if (signal && !local_close) {
          local_close = true;
          close_result = co_await conn->close();  // the reader reports the outcome
          close_done->cancel();
        }
      } else {
        auto next = outbound.try_recv();
        if (!next && next.error() == corvane_core::channel::RecvError::Disconnected) {
          conn->abort();
          co_return std::nullopt;
        }
        // After our close frame nothing more can be written: frames still
        // queued are discarded.
        if (next && !local_close) {
          if (const auto ec = co_await conn->write(*next); ec) {
            conn->abort();
            co_return CloseCause::SendFailed{ec.message()};
          }
        }
      }
    }
    if (outbound.size() == 0 && close_signal.size() == 0) co_await (outbound.wait_ready() || close_signal.wait_ready());
  }
}

RelayClient RelayClient::connect(net::any_io_executor executor, std::string url, PlaneSender plane) {
  return connect_candidates(std::move(executor), std::vector<std::string>{std::move(url)}, std::move(plane));
}

RelayClient RelayClient::connect_candidates(net::any_io_executor executor, const std::vector<std::string>& candidates,
                                            PlaneSender plane) {
  auto [out_tx, out_rx] = corvane_core::channel::unbounded<Bytes>();
  auto [close_tx, close_rx] = corvane_core::channel::unbounded<bool>();
  auto strand = net::make_strand(executor);
  auto task = std::make_shared<Task>(strand, candidate_list(candidates), std::move(plane), std::move(out_rx),
                                     std::move(close_rx));
  spawn_transport(task, strand, kTarget, "relay transport", task->run());
  return RelayClient(std::move(task), std::move(out_tx), std::move(close_tx));
}

RelayClient& RelayClient::operator=(RelayClient&& other) noexcept {
  if (this != &other) {
    abort();
    task_ = std::move(other.task_);
    outbound_ = std::move(other.outbound_);
    close_signal_ = std::move(other.close_signal_);
  }
  return *this;
}

RelayClient::~RelayClient() { abort(); }

bool RelayClient::finished() const noexcept { return !task_ || task_->finished.load(); }

void RelayClient::send(Bytes frame) { (void)outbound_.try_send(std::move(frame)); }

void RelayClient::abort() noexcept {
  if (!task_) return;
  outbound_ = corvane_core::channel::Sender<Bytes>();
  close_signal_ = corvane_core::channel::Sender<bool>();
  auto task = std::move(task_);
  net::post(task->strand, [task] {
    task->aborted = true;
    if (task->conn) task->conn->abort();
  });
}

net::awaitable<void> RelayClient::close() {
  if (!task_) co_return;
  if (!close_signal_.try_send(true)) {
    abort();
    co_return;
  }
  const auto deadline = std::chrono::steady_clock::now() + CLOSE_GRACE;
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!task_->finished.load() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(CLOSE_POLL);
    co_await timer.async_wait(net::use_awaitable);
  }
  abort();
}

}  // namespace corvane_viewer_core::transport::relay
