/*
 * Presents a child process's output and input as one byte stream with timed reads. A reader thread
 * owns the output descriptor and pushes chunks into a bounded channel; read() takes a chunk from
 * there and hands it out in pieces that fit the caller's buffer, while write() goes straight to
 * the child's input under a separate lock. The first data to arrive runs the peer hook, and a
 * failing hook ends the child and closes the input.
 */
#include "corvane_ssh_tunnel/io/pipe.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/thread.h"

namespace corvane_ssh_tunnel::pipe {

namespace {

constexpr std::size_t kChunk = 16384;
// Four waiting chunks hold at most 4 * 16384 = 65536 bytes. After that the reader thread blocks in
// its send, and the child's output backs up in its pipe.
constexpr std::size_t kChannel = 4;
constexpr auto kFirstReadWait = std::chrono::seconds(15);

// Data (1..16384 bytes), the end of the output (empty), or a read error.
struct Chunk {
  std::vector<std::uint8_t> data;
  std::optional<StreamError> error;
};

StreamError os_error(int err) { return {StreamErrorKind::Other, std::strerror(err), err}; }
StreamError broken_pipe() { return {StreamErrorKind::BrokenPipe, "broken pipe", EPIPE}; }

}  // namespace

struct TunnelStream::State {
  std::shared_ptr<process::OwnedChild> child;
  std::mutex incoming_mu;
  // Emptied when the hook fails, after which read() answers with a broken pipe.
  std::optional<corvane_core::channel::Receiver<Chunk>> incoming;
  std::thread reader;
  std::vector<std::uint8_t> pending;
  // Bytes of `pending` from here on are still undelivered; when it equals the size, read() needs a
  // new chunk.
  std::size_t pending_pos = 0;
  std::unique_ptr<askpass::AskpassBroker> broker;
  PeerHook peer_hook;
  // ssh's input: written on the writing side while the reading side may
  // close it (a failed hook).
  std::mutex in_mu;
  UniqueFd in;
  std::chrono::milliseconds read_timeout{500};
  bool first_read = true;

  // The join has to come last. The reader may be blocked in a send, which dropping the receiver
  // ends, or in a read of the child's output, which ends once the child is gone.
  ~State() {
    in.reset();
    {
      std::lock_guard lock(incoming_mu);
      incoming.reset();
    }
    if (child) child->terminate();
    if (reader.joinable()) reader.join();
  }
};

TunnelStream::TunnelStream(std::shared_ptr<process::OwnedChild> child, UniqueFd in, UniqueFd out,
                           std::unique_ptr<askpass::AskpassBroker> broker)
    : s_(std::make_unique<State>()) {
  auto [tx, rx] = corvane_core::channel::bounded<Chunk>(kChannel);
  s_->child = std::move(child);
  s_->in = std::move(in);
  s_->broker = std::move(broker);
  s_->incoming.emplace(std::move(rx));
  // A thread the system refuses leaves the stream without a reader: the
  // channel's sender goes with it, and the stream reads as ended.
  auto reader = corvane_core::thread::spawn("cv-ssh-read", [tx = std::move(tx), out = std::move(out)]() mutable {
    for (;;) {
      Chunk chunk;
      chunk.data.resize(kChunk);
      const ssize_t n = ::read(out.get(), chunk.data.data(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        chunk.data.clear();
        chunk.error = os_error(errno);
        (void)tx.blocking_send(std::move(chunk));
        return;
      }
      chunk.data.resize(static_cast<std::size_t>(n));
      // At the end of the output n is 0, so an empty chunk goes out as the end mark before the
      // thread stops. A refused send means the receiver is gone.
      if (!tx.blocking_send(std::move(chunk)) || n == 0) return;
    }
  });
  if (reader) s_->reader = std::move(*reader);
}

// A moved-from stream has no state left, so its methods must not be called.
TunnelStream::TunnelStream(TunnelStream&&) noexcept = default;
TunnelStream& TunnelStream::operator=(TunnelStream&&) noexcept = default;
TunnelStream::~TunnelStream() = default;

std::expected<std::size_t, StreamError> TunnelStream::read(std::span<std::uint8_t> buffer) {
  auto& s = *s_;
  const auto copy_pending = [&] {
    const std::size_t n = std::min(buffer.size(), s.pending.size() - s.pending_pos);
    std::memcpy(buffer.data(), s.pending.data() + s.pending_pos, n);
    s.pending_pos += n;
    return n;
  };
  if (buffer.empty()) return 0;
  // Leftovers go out without waiting: a 16384-byte chunk read with a 10000-byte buffer gives 10000
  // bytes, then 6384.
  if (s.pending_pos < s.pending.size()) return copy_pending();
  std::unique_lock lock(s.incoming_mu);
  if (!s.incoming) return std::unexpected(broken_pipe());
  // With the default 500 ms the wait is 15 s until data has been delivered once; a longer setting
  // such as 20 s is kept.
  const auto wait = s.first_read ? std::max<std::chrono::milliseconds>(s.read_timeout, kFirstReadWait) : s.read_timeout;
  auto next = s.incoming->recv_timeout(wait);
  // A timeout changes no state, so the caller may simply read again.
  if (!next) {
    if (next.error() == corvane_core::channel::RecvError::Timeout) {
      return std::unexpected(StreamError{StreamErrorKind::TimedOut, "timed out", ETIMEDOUT});
    }
    return std::unexpected(StreamError{StreamErrorKind::UnexpectedEof, "the tunnel's output has ended", 0});
  }
  if (next->error) return std::unexpected(*next->error);
  // The end mark reads as 0 once; a later read finds the channel closed and reports UnexpectedEof.
  if (next->data.empty()) return 0;
  s.pending = std::move(next->data);
  s.pending_pos = 0;
  if (s.peer_hook) {
    // Moved out before the call, so a hook runs once for each time it is set.
    auto hook = std::move(s.peer_hook);
    s.peer_hook = nullptr;
    if (auto ok = hook(); !ok) {
      // The chunk that triggered the hook is discarded, so the caller sees none of it.
      s.pending.clear();
      s.pending_pos = 0;
      s.incoming.reset();
      lock.unlock();
      // ssh goes first: a write waiting on its full input then returns, and
      // the input is closed once no write holds it.
      if (s.child) s.child->terminate();
      std::lock_guard in_lock(s.in_mu);
      s.in.reset();
      return std::unexpected(ok.error());
    }
  }
  s.first_read = false;
  s.broker.reset();
  return copy_pending();
}

std::expected<std::size_t, StreamError> TunnelStream::write(std::span<const std::uint8_t> bytes) {
  auto& s = *s_;
  std::lock_guard lock(s.in_mu);
  if (!s.in) return std::unexpected(broken_pipe());
  for (;;) {
    const ssize_t n = ::write(s.in.get(), bytes.data(), bytes.size());
    // The count may be less than was asked for; sending the rest is up to the caller.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EPIPE) return std::unexpected(broken_pipe());
    return std::unexpected(os_error(errno));
  }
}

std::expected<void, StreamError> TunnelStream::flush() {
  // Nothing is buffered on this side, so a flush just reports whether the input is still open.
  std::lock_guard lock(s_->in_mu);
  if (!s_->in) return std::unexpected(broken_pipe());
  return {};
}

void TunnelStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  // No timeout means 15 s here, not an endless wait.
  s_->read_timeout = timeout.value_or(std::chrono::milliseconds(kFirstReadWait));
}

std::chrono::milliseconds TunnelStream::read_timeout() const { return s_->read_timeout; }

void TunnelStream::on_peer_data(PeerHook hook) { s_->peer_hook = std::move(hook); }

}  // namespace corvane_ssh_tunnel::pipe
