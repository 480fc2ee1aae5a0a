/*
 * Buffers input events behind one mutex and merges pointer motion: enqueue puts a newer move or
 * drag in place of the pending one, each in its own slot. Other events queue in order. next and
 * drain take the queue first, then the drag, then the move.
 */
#include "corvane_viewer_core/mailbox.h"

#include <utility>

namespace corvane_viewer_core::mailbox {

namespace {

using corvane_proto::MouseEvent;
using corvane_proto::MouseEventType;

std::optional<MouseEventType> mouse_type(const InputEvent& event) {
  if (const auto* mouse = std::get_if<MouseEvent>(&event)) return mouse->event_type;
  return std::nullopt;
}

}  // namespace

void InputMailbox::flush_drag_locked() {
  if (pending_drag_) {
    queue_.push_back(std::move(*pending_drag_));
    pending_drag_.reset();
  }
}

void InputMailbox::enqueue(InputEvent event) {
  std::lock_guard lock(mu_);
  const auto type = mouse_type(event);
  if (type == MouseEventType::Move) {
    pending_move_ = std::move(event);
    return;
  }
  if (type == MouseEventType::LeftDragged) {
    pending_drag_ = std::move(event);
    return;
  }
  // The pending drag goes in ahead of the event, so that a button release does not overtake the
  // last drag position: drag d1, drag d2, release u leave d2, u in the queue. A pending move stays
  // in its slot and comes out later.
  flush_drag_locked();
  queue_.push_back(std::move(event));
}

// Queues the event as it is, with no merging even for a move or a drag.
void InputMailbox::enqueue_discrete(InputEvent event) {
  std::lock_guard lock(mu_);
  flush_drag_locked();
  queue_.push_back(std::move(event));
}

std::optional<InputEvent> InputMailbox::next_locked() {
  std::optional<InputEvent> out;
  if (!queue_.empty()) {
    out = std::move(queue_.front());
    queue_.pop_front();
  } else if (pending_drag_) {
    out = std::move(pending_drag_);
    pending_drag_.reset();
  } else if (pending_move_) {
    out = std::move(pending_move_);
    pending_move_.reset();
  }
  return out;
}

std::optional<InputEvent> InputMailbox::next() {
  std::lock_guard lock(mu_);
  return next_locked();
}

std::vector<InputEvent> InputMailbox::drain() {
  std::lock_guard lock(mu_);
  std::vector<InputEvent> out;
  while (auto event = next_locked()) out.push_back(std::move(*event));
  return out;
}

}  // namespace corvane_viewer_core::mailbox
