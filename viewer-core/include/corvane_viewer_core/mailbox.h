// The ordered outbound queue of a viewer session.
//
// The window's event monitor puts keyboard and pointer events in (button
// presses and releases, keys and scrolls with enqueue_discrete; pointer
// moves and drags with enqueue, which coalesces them); the session loop
// puts clipboard texts and other prepared messages in with enqueue, and
// every 4 ms drains the mailbox and seals and sends each item in order.
//
// Coalescing keeps one pending move and one pending drag (the latest of
// each): a burst of motion costs one message. A pending drag is always sent
// before the click or key that followed it; a pending move after everything
// queued. Every mouse event carries its own absolute position, so the
// final pointer position is the latest move.
//
// Thread-safe: every operation runs under the mailbox's own mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "corvane_proto/codec.h"
#include "corvane_proto/input_event.h"

namespace corvane_viewer_core::mailbox {

// An encoded clipboard body, sent as CLIPBOARD.
struct ClipboardText {
  corvane_proto::Bytes body;
  friend bool operator==(const ClipboardText&, const ClipboardText&) = default;
};

// A message type and encoded body, sent sealed with that type (clipboard
// image blob messages and similar prepared frames).
struct Outbound {
  std::uint8_t msg_type = 0;
  corvane_proto::Bytes body;
  friend bool operator==(const Outbound&, const Outbound&) = default;
};

// KEY_INPUT, MOUSE_INPUT, CLIPBOARD or a prepared message.
using InputEvent = std::variant<corvane_proto::KeyEvent, corvane_proto::MouseEvent, ClipboardText, Outbound>;

class InputMailbox {
 public:
  // A Move replaces the pending move, a LeftDragged the pending drag.
  // Anything else first moves a pending drag to the end of the queue, then
  // is appended.
  void enqueue(InputEvent event);
  // Moves a pending drag to the end of the queue, then appends the event
  // whatever its type (a move or drag given here is not coalesced).
  void enqueue_discrete(InputEvent event);
  // The front of the queue; else the pending drag; else the pending move;
  // else nothing.
  std::optional<InputEvent> next();
  // Every item next() would give, in that order, taken under one lock so
  // that sealing and sending happen with the mutex released.
  std::vector<InputEvent> drain();

 private:
  std::optional<InputEvent> next_locked();
  void flush_drag_locked();

  std::mutex mu_;
  std::deque<InputEvent> queue_;
  std::optional<InputEvent> pending_move_;
  std::optional<InputEvent> pending_drag_;
};

}  // namespace corvane_viewer_core::mailbox
