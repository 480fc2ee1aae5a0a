// The viewer's relay WebSocket client: dials a short list of candidate relay
// URLs in order, carries binary frames both ways, reports on the inbound
// plane (RelayUp first, RelayFrame for every binary message, RelayClosed
// last), logs a per-window byte account of what the relay delivers, and can
// be closed gracefully. It neither reads nor builds relay messages: every
// frame its user sends travels as one binary message.
//
// One task per client on a strand of the executor it is given. Dropping the
// handle aborts the task at once (nothing more reaches the plane).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_proto/acct.h"
#include "corvane_viewer_core/io/transport.h"

namespace corvane_viewer_core::transport::relay {

inline constexpr std::size_t MAX_CANDIDATES = 4;
inline constexpr std::chrono::seconds DIAL_TIMEOUT{5};
inline constexpr std::chrono::milliseconds CLOSE_GRACE{300};
inline constexpr std::chrono::milliseconds CLOSE_POLL{10};
inline constexpr std::chrono::seconds ACCOUNT_WINDOW{1};

inline constexpr std::string_view NO_CANDIDATES = "no configured relay candidates";
inline constexpr std::string_view DIAL_DEADLINE_EXCEEDED = "relay dial deadline exceeded";
inline constexpr std::string_view PEER_DID_NOT_ECHO = "peer did not echo our close frame";

// The first four entries, each trimmed; empty ones and repeats (byte for
// byte, after trimming) are skipped. Later entries are never looked at.
std::vector<std::string> candidate_list(const std::vector<std::string>& candidates);

// One closed account window, as the "[CV-ACCT-VIEWER] arrived" line carries it.
struct AccountLine {
  std::uint64_t t_mono_us = 0;
  std::uint64_t window_us = 0;
  corvane_proto::acct::ByteTally tally;
};

// The per-window account of relay input. A window opens at the first frame
// after the previous one closed and closes at the first frame that arrives
// 1 s or more later, counting it too.
class AccountWindow {
 public:
  // Records one whole frame at `now`; the line to write when this frame
  // closed the window.
  std::optional<AccountLine> record(corvane_proto::ByteView frame, std::chrono::steady_clock::time_point now);

 private:
  corvane_proto::acct::ByteTally tally_;
  corvane_proto::acct::WindowClock clock_{ACCOUNT_WINDOW};
};

// Writes "[CV-ACCT-VIEWER] arrived" (info) with acct_schema 1, t_mono_us,
// window_us, the six counts and vseq_lo / vseq_hi (-1 without video).
void emit_viewer_acct(const AccountLine& line);

class RelayClient {
 public:
  // connect_candidates with the one URL.
  static RelayClient connect(boost::asio::any_io_executor executor, std::string url, PlaneSender plane);
  // Starts the relay task and returns at once.
  static RelayClient connect_candidates(boost::asio::any_io_executor executor, const std::vector<std::string>& candidates,
                                        PlaneSender plane);

  RelayClient(RelayClient&&) noexcept = default;
  RelayClient& operator=(RelayClient&& other) noexcept;
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;
  ~RelayClient();

  // Queues one frame; never blocks, never fails; discarded once the task ended.
  void send(Bytes frame);
  // The queue send() feeds, for a sender apart from the client: a send
  // fails once the task has ended. It does not keep the task alive.
  corvane_core::channel::Sender<Bytes> outbound_queue() const { return outbound_; }

  // Graceful close: asks the task to send a close frame, waits up to 300 ms
  // for it to end (polling every 10 ms), then aborts it. A task aborted here
  // sends no RelayClosed. Returns at once when the task has already ended.
  boost::asio::awaitable<void> close();

  // True once the task has ended (or was aborted).
  bool finished() const noexcept;

  struct Task;

 private:
  RelayClient(std::shared_ptr<Task> task, corvane_core::channel::Sender<Bytes> outbound,
              corvane_core::channel::Sender<bool> close_signal)
      : task_(std::move(task)), outbound_(std::move(outbound)), close_signal_(std::move(close_signal)) {}
  void abort() noexcept;

  std::shared_ptr<Task> task_;
  corvane_core::channel::Sender<Bytes> outbound_;
  corvane_core::channel::Sender<bool> close_signal_;
};

}  // namespace corvane_viewer_core::transport::relay
