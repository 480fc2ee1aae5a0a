// The control-dial slot: one permit for the whole process, so that at most
// one relay control dial (a presence refresh, the relay half of a wake)
// runs at a time, and a viewer session that starts waits for a dial in
// flight to end before it opens its own connection.
//
//   auto permit = co_await dial_guard::claim_control_dial(dial_guard::Claim::TryOnly);
//   if (!permit) ...                      // another dial holds the slot
//   ...                                   // the dial runs; the permit goes back when dropped
//
// The permit is an item in a channel of capacity one: claiming waits for
// room as a waiting send does (waiters are served in the order they began
// to wait and a try-only claim never overtakes them), releasing takes the
// item out again. Safe from any thread; the waiting claims are Asio
// coroutines.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/channel.h"

namespace corvane_viewer_core::dial_guard {

enum class Claim : std::uint8_t {
  Wait,     // wait for the permit, without a time limit
  TryOnly,  // take it only when it is free now
};

class ControlDialSlot;

// The permit; given back when dropped.
class DialPermit {
 public:
  DialPermit(DialPermit&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  DialPermit& operator=(DialPermit&& other) noexcept;
  DialPermit(const DialPermit&) = delete;
  DialPermit& operator=(const DialPermit&) = delete;
  ~DialPermit() { release(); }

  // Gives the permit back now (once; later calls do nothing).
  void release() noexcept;

 private:
  friend class ControlDialSlot;
  explicit DialPermit(ControlDialSlot* slot) noexcept : slot_(slot) {}
  ControlDialSlot* slot_;
};

class ControlDialSlot {
 public:
  ControlDialSlot();
  ControlDialSlot(const ControlDialSlot&) = delete;
  ControlDialSlot& operator=(const ControlDialSlot&) = delete;

  // The permit, waiting for it (Wait) or only when it is free now (TryOnly;
  // nothing when it is held or a claim is already waiting). A cancelled
  // wait takes nothing.
  boost::asio::awaitable<std::optional<DialPermit>> claim(Claim how);
  // The try-only claim, callable from plain threads.
  std::optional<DialPermit> try_claim();
  // Waits until no control dial holds the permit, taking it and giving it
  // back at once (a viewer session that is starting).
  boost::asio::awaitable<void> wait_until_free();
  // Whether a dial holds the permit now.
  bool held() const;

 private:
  friend class DialPermit;
  struct Token {};
  void give_back() noexcept;

  corvane_core::channel::Sender<Token> claims_;
  corvane_core::channel::Receiver<Token> holder_;
};

// The process-wide slot.
extern ControlDialSlot CONTROL_DIAL_SLOT;

// CONTROL_DIAL_SLOT.claim(how).
boost::asio::awaitable<std::optional<DialPermit>> claim_control_dial(Claim how);

}  // namespace corvane_viewer_core::dial_guard
