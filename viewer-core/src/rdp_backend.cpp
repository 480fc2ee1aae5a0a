/*
 * Sits between an RDP engine session and the viewer. Engine events are drained by pump, which
 * turns them into status values for its caller, drawing calls on the tile sink, or clipboard texts
 * held until they are collected. Viewer input, resizes and clipboard changes go the other way,
 * through send. Tiles can only be painted once a Resized event has set the surface size. The Ended
 * event releases the session, and from then on commands fail with a local disconnect and telemetry
 * is empty.
 */
#include "corvane_viewer_core/rdp_backend.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "corvane_core/counting.h"

namespace corvane_viewer_core::rdp_backend {

namespace ev = corvane_rdp::session::event;
namespace cmd = corvane_rdp::session::command;
namespace in = corvane_rdp::input;
using corvane_rdp::error::RdpError;
using corvane_rdp::error::RdpErrorKind;

namespace {

std::string security_label(const ev::Connected& c) {
  if (c.nla) return "nla";
  if (c.tls) return "tls";
  return "none";
}

bool is_network(RdpErrorKind kind) {
  return kind == RdpErrorKind::Dns || kind == RdpErrorKind::Tcp || kind == RdpErrorKind::Transport;
}

std::uint16_t clamp_coordinate(double v) {
  // Both limits are tested before the cast, because converting a double outside the 16-bit range
  // is undefined behaviour. In between, the fraction is cut off: 12.9 becomes 12.
  if (!(v > 0)) return 0;  // negatives and NaN
  if (v >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(v);
}

// The vertical delta in thirds, rounded half away from zero, at least one
// notch for any non-zero delta, within ±120.
std::int16_t wheel_units(double delta) {
  // A delta of 4.5 gives 1.5 and rounds to 2, 600 gives 200 and is cut to 120, and 1 rounds to 0
  // and is lifted to 1 by the next line.
  double units = std::round(delta / 3.0);
  // The sign comes from delta because units has already rounded to zero. A delta of exactly 0
  // would come out as -1, so callers must filter it first.
  if (units == 0) units = delta > 0 ? 1 : -1;
  return static_cast<std::int16_t>(std::clamp(units, -120.0, 120.0));
}

// Whether a tile fits a surface of w x h and carries exactly its pixels.
bool fits(const corvane_rdp::tiles::TileUpdate& t, std::uint32_t w, std::uint32_t h) {
  if (t.width == 0 || t.height == 0) return false;
  // Four bytes per pixel, so a 2 x 2 tile must carry exactly 16. The first factor is widened so
  // that the product is not computed in a narrower type.
  if (t.pixels.size() != std::uint64_t{t.width} * t.height * 4) return false;
  // The sums are 64-bit so that a large offset cannot wrap round and appear to fit. A tile may
  // touch the far edge: x 60 with width 4 fits a width of 64.
  return std::uint64_t{t.x} + t.width <= w && std::uint64_t{t.y} + t.height <= h;
}

}  // namespace

RdpTileBackend::RdpTileBackend(std::unique_ptr<corvane_rdp::session::RdpEngine> session,
                               std::shared_ptr<tile_sink::TileSink> sink, bool swap_red_blue)
    : session_(std::move(session)), sink_(std::move(sink)), swap_red_blue_(swap_red_blue) {}

// Runs until the engine has no event waiting or the session ends. Statuses come back in event
// order, while sink calls happen during the loop, before the caller sees any status.
std::vector<RdpStatus> RdpTileBackend::pump() {
  std::vector<RdpStatus> out;
  while (session_) {
    auto next = session_->try_next_event();
    if (!next) break;
    if (auto* c = std::get_if<ev::Connected>(&*next)) {
      out.emplace_back(status::Connected{security_label(*c), c->width, c->height});
    } else if (auto* cert = std::get_if<ev::Certificate>(&*next)) {
      out.emplace_back(status::Certificate{std::move(cert->facts)});
    } else if (auto* r = std::get_if<ev::Resized>(&*next)) {
      const std::pair<std::uint32_t, std::uint32_t> size{r->width, r->height};
      // A repeated size leaves the sink alone; only a real change resets it.
      if (surface_ != size) {
        sink_->surface_reset(size.first, size.second);
        surface_ = size;
      }
    } else if (auto* t = std::get_if<ev::Tiles>(&*next)) {
      paint(t->tiles, out);
    } else if (std::holds_alternative<ev::FrameDone>(*next)) {
      sink_->present();
    } else if (auto* re = std::get_if<ev::Reactivated>(&*next)) {
      out.emplace_back(status::Reactivated{re->width, re->height});
    } else if (std::holds_alternative<ev::LoggedOn>(*next)) {
      out.emplace_back(status::LoggedOn{});
    } else if (auto* text = std::get_if<ev::RemoteClipboardText>(&*next)) {
      // When the queue is full the oldest text makes room, so the newest ones survive.
      if (remote_texts_.size() >= MAX_REMOTE_TEXTS) remote_texts_.pop_front();
      remote_texts_.push_back(std::move(text->text));
    } else if (auto* end = std::get_if<ev::Ended>(&*next)) {
      sink_->surface_destroyed();
      surface_.reset();
      out.emplace_back(status::Ended{std::string(end->error.label()), is_network(end->error.kind)});
      // Releasing the session stops the loop for good: a later pump returns an empty list.
      session_.reset();
      break;
    }
  }
  return out;
}

void RdpTileBackend::paint(std::vector<corvane_rdp::tiles::TileUpdate>& tiles, std::vector<RdpStatus>& out) {
  // Without a surface there are no bounds to check against, so the whole batch is counted as
  // dropped.
  if (!surface_) {
    dropped_ = corvane_core::counting::saturating_add(dropped_, tiles.size());
    return;
  }
  const auto [w, h] = *surface_;
  // Read before the loop so that FirstFrame is reported only by the batch that paints the first
  // tile. The counter saturates, so it cannot wrap back to 0 and trigger the status again.
  const bool none_before = painted_ == 0;
  for (auto& tile : tiles) {
    if (!fits(tile, w, h)) {
      // One bad tile is counted and skipped; the rest of the batch is still painted.
      dropped_ = corvane_core::counting::saturating_add(dropped_, 1);
      continue;
    }
    // The swap has to come before the next line, which hands the pixel buffer over to the sink.
    if (swap_red_blue_) tile_sink::rgba_to_bgra_in_place(tile.pixels);
    sink_->take_rect({tile.x, tile.y, tile.width, tile.height}, std::move(tile.pixels));
    painted_ = corvane_core::counting::saturating_add(painted_, 1);
  }
  if (none_before && painted_ != 0) out.emplace_back(status::FirstFrame{w, h});
}

std::expected<void, RdpError> RdpTileBackend::send(corvane_rdp::session::RdpCommand command) {
  if (!session_) return std::unexpected(RdpError::local_disconnect());
  return session_->send(std::move(command));
}

std::expected<void, RdpError> RdpTileBackend::send_input(const mailbox::InputEvent& event) {
  auto actions = input_actions_for(event);
  // An event that maps to no action counts as success, even after the session has ended.
  if (actions.empty()) return {};
  return send(cmd::Input{std::move(actions)});
}

std::expected<void, RdpError> RdpTileBackend::request_resize(std::uint16_t width, std::uint16_t height) {
  return send(cmd::Resize{width, height});
}

std::expected<void, RdpError> RdpTileBackend::send_clipboard_text(std::string text) {
  return send(cmd::ClipboardText{std::move(text)});
}

std::expected<void, RdpError> RdpTileBackend::set_clipboard_enabled(bool enabled) {
  return send(cmd::SetClipboardEnabled{enabled});
}

std::vector<std::string> RdpTileBackend::take_remote_clipboard() {
  std::vector<std::string> texts(std::make_move_iterator(remote_texts_.begin()),
                                 std::make_move_iterator(remote_texts_.end()));
  // Moving the strings out leaves emptied elements in the queue, so they must be cleared or the
  // next call would return them again.
  remote_texts_.clear();
  return texts;
}

std::optional<corvane_rdp::telemetry::SessionTelemetry> RdpTileBackend::telemetry() const {
  if (!session_) return std::nullopt;
  return session_->telemetry();
}

std::vector<in::InputAction> RdpTileBackend::input_actions_for(const mailbox::InputEvent& event) {
  using corvane_proto::MouseEventType;
  std::vector<in::InputAction> actions;
  if (const auto* key = std::get_if<corvane_proto::KeyEvent>(&event)) {
    actions.emplace_back(in::Key{key->modifiers, key->pressed, key->key_code});
    return actions;
  }
  const auto* mouse = std::get_if<corvane_proto::MouseEvent>(&event);
  if (!mouse) return actions;
  const in::MouseMove move{clamp_coordinate(mouse->x), clamp_coordinate(mouse->y)};
  switch (mouse->event_type) {
    case MouseEventType::Move:
    case MouseEventType::LeftDragged:
      // A drag sends only the position; the button state was already sent by the earlier LeftDown.
      actions.emplace_back(move);
      break;
    case MouseEventType::LeftDown:
    case MouseEventType::LeftUp:
    case MouseEventType::RightDown:
    case MouseEventType::RightUp: {
      const bool right = mouse->event_type == MouseEventType::RightDown || mouse->event_type == MouseEventType::RightUp;
      const bool pressed = mouse->event_type == MouseEventType::LeftDown || mouse->event_type == MouseEventType::RightDown;
      // The move goes first so that the button acts at the click position, not at the previous
      // one.
      actions.emplace_back(move);
      // Left is button 0 and right is button 1, so RightUp becomes button 1 with pressed false.
      actions.emplace_back(in::MouseButton{static_cast<std::uint8_t>(right ? 1 : 0), pressed});
      break;
    }
    case MouseEventType::Scroll:
      // Zero would turn into a notch of -1 in wheel_units, and NaN would pass through its clamp
      // into an integer cast.
      if (mouse->scroll_delta_y != 0 && !std::isnan(mouse->scroll_delta_y)) {
        actions.emplace_back(in::Wheel{wheel_units(mouse->scroll_delta_y)});
      }
      break;
  }
  return actions;
}

}  // namespace corvane_viewer_core::rdp_backend
