/*
 * Lets one control dial run at a time by using a one-place channel as the lock: claiming sends a
 * token in, and giving back receives it out again. A permit points to its slot and so carries the
 * duty to give the token back, which is what lets the next waiting claim proceed.
 */
#include "corvane_viewer_core/io/dial_guard.h"

namespace corvane_viewer_core::dial_guard {

DialPermit& DialPermit::operator=(DialPermit&& other) noexcept {
  if (this != &other) {
    // The permit held so far is given back first; overwriting slot_ without this would leave its
    // token in the channel and block later claims.
    release();
    slot_ = other.slot_;
    other.slot_ = nullptr;
  }
  return *this;
}

void DialPermit::release() noexcept {
  if (slot_ == nullptr) return;
  slot_->give_back();
  slot_ = nullptr;
}

ControlDialSlot::ControlDialSlot() {
  auto [tx, rx] = corvane_core::channel::bounded<Token>(1);
  claims_ = std::move(tx);
  holder_ = std::move(rx);
}

boost::asio::awaitable<std::optional<DialPermit>> ControlDialSlot::claim(Claim how) {
  if (how == Claim::TryOnly) co_return try_claim();
  // The receiver lives as long as the slot, so the send only ends by
  // handing the token over (or by cancellation, which throws).
  const bool taken = co_await claims_.async_send(Token{});
  if (!taken) co_return std::nullopt;
  co_return DialPermit(this);
}

std::optional<DialPermit> ControlDialSlot::try_claim() {
  if (!claims_.try_send(Token{})) return std::nullopt;
  return DialPermit(this);
}

boost::asio::awaitable<void> ControlDialSlot::wait_until_free() {
  auto permit = co_await claim(Claim::Wait);
  if (permit) permit->release();
}

bool ControlDialSlot::held() const { return holder_.size() > 0; }

void ControlDialSlot::give_back() noexcept { (void)holder_.try_recv(); }

ControlDialSlot CONTROL_DIAL_SLOT;

boost::asio::awaitable<std::optional<DialPermit>> claim_control_dial(Claim how) {
  return CONTROL_DIAL_SLOT.claim(how);
}

}  // namespace corvane_viewer_core::dial_guard
