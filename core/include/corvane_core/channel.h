// An unbounded multi-producer, single-consumer channel between threads.
//
//   auto [tx, rx] = channel::unbounded<Item>();
//
// Senders are copied freely (each copy counts as one sender) and never wait.
// The one receiver takes items in the order they were sent, blocking,
// with a time-out, or without waiting. Once every sender is gone and the
// queue is empty the receiver reports Disconnected; items sent before the
// last sender went are still delivered first. Once the receiver is gone a
// send fails and the item is dropped at once.
//
// This is for plain threads (a decode thread, a platform callback); tasks of
// the asynchronous runtime use the runtime's own channels.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane_core::channel {

enum class RecvError : unsigned char {
  Empty,         // try_recv: nothing queued, senders remain
  Timeout,       // recv_timeout: nothing arrived in time, senders remain
  Disconnected,  // every sender is gone and nothing is queued
};

namespace detail {

template <class T>
struct Shared {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded();

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { attach(); }
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      detach();
      shared_ = other.shared_;
      attach();
    }
    return *this;
  }
  Sender(Sender&& other) noexcept : shared_(std::move(other.shared_)) {}
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues the item; false (the item dropped) when the receiver is gone.
  bool send(T item) const {
    if (!shared_) return false;
    {
      std::lock_guard lock(shared_->mu);
      if (!shared_->receiver_alive) return false;
      shared_->items.push_back(std::move(item));
    }
    shared_->ready.notify_one();
    return true;
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    if (!shared_) return false;
    std::lock_guard lock(shared_->mu);
    return shared_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  void attach() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mu);
    ++shared_->senders;
  }
  void detach() noexcept {
    if (!shared_) return;
    bool last = false;
    {
      std::lock_guard lock(shared_->mu);
      last = --shared_->senders == 0;
    }
    if (last) shared_->ready.notify_all();
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, waiting as long as it takes; nothing when disconnected.
  std::optional<T> recv() {
    if (!shared_) return std::nullopt;
    std::unique_lock lock(shared_->mu);
    shared_->ready.wait(lock, [&] { return !shared_->items.empty() || shared_->senders == 0; });
    return pop(lock);
  }

  // The next item if one arrives within `timeout`.
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!shared_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(shared_->mu);
    const bool woke = shared_->ready.wait_for(lock, timeout, [&] {
      return !shared_->items.empty() || shared_->senders == 0;
    });
    if (!woke) return std::unexpected(RecvError::Timeout);
    if (auto item = pop(lock)) return std::move(*item);
    return std::unexpected(RecvError::Disconnected);
  }

  // The next item if one is queued now.
  std::expected<T, RecvError> try_recv() {
    if (!shared_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(shared_->mu);
    if (auto item = pop(lock)) return std::move(*item);
    return std::unexpected(shared_->senders == 0 ? RecvError::Disconnected : RecvError::Empty);
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> unbounded<T>();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::optional<T> pop(std::unique_lock<std::mutex>&) {
    if (shared_->items.empty()) return std::nullopt;
    T item = std::move(shared_->items.front());
    shared_->items.pop_front();
    return item;
  }

  // Marks the receiver gone and drops what is still queued.
  void close() noexcept {
    if (!shared_) return;
    std::deque<T> left;
    {
      std::lock_guard lock(shared_->mu);
      shared_->receiver_alive = false;
      left.swap(shared_->items);
    }
    shared_.reset();
  }

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

}  // namespace corvane_core::channel
