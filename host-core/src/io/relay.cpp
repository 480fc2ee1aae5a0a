#include "corvane_host_core/io/relay.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <random>
#include <unistd.h>
#include <variant>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/io/task.h"
#include "corvane_core/io/ws_conn.h"
#include "corvane_core/logging.h"
#include "corvane_core/recovery.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/ws_url.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/relay_queue.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"

namespace corvane_host_core::transport::relay {
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
namespace logging = corvane_core::logging;
namespace ws = corvane_core::ws;
using Clock = std::chrono::steady_clock;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "corvane_host_core::transport::relay";
constexpr auto tuple_awaitable = net::as_tuple(net::use_awaitable);
// How long a shutting-down task waits for the relay to answer its close.
constexpr auto CLOSE_GRACE = std::chrono::seconds(2);

using SendCmd = RelayCmd::Send;
using SetSendBufferCmd = RelayCmd::SetSendBuffer;
using ReregisterCmd = RelayCmd::Reregister;
using ShutdownCmd = RelayCmd::Shutdown;

std::uint64_t frames_len(const std::vector<Bytes>& frames) {
  std::uint64_t n = 0;
  for (const auto& f : frames) n += f.size();
  return n;
}

void subtract_floor(std::atomic<std::uint64_t>& cell, std::uint64_t n) { (void)subtract_depth(cell, n); }

void store_max(std::atomic<std::uint64_t>& cell, std::uint64_t v) {
  std::uint64_t cur = cell.load();
  while (cur < v && !cell.compare_exchange_weak(cur, v)) {
  }
}

std::uint64_t micros(Clock::duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Messages up to MAX_INBOUND_MESSAGE, each written as one frame, the
// library's User-Agent kept in the upgrade, and Nagle's algorithm off:
// heartbeats and small control and input frames go out at once.
ws::Options relay_ws_options() {
  ws::Options o;
  o.max_message = MAX_INBOUND_MESSAGE;
  o.auto_fragment = false;
  o.user_agent = true;
  o.no_delay = true;
  return o;
}

bool is_message(const ws::ReadOutcome& in) {
  return in.kind == ws::ReadOutcome::Kind::Binary || in.kind == ws::ReadOutcome::Kind::Text;
}

const std::string kOrphaned = "relay session frames dropped: the connection they were queued for has ended";

}  // namespace

// The values the handles and the task share.
struct RelayClient::Shared {
  std::mutex wake_mu;
  // Posts the wake-up notification into the task; empty once it ended.
  std::function<void()> waker;

  std::atomic<std::uint64_t> queued_bytes{0};
  std::atomic<std::uint64_t> written_bytes{0};
  std::atomic<std::uint64_t> write_ms{0};
  std::mutex tally_mu;
  corvane_proto::acct::ByteTally tally;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> permit{false};
  std::atomic<std::uint64_t> send_buffer{0};
  std::atomic<std::uint64_t> stale_drops{0};
  std::mutex queue_mu;
  relay_queue::SendQueue queue;
  std::atomic<std::uint64_t> max_delay_us{0};
  std::atomic<bool> needs_keyframe{false};
  // The number of the registered connection; 0 between connections.
  std::atomic<std::uint64_t> registered{0};
  // Since when connects have failed in a row, and the relay's state as the
  // handle reports it.
  std::mutex trouble_mu;
  std::optional<RelayUnreachable> unreachable;
  // Session frames without their connection, and batches refused at the bound.
  logging::RateLimitedLog orphaned_log;
  logging::RateLimitedLog full_log;

  // Gives the notification one permit; it interrupts a connect or a wait.
  void notify() {
    permit.store(true);
    std::function<void()> w;
    {
      std::lock_guard lock(wake_mu);
      w = waker;
    }
    if (w) w();
  }
};

namespace {

using Shared = RelayClient::Shared;

// The connection task. Lives on its strand; every member is touched only there.
class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(net::strand<net::any_io_executor> strand, std::shared_ptr<Shared> shared,
       corvane_core::channel::Receiver<RelayCmd> commands, std::string url, RelayIdentity identity,
       InboundSender inbound, bool recovery, const RelayTiming& timing)
      : strand_(std::move(strand)),
        shared_(std::move(shared)),
        commands_(std::move(commands)),
        url_(std::move(url)),
        identity_(std::move(identity)),
        inbound_(std::move(inbound)),
        recovery_(recovery),
        link_(timing, recovery),
        signal_(strand_),
        backoff_timer_(strand_),
        reader_wait_(strand_),
        rng_(std::random_device{}()) {}

  // For the end handler: a connection was reported up and not yet closed.
  bool up_reported() const noexcept { return up_reported_; }
  InboundSender& inbound() noexcept { return inbound_; }

  ~Task() {
    release();
    {
      std::lock_guard lock(shared_->wake_mu);
      shared_->waker = nullptr;
    }
    // Batches that will never be written leave the queue and its byte count.
    commands_.close();
    std::lock_guard lock(shared_->queue_mu);
    while (auto cmd = commands_.try_recv()) {
      if (const auto* send = std::get_if<SendCmd>(&cmd->value)) {
        subtract_floor(shared_->queued_bytes, frames_len(send->frames));
        shared_->queue.pop_oldest();
      }
    }
    if (recovery_) corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.fetch_sub(1);
  }

  void install_waker() {
    std::weak_ptr<Task> weak = weak_from_this();
    auto strand = strand_;
    std::lock_guard lock(shared_->wake_mu);
    shared_->waker = [weak, strand] {
      net::post(strand, [weak] {
        if (auto t = weak.lock()) t->on_notify();
      });
    };
  }

  net::awaitable<void> run() {
    auto self = shared_from_this();
    // Every way out of the task closes the connection it holds (its reader
    // would otherwise keep the socket and the task alive).
    struct CloseOnExit {
      Task* task;
      ~CloseOnExit() { task->release(); }
    } close_on_exit{this};
    for (;;) {
      if (shared_->shutdown.load()) co_return;
      if (shared_->permit.exchange(false)) co_return;
      if (const auto opened = co_await connect(); opened != Connect::Opened) {
        LAST_CONNECT_FAILED.store(true);
        FAILED_CONNECTS.fetch_add(1);
        if (shared_->permit.exchange(false)) co_return;
        const auto now = Clock::now();
        const auto until =
            opened == Connect::TimedOut ? link_.connect_timed_out(url_, now) : link_.connect_failed(url_, now);
        note_connect_failure();
        if (!co_await wait_until(until)) co_return;
        continue;
      }
      LAST_CONNECT_FAILED.store(false);
      on_connected();
      if (const auto ec = co_await conn_->write(register_msg(identity_, url_, recovery_)); ec) {
        if (!co_await wait_until(link_.registration_failed(Clock::now()))) co_return;
        release();
        continue;
      }
      // Session frames queued from here on belong to this connection.
      current_ = ++connections_;
      shared_->registered.store(current_);
      // The relay answers again: before the runtime hears that it is up.
      {
        std::lock_guard lock(shared_->trouble_mu);
        shared_->unreachable.reset();
      }
      if (!co_await send_notice(inbound_, HostInbound::RelayUp{})) co_return;
      up_reported_ = true;
      switch (co_await serve()) {
        case Outcome::End:
          co_return;
        case Outcome::Disconnected:
          break;
      }
      release();
      up_reported_ = false;
      if (!co_await send_notice(inbound_, HostInbound::RelayClosed{})) co_return;
      if (!co_await wait_until(link_.disconnected(Clock::now()))) co_return;
    }
  }

 private:
  enum class Outcome : std::uint8_t { Disconnected, End };
  enum class Connect : std::uint8_t { Opened, Failed, TimedOut };
  // Timer: the link's next deadline (heartbeat or read deadline) is due.
  enum class Event : std::uint8_t { Inbound, Command, Timer };

  void on_notify() {
    backoff_timer_.cancel();
    notified_ = true;
    if (connecting_ && conn_) conn_->abort();
  }

  // Waits until the instant the link gave; false when the wake-up
  // notification came first.
  net::awaitable<bool> wait_until(Clock::time_point until) {
    if (shared_->permit.exchange(false)) co_return false;
    backoff_timer_.expires_at(until);
    co_await backoff_timer_.async_wait(tuple_awaitable);
    if (shared_->permit.exchange(false)) co_return false;
    link_.wait_completed();
    co_return true;
  }

  // One attempt: connect, TLS for wss:// and the upgrade, bounded together
  // by the connect time-out.
  net::awaitable<Connect> connect() {
    // The registration carries the agent token: never in the clear to
    // another machine.
    if (auto refusal = corvane_core::ws_url::cleartext_refusal(url_)) {
      logging::error(kTarget, "relay address refused", {{"error", *refusal}});
      last_error_ = *refusal;
      co_return Connect::Failed;
    }
    connecting_ = true;
    notified_ = false;
    conn_ = std::make_shared<ws::WsConn>(strand_);
    auto conn = conn_;
    const auto opened = co_await conn->open(url_, relay_ws_options(), link_.timing().connect_timeout);
    connecting_ = false;
    if (opened.kind == ws::OpenOutcome::Kind::Opened && !notified_) co_return Connect::Opened;
    last_error_ = opened.kind == ws::OpenOutcome::Kind::TimedOut
                      ? "no answer within " + corvane_core::clock::duration_text(link_.timing().connect_timeout)
                      : opened.error;
    release();
    co_return opened.kind == ws::OpenOutcome::Kind::TimedOut ? Connect::TimedOut : Connect::Failed;
  }

  // A connect failed: the first of a run is remembered, and once the
  // back-off has run up its ladder the handle says the relay does not answer.
  void note_connect_failure() {
    if (link_.connect_failures() == 1) failing_since_unix_ = corvane_core::clock::unix_now_secs();
    if (!link_.unreachable()) return;
    std::lock_guard lock(shared_->trouble_mu);
    shared_->unreachable = RelayUnreachable{last_error_, failing_since_unix_};
  }

  void on_connected() {
    const int handle = conn_->native_handle();
    const int fd = handle >= 0 ? ::dup(handle) : -1;
    if (fd >= 0) fd_dup_ = fd;
    relay_queue::apply_send_buffer(fd_dup_, shared_->send_buffer.load());
    video_drop_ = false;
    shared_->needs_keyframe.store(false);
  }

  void release() {
    ++generation_;
    current_ = 0;
    shared_->registered.store(0);
    heartbeat_due_.reset();
    if (conn_) {
      conn_->abort();
      conn_.reset();
    }
    if (fd_dup_) {
      ::close(*fd_dup_);
      fd_dup_.reset();
    }
    inbox_.reset();
    reader_wait_.cancel();
  }

  net::awaitable<void> reader(std::shared_ptr<Task> self, std::shared_ptr<ws::WsConn> conn, std::uint64_t gen) {
    for (;;) {
      auto in = co_await conn->read();
      if (gen != generation_) co_return;
      const bool failed = !is_message(in);
      // Arrival keeps the connection alive, also while the loop is busy
      // with a write.
      if (!failed) link_.on_control_frame(Clock::now());
      inbox_ = std::move(in);
      wake_loop();
      if (failed) co_return;
      // One message at a time: the next read starts once this one is handled.
      while (inbox_ && gen == generation_) {
        reader_wait_.expires_at(Clock::time_point::max());
        co_await reader_wait_.async_wait(tuple_awaitable);
      }
      if (gen != generation_) co_return;
    }
    (void)self;
  }

  // Wakes the serving loop. An expiry in the past, not a cancel: the loop's
  // timer wait inside `||` may not be started yet, and a cancel would miss
  // it and leave the message waiting for the next heartbeat.
  void wake_loop() { signal_.expires_at(Clock::time_point::min()); }

  // Starts the reader of the current connection. A reader that panics ends
  // the connection as a read error would, so the loop never waits for a
  // message that cannot come.
  void spawn_reader(std::uint64_t gen) {
    std::weak_ptr<Task> weak = weak_from_this();
    corvane_core::task::spawn(strand_, kTarget, "relay reader", reader(shared_from_this(), conn_, gen),
                              [weak, gen](const corvane_core::task::End& end) -> net::awaitable<void> {
                                auto t = weak.lock();
                                if (!end.panicked() || !t || t->generation_ != gen) co_return;
                                ws::ReadOutcome failed;
                                failed.error = net::error::operation_aborted;
                                t->inbox_ = std::move(failed);
                                t->wake_loop();
                              });
  }

  // Writes one message while the connection's clock keeps running: the
  // relay silent past the read deadline, or this write making no progress
  // for as long, ends the connection (false). A heartbeat that falls due
  // meanwhile is written right after.
  net::awaitable<bool> write_live(ByteView bytes) {
    auto conn = conn_;
    link_.write_started(Clock::now());
    const auto ended = co_await (conn->write(bytes) || watch_write(conn));
    link_.write_ended();
    if (ended.index() == 1 || std::get<0>(ended)) co_return false;
    while (heartbeat_due_) {
      const Bytes beat = std::move(*heartbeat_due_);
      heartbeat_due_.reset();
      if (!co_await write_live(beat)) co_return false;
    }
    co_return true;
  }

  // Runs the connection's deadlines while a write is pending. Returns, with
  // the socket closed so that the write ends too, when the connection is to
  // be given up; is cancelled when the write ends first.
  net::awaitable<void> watch_write(std::shared_ptr<ws::WsConn> conn) {
    net::steady_timer timer(strand_);
    for (auto due = link_.next_deadline(); due; due = link_.next_deadline()) {
      timer.expires_at(*due);
      auto [ec] = co_await timer.async_wait(tuple_awaitable);
      if (ec) co_return;
      auto tick = link_.tick(Clock::now());
      if (tick.dead) break;
      if (tick.heartbeat) heartbeat_due_ = std::move(tick.heartbeat);
    }
    conn->abort();
  }

  // Takes the next command into `pending_` without waiting.
  void poll_commands() {
    if (pending_ || commands_closed_) return;
    auto cmd = commands_.try_recv();
    if (cmd) {
      pending_ = std::move(*cmd);
    } else if (cmd.error() == corvane_core::channel::RecvError::Disconnected) {
      commands_closed_ = true;
    }
  }

  net::awaitable<Outcome> serve() {
    link_.registered(Clock::now());
    const std::uint64_t gen = generation_;
    std::weak_ptr<Task> weak = weak_from_this();
    // Pings, pongs and close frames count as inbound messages too.
    conn_->on_control([weak, gen] {
      if (auto t = weak.lock(); t && t->generation_ == gen) t->link_.on_control_frame(Clock::now());
    });
    spawn_reader(gen);

    for (;;) {
      poll_commands();
      const auto t = Clock::now();
      const auto due = link_.next_deadline();
      const bool ready[3] = {inbox_.has_value(), pending_.has_value() || commands_closed_, due && t >= *due};
      // None is preferred: the check starts at a random one each time.
      std::optional<Event> event;
      const unsigned start = std::uniform_int_distribution<unsigned>(0, 2)(rng_);
      for (unsigned i = 0; i < 3 && !event; ++i) {
        const unsigned k = (start + i) % 3;
        if (ready[k]) event = static_cast<Event>(k);
      }
      if (!event) {
        // The reader expires the timer when a message is in.
        signal_.expires_at(due.value_or(Clock::time_point::max()));
        co_await (commands_.wait_ready() || signal_.async_wait(tuple_awaitable));
        continue;
      }
      switch (*event) {
        case Event::Inbound: {
          ws::ReadOutcome in = std::move(*inbox_);
          inbox_.reset();
          reader_wait_.cancel();
          if (!is_message(in)) co_return Outcome::Disconnected;
          const auto verdict = link_.on_inbound(in.kind == ws::ReadOutcome::Kind::Binary, in.bytes, Clock::now());
          if (!verdict.deliver) break;
          if (verdict.token_rejection && !co_await clear_refused_token(*verdict.token_rejection)) {
            co_return Outcome::Disconnected;
          }
          if (offer_frame(inbound_, HostInbound::RelayFrame{std::move(in.bytes)}) == Offer::Closed) {
            release();
            co_return Outcome::End;
          }
          break;
        }
        case Event::Command: {
          if (!pending_) {
            // Every handle is gone.
            release();
            co_return Outcome::End;
          }
          RelayCmd cmd = std::move(*pending_);
          pending_.reset();
          if (auto* send = std::get_if<SendCmd>(&cmd.value)) {
            if (send->session && send->connection != current_) {
              drop_orphaned(*send);
            } else if (!co_await write_batch(*send)) {
              co_return Outcome::Disconnected;
            }
          } else if (auto* size = std::get_if<SetSendBufferCmd>(&cmd.value)) {
            relay_queue::apply_send_buffer(fd_dup_, size->bytes);
          } else if (std::holds_alternative<ReregisterCmd>(cmd.value)) {
            if (!co_await write_live(register_msg(identity_, url_, recovery_))) co_return Outcome::Disconnected;
          } else {
            co_await close_gracefully();
            co_await send_notice(inbound_, HostInbound::RelayClosed{});
            up_reported_ = false;
            release();
            co_return Outcome::End;
          }
          break;
        }
        case Event::Timer: {
          const auto tick = link_.tick(Clock::now());
          if (tick.dead) co_return Outcome::Disconnected;
          if (tick.heartbeat && !co_await write_live(*tick.heartbeat)) co_return Outcome::Disconnected;
          break;
        }
      }
    }
  }

  // Clears the stored token the relay refused (when one is stored) and
  // registers again without it. False when re-registering failed (the
  // connection is then dead).
  net::awaitable<bool> clear_refused_token(const std::string& reason) {
    const auto token = corvane_core::storage::load_agent_token();
    if (!token || token->empty()) co_return true;
    const auto saved = corvane_core::storage::save_agent_token("");
    const std::optional<std::string> error =
        saved ? std::nullopt : std::optional<std::string>(saved.error().to_string());
    if (!link_.token_cleared(reason, error)) co_return true;
    co_return co_await write_live(register_msg(identity_, url_, recovery_));
  }

  // A batch of session frames queued on a connection that has ended: the
  // session it was for ended with it.
  void drop_orphaned(const SendCmd& batch) {
    subtract_floor(shared_->queued_bytes, frames_len(batch.frames));
    {
      std::lock_guard lock(shared_->queue_mu);
      shared_->queue.pop_oldest();
    }
    shared_->orphaned_log.log(Clock::now(), logging::Level::Info, kTarget, kOrphaned,
                              {{"frames", batch.frames.size()}});
  }

  // Writes the frames of one batch that the stale-video rule lets through.
  net::awaitable<bool> write_batch(SendCmd& batch) {
    const auto took = Clock::now();
    relay_queue::BatchJudge judge(batch.video, took - batch.queued_at);
    std::uint64_t remaining = frames_len(batch.frames);
    bool ok = true;
    for (const Bytes& frame : batch.frames) {
      const auto wait = Clock::now() - batch.queued_at;
      const auto verdict = judge.judge(frame, wait, video_drop_);
      store_max(shared_->max_delay_us, micros(wait));
      shared_->needs_keyframe.store(video_drop_);
      remaining -= frame.size();
      subtract_floor(shared_->queued_bytes, frame.size());
      if (verdict == relay_queue::Verdict::Drop) {
        shared_->stale_drops.fetch_add(1);
        if (const auto count = stale_video_log_.admit()) {
          logging::info(kTarget, "[CV-HOST-RELAY-STALE] stale video dropped from the relay queue",
                        {{"dropped_total", count->total},
                         {"age_ms", std::chrono::duration_cast<std::chrono::milliseconds>(judge.age()).count()}});
        }
        continue;
      }
      const auto desc = corvane_proto::acct::ByteTally::describe(frame);
      const auto started = Clock::now();
      const bool written = co_await write_live(frame);
      const auto done = Clock::now();
      store_max(shared_->max_delay_us, micros(done - batch.queued_at));
      if (written) shared_->written_bytes.fetch_add(frame.size());
      {
        std::lock_guard lock(shared_->tally_mu);
        relay_queue::note_write_outcome(shared_->tally, desc, written);
      }
      shared_->write_ms.fetch_add(
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(done - started).count()));
      if (!written) {
        ok = false;
        break;
      }
    }
    subtract_floor(shared_->queued_bytes, remaining);
    {
      std::lock_guard lock(shared_->queue_mu);
      shared_->queue.pop_oldest();
    }
    co_return ok;
  }

  net::awaitable<void> close_gracefully() {
    // The relay's answer is awaited briefly; a failure is ignored.
    (void)co_await conn_->close(CLOSE_GRACE, websocket::close_code::normal);
  }

  net::strand<net::any_io_executor> strand_;
  std::shared_ptr<Shared> shared_;
  corvane_core::channel::Receiver<RelayCmd> commands_;
  std::optional<RelayCmd> pending_;
  bool commands_closed_ = false;
  std::string url_;
  RelayIdentity identity_;
  InboundSender inbound_;
  bool recovery_;
  // The connection's protocol: registration, heartbeat, read deadline,
  // backoff and token refusal.
  RelayConnection link_;

  net::steady_timer signal_;
  net::steady_timer backoff_timer_;
  net::steady_timer reader_wait_;
  std::shared_ptr<ws::WsConn> conn_;
  std::optional<int> fd_dup_;
  std::uint64_t generation_ = 0;
  std::optional<ws::ReadOutcome> inbox_;
  // Registered connections so far, and the number of the current one (0
  // between connections): session batches carry the number they were
  // queued on.
  std::uint64_t connections_ = 0;
  std::uint64_t current_ = 0;
  bool up_reported_ = false;
  // A heartbeat that fell due while a write was pending.
  std::optional<Bytes> heartbeat_due_;
  logging::RateLimitedLog stale_video_log_{logging::RateLimitedLog::POWERS_OF_TWO};
  bool connecting_ = false;
  bool notified_ = false;
  bool video_drop_ = false;
  // The last connect's error text, and when the current run of failed
  // connects began (Unix seconds).
  std::string last_error_;
  std::uint64_t failing_since_unix_ = 0;
  // Picks where the fair event check starts.
  std::minstd_rand rng_;
};

}  // namespace

RelayClient RelayClient::spawn(net::any_io_executor executor, std::string url, RelayIdentity identity,
                               InboundSender inbound) {
  return spawn_with_deadline(std::move(executor), std::move(url), std::move(identity), std::move(inbound),
                             RelayTiming{});
}

RelayClient RelayClient::spawn_with_deadline(net::any_io_executor executor, std::string url, RelayIdentity identity,
                                             InboundSender inbound, const RelayTiming& timing) {
  auto shared = std::make_shared<Shared>();
  auto [tx, rx] = corvane_core::channel::unbounded<RelayCmd>();
  const bool recovery = corvane_core::recovery::is_selected(url);
  if (recovery) corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.fetch_add(1);
  auto strand = net::make_strand(executor);
  auto task = std::make_shared<Task>(strand, shared, std::move(rx), std::move(url), std::move(identity),
                                     std::move(inbound), recovery, timing);
  task->install_waker();
  // The task lives until its end handler has run. A task that panicked
  // with a connection reported up still reports it closed.
  corvane_core::task::spawn(strand, kTarget, "relay", task->run(),
                            [task](const corvane_core::task::End& end) -> net::awaitable<void> {
                              if (end.panicked() && task->up_reported()) {
                                co_await send_notice(task->inbound(), HostInbound::RelayClosed{});
                              }
                            });
  return RelayClient(std::move(shared), std::move(tx));
}

bool RelayClient::push(RelayCmd cmd) const { return commands_.try_send(std::move(cmd)).has_value(); }

void RelayClient::reregister() const { push(RelayCmd{ReregisterCmd{}}); }

void RelayClient::shutdown() const {
  shared_->shutdown.store(true);
  push(RelayCmd{ShutdownCmd{}});
  shared_->notify();
}

bool RelayClient::send(Bytes frame) const {
  std::vector<Bytes> frames;
  frames.push_back(std::move(frame));
  return enqueue_messages(std::move(frames), false);
}

bool RelayClient::send_video_batch(std::vector<Bytes> frames) const {
  return enqueue_messages(std::move(frames), true);
}

bool RelayClient::enqueue_messages(std::vector<Bytes> frames, bool video) const {
  if (frames.empty()) return true;
  Shared& s = *shared_;
  const std::uint64_t total = frames_len(frames);
  const std::size_t count = frames.size();
  const bool session = relay_queue::holds_session_frames(frames, video);
  enum class Refusal : std::uint8_t { None, Orphaned, Full, Ended } refusal = Refusal::None;
  std::uint64_t queued = 0;
  auto now = Clock::now();
  {
    // The queue's order is the channel's order: both change under this lock.
    std::lock_guard lock(s.queue_mu);
    now = Clock::now();
    const std::uint64_t connection = s.registered.load();
    queued = s.queued_bytes.load();
    if (session && connection == 0) {
      refusal = Refusal::Orphaned;
    } else if (queued + total > relay_queue::MAX_QUEUED_BYTES) {
      refusal = Refusal::Full;
    } else {
      s.queue.push(now);
      s.queued_bytes.fetch_add(total);
      if (commands_.try_send(RelayCmd{SendCmd{std::move(frames), now, video, session, connection}})) return true;
      subtract_floor(s.queued_bytes, total);
      s.queue.pop_newest();
      refusal = Refusal::Ended;
    }
  }
  if (refusal == Refusal::Orphaned) {
    s.orphaned_log.log(now, logging::Level::Info, kTarget, kOrphaned, {{"frames", count}});
  } else if (refusal == Refusal::Full) {
    s.full_log.log(now, logging::Level::Warn, kTarget, "relay send queue full; frames refused",
                   {{"queued_bytes", queued}, {"bound_bytes", relay_queue::MAX_QUEUED_BYTES}, {"frames", count}});
  }
  return false;
}

void RelayClient::size_send_buffer(double video_bps, double audio_bps) const {
  const std::uint64_t size = relay_queue::send_buffer_target(video_bps, audio_bps);
  if (!relay_queue::send_buffer_moved(shared_->send_buffer.load(), size)) return;
  shared_->send_buffer.store(size);
  push(RelayCmd{SetSendBufferCmd{size}});
}

std::uint64_t RelayClient::outbound_depth() const { return shared_->queued_bytes.load(); }

std::pair<std::uint64_t, std::uint64_t> RelayClient::write_progress() const {
  return {shared_->written_bytes.load(), shared_->write_ms.load()};
}

Duration RelayClient::outbound_queue_age() const {
  Shared& s = *shared_;
  std::lock_guard lock(s.queue_mu);
  return s.queue.age(Clock::now());
}

std::pair<bool, double> RelayClient::take_queue_receipt() const {
  Shared& s = *shared_;
  const bool needs = s.needs_keyframe.load();
  const double delay_ms = static_cast<double>(s.max_delay_us.exchange(0)) / 1000.0;
  const double age_ms = std::chrono::duration<double, std::milli>(outbound_queue_age()).count();
  return {needs, std::max(delay_ms, age_ms)};
}

std::uint64_t RelayClient::stale_video_dropped() const { return shared_->stale_drops.load(); }

corvane_proto::acct::ByteTally RelayClient::take_wire_accounting() const {
  Shared& s = *shared_;
  std::lock_guard lock(s.tally_mu);
  return std::exchange(s.tally, corvane_proto::acct::ByteTally{});
}

bool RelayClient::needs_keyframe() const { return shared_->needs_keyframe.load(); }

bool RelayClient::video_handoff_paused(bool enabled) const {
  if (!enabled) return false;
  Shared& s = *shared_;
  std::lock_guard lock(s.queue_mu);
  return !s.queue.empty();
}

std::uint64_t RelayClient::send_buffer_requested() const { return shared_->send_buffer.load(); }

bool RelayClient::ended() const { return !commands_.receiver_alive(); }

std::optional<RelayUnreachable> RelayClient::unreachable() const {
  std::lock_guard lock(shared_->trouble_mu);
  return shared_->unreachable;
}

Bytes register_msg(const RelayIdentity& identity, std::string_view url, bool recovery) {
  const auto token = corvane_core::recovery::registration_token(url, recovery);
  std::optional<std::string> chosen;
  std::vector<std::string> ids;
  if (!token) {
    chosen = "recovery-enrollment-required";
  } else if (token->has_value()) {
    chosen = **token;
  }
  if (chosen) {
    for (const auto& client : corvane_core::storage::load_paired_clients()) ids.push_back(client.user_id);
  }
  return control::build_agent_register(identity.device_id, identity.host_name, identity.platform,
                                       identity.host_version,
                                       chosen ? std::optional<std::string_view>(*chosen) : std::nullopt, ids);
}

}  // namespace corvane_host_core::transport::relay
