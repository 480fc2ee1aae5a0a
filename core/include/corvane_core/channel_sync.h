// Channels between tasks and threads: bounded and unbounded multi-producer,
// single-consumer queues and one-shot replies. The one channel type of the
// program; every subsystem that hands items from one task or thread to
// another uses it.
//
// This header is the channel without its coroutine operations: the types,
// the non-waiting operations and the blocking ones for plain threads. It
// includes no networking library, so engines that only name channels or
// take items without waiting include it. Code on Asio coroutines includes
// channel.h, which adds async_send, async_recv and wait_ready (they are
// member templates whose bodies live there; calling one without channel.h
// does not compile).
//
//   auto [tx, rx] = channel::bounded<Item>(1024);
//   tx.try_send(item);                   // never waits: Full or Closed hand the item back
//   tx.send(item);                       // never waits: false when refused (the item is dropped)
//   co_await tx.async_send(item);        // waits for room; false once the receiver is gone (channel.h)
//   tx.blocking_send(item);              // the same from a plain thread
//   auto item = co_await rx.async_recv();   // nothing once disconnected (channel.h)
//   auto item = rx.recv();               // the same from a plain thread
//
// Semantics:
// - Capacity counts queued items. A non-waiting send is refused as Full
//   while the queue holds `capacity` items or while a waiting sender is
//   ahead of it: a waiting sender is never overtaken, and the items of
//   waiting senders enter the queue in the order they started waiting, as
//   soon as room appears. An unbounded channel is never Full.
// - Senders are copied to add producers. Once every sender is gone and
//   every queued item has been taken the receiver reports Disconnected;
//   items sent before the last sender went are delivered first.
// - Destroying the receiver, or calling close() on it, closes the channel
//   for senders: sends fail from then on (waiting ones complete with false,
//   queued items go with a destroyed receiver) and a closed receiver can
//   still take what was queued.
// - The async_* operations and wait_ready() are for Asio C++20 coroutines;
//   they use the executor of the calling coroutine and honour per-operation
//   cancellation (they throw boost::system::system_error with
//   operation_aborted). A cancelled async_send queued nothing unless it
//   reports true. recv, recv_timeout and blocking_send are for plain
//   threads and must not run on an io_context thread.
// - A select over several receivers (and timers) waits on wait_ready() of
//   each, for example with the || operator of awaitable_operators, and then
//   takes items with try_recv(). wait_ready() takes nothing, so cancelling
//   the losers of the select loses no item; async_recv() may lose the item
//   it took when a select discards its result, so keep it out of selects.
//
// All operations are thread-safe; a Receiver is used by one consumer at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace corvane_core::channel {

enum class TrySendError : std::uint8_t {
  Full,    // no room (or a waiting sender is ahead)
  Closed,  // the receiver is gone or closed
};

// A failed send gives the item back.
template <class T>
struct SendError {
  TrySendError kind;
  T value;
};

enum class RecvError : std::uint8_t {
  Empty,         // try_recv: nothing queued, senders remain
  Timeout,       // recv_timeout: nothing arrived in time, senders remain
  Disconnected,  // nothing queued and no sender left, or the receiver was closed
};

inline constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

namespace detail {

// Wakes one waiting operation: a coroutine (through a signal that lives in
// the coroutine's frame, fired by `fire_signal`; see channel.h) or a blocked
// thread. Fired under the channel's lock; the waiter unlinks itself under
// the same lock before its storage goes away, so a fired wake never dangles.
class Wake {
 public:
  using FireSignal = void (*)(void* signal) noexcept;

  Wake(void* signal, FireSignal fire_signal) noexcept : signal_(signal), fire_signal_(fire_signal) {}
  explicit Wake(std::condition_variable* cv) noexcept : cv_(cv) {}

  void fire() noexcept {
    if (fired_) return;
    fired_ = true;
    if (signal_ != nullptr) fire_signal_(signal_);
    if (cv_ != nullptr) cv_->notify_one();
  }
  bool fired() const noexcept { return fired_; }

 private:
  void* signal_ = nullptr;
  FireSignal fire_signal_ = nullptr;
  std::condition_variable* cv_ = nullptr;
  bool fired_ = false;
};

template <class T>
struct SendSlot {
  std::optional<T> item;
  Wake* wake = nullptr;
  bool done = false;  // handed over or refused
  bool sent = false;
};

template <class T>
struct State {
  explicit State(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 1;
  bool receiver_open = true;
  std::deque<SendSlot<T>*> send_waiters;  // oldest first
  std::vector<Wake*> ready_waiters;

  bool ready_locked() const noexcept { return !items.empty() || senders == 0 || !receiver_open; }

  void fire_ready_locked() noexcept {
    for (Wake* w : ready_waiters) w->fire();
    ready_waiters.clear();
  }

  // Pushes when there is room and nobody waits ahead.
  std::expected<void, SendError<T>> try_push_locked(T&& value) {
    if (!receiver_open) return std::unexpected(SendError<T>{TrySendError::Closed, std::move(value)});
    if (items.size() >= capacity || !send_waiters.empty()) {
      return std::unexpected(SendError<T>{TrySendError::Full, std::move(value)});
    }
    items.push_back(std::move(value));
    fire_ready_locked();
    return {};
  }

  std::expected<T, RecvError> try_pop_locked() {
    if (items.empty()) {
      return std::unexpected((senders == 0 || !receiver_open) ? RecvError::Disconnected : RecvError::Empty);
    }
    T value = std::move(items.front());
    items.pop_front();
    if (!send_waiters.empty() && receiver_open) {
      SendSlot<T>* slot = send_waiters.front();
      send_waiters.pop_front();
      items.push_back(std::move(*slot->item));
      slot->item.reset();
      slot->done = true;
      slot->sent = true;
      slot->wake->fire();
    }
    return value;
  }

  void unlink_locked(const SendSlot<T>* slot) noexcept {
    for (auto it = send_waiters.begin(); it != send_waiters.end(); ++it) {
      if (*it == slot) {
        send_waiters.erase(it);
        return;
      }
    }
  }

  void unlink_locked(const Wake* wake) noexcept {
    for (auto it = ready_waiters.begin(); it != ready_waiters.end(); ++it) {
      if (*it == wake) {
        ready_waiters.erase(it);
        return;
      }
    }
  }

  // Closes the channel for senders.
  void close_locked() noexcept {
    receiver_open = false;
    for (SendSlot<T>* slot : send_waiters) {
      slot->done = true;
      slot->sent = false;
      slot->wake->fire();
    }
    send_waiters.clear();
    fire_ready_locked();
  }
};

// The coroutine operations, defined in channel.h.
template <class T>
struct AsyncOps;

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // False for a default-constructed or moved-from sender.
  explicit operator bool() const noexcept { return state_ != nullptr; }

  // Queues without waiting.
  std::expected<void, SendError<T>> try_send(T value) const {
    if (!state_) return std::unexpected(SendError<T>{TrySendError::Closed, std::move(value)});
    std::lock_guard lock(state_->mu);
    return state_->try_push_locked(std::move(value));
  }

  // Queues without waiting; false when refused (Full or Closed), the item
  // then dropped.
  bool send(T value) const { return try_send(std::move(value)).has_value(); }

  // Queues, waiting for room; false when the receiver is gone or closes
  // while waiting. A coroutine (channel.h).
  template <class Ops = detail::AsyncOps<T>>
  auto async_send(T value) const {
    return Ops::send(state_, std::move(value));  // the waiting coroutine keeps the channel alive
  }

  // async_send() for plain threads: blocks until queued (true) or refused (false).
  bool blocking_send(T value) const {
    if (!state_) return false;
    std::condition_variable cv;
    detail::Wake wake(&cv);
    detail::SendSlot<T> slot;
    std::unique_lock lock(state_->mu);
    auto pushed = state_->try_push_locked(std::move(value));
    if (pushed) return true;
    if (pushed.error().kind == TrySendError::Closed) return false;
    slot.item.emplace(std::move(pushed.error().value));
    slot.wake = &wake;
    state_->send_waiters.push_back(&slot);
    cv.wait(lock, [&] { return slot.done; });
    return slot.sent;
  }

  // True while the receiver exists and has not been closed.
  bool receiver_alive() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mu);
    return state_->receiver_open;
  }

 private:
  friend class Receiver<T>;
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> with_capacity(std::size_t capacity);

  explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mu);
      if (--state_->senders == 0) state_->fire_ready_locked();
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

  // The next item if one is queued now.
  std::expected<T, RecvError> try_recv() {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(state_->mu);
    return state_->try_pop_locked();
  }

  // The next item; nothing once disconnected. A coroutine (channel.h).
  template <class Ops = detail::AsyncOps<T>>
  auto async_recv() {
    return Ops::recv(*this);
  }

  // Completes when try_recv would not answer Empty. Takes nothing. A
  // coroutine (channel.h).
  template <class Ops = detail::AsyncOps<T>>
  auto wait_ready() {
    return Ops::wait_ready(state_);
  }

  // The next item, waiting as long as it takes (plain threads); nothing
  // once disconnected.
  std::optional<T> recv() {
    auto item = blocking_wait(std::nullopt);
    if (item) return std::move(*item);
    return std::nullopt;
  }

  // The next item if one arrives within `timeout` (plain threads).
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return blocking_wait(std::chrono::steady_clock::now() +
                         std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Closes the channel for senders; queued items can still be taken.
  void close() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    state_->close_locked();
  }

  // Items queued now.
  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> with_capacity(std::size_t capacity);

  explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}

  // Builds the result from the value itself: returning the popped
  // std::expected by name makes clang check expected's converting
  // constructors, which recurse for aggregates (libstdc++ 12).
  static std::expected<T, RecvError> taken(T&& value) {
    return std::expected<T, RecvError>(std::in_place, std::move(value));
  }

  std::expected<T, RecvError> blocking_wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!state_) return std::unexpected(RecvError::Disconnected);
    std::condition_variable cv;
    detail::Wake wake(&cv);
    std::unique_lock lock(state_->mu);
    for (;;) {
      auto item = state_->try_pop_locked();
      if (item) return taken(std::move(*item));
      if (item.error() == RecvError::Disconnected) return std::unexpected(RecvError::Disconnected);
      wake = detail::Wake(&cv);
      state_->ready_waiters.push_back(&wake);
      bool woke = true;
      if (deadline) {
        woke = cv.wait_until(lock, *deadline, [&] { return wake.fired(); });
      } else {
        cv.wait(lock, [&] { return wake.fired(); });
      }
      state_->unlink_locked(&wake);
      if (!woke) {
        auto last = state_->try_pop_locked();
        if (last) return taken(std::move(*last));
        return std::unexpected(last.error() == RecvError::Empty ? RecvError::Timeout : last.error());
      }
    }
  }

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->close_locked();
      dropped.swap(state_->items);
    }
    state_.reset();
  }

  std::shared_ptr<detail::State<T>> state_;
};

// A channel that queues at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> with_capacity(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
  return with_capacity<T>(capacity);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  return with_capacity<T>(UNBOUNDED);
}

// One reply, sent at most once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(Sender<T> tx) : tx_(std::move(tx)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  OneshotSender(const OneshotSender&) = delete;
  OneshotSender& operator=(const OneshotSender&) = delete;

  // False when the receiver is gone (or this sender was used already).
  bool send(T value) {
    Sender<T> tx = std::move(tx_);
    return tx.send(std::move(value));
  }
  bool receiver_alive() const { return tx_.receiver_alive(); }

 private:
  Sender<T> tx_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(Receiver<T> rx) : rx_(std::move(rx)) {}

  // The reply; nothing (or Disconnected) when the sender went away without
  // one. async_recv is a coroutine (channel.h).
  template <class Ops = detail::AsyncOps<T>>
  auto async_recv() {
    return rx_.template async_recv<Ops>();
  }
  std::expected<T, RecvError> try_recv() { return rx_.try_recv(); }
  std::optional<T> recv() { return rx_.recv(); }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return rx_.recv_timeout(timeout);
  }

 private:
  Receiver<T> rx_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto [tx, rx] = with_capacity<T>(1);
  return {OneshotSender<T>(std::move(tx)), OneshotReceiver<T>(std::move(rx))};
}

}  // namespace corvane_core::channel
