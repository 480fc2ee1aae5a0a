// Screen capture from a compositor's PipeWire stream: the grab source the
// host's capturer (capture::X11ScreenCapturer, whose rules do not depend on
// where the pixels come from) runs on in a Wayland session.
//
// A StreamProvider says which monitors there are and opens the PipeWire
// stream of one: Mutter's shared remote-desktop session (mutter.h) or a
// desktop-portal screencast (portal.h). The source connects to that node
// (on the PipeWire daemon of the session, or on the remote the portal
// handed over), takes BGRx/BGRA (or RGBx/RGBA) frames in memfd or mapped
// memory, and keeps the newest buffer until the next arrives: a grab copies
// its rows once, straight from the compositor's memory into the frame (and
// scales with libyuv when the stream's size is not the monitor's).
//
// Changes come from the stream itself: the compositor sends a buffer only
// when the picture changed (its damage metadata, when present, says
// whether it did), and cursor updates as metadata; so a still screen costs
// nothing but the capturer's keep-alive (one frame in 5 s). The cursor is
// drawn into the grab from that metadata when asked, without a restart.
//
// PipeWire's callbacks run on its loop thread "cv-pipewire"; the grab and
// the wait for changes on the capturer's worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_host_linux/capture.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::wayland {

// The longest a still screen goes without a frame here: the compositor
// sends a buffer for every change, so the keep-alive only guards against a
// viewer that lost one.
inline constexpr auto PIPEWIRE_KEEPALIVE = std::chrono::seconds(5);
// How long the first picture of a new stream may take.
inline constexpr auto FIRST_PICTURE_TIMEOUT = std::chrono::seconds(5);

class StreamProvider {
 public:
  virtual ~StreamProvider() = default;
  // "GNOME ScreenCast", "desktop portal": the start of failure texts.
  virtual std::string_view label() const = 0;
  virtual std::expected<std::vector<x11::Monitor>, std::string> monitors() = 0;
  struct Opened {
    int pipewire_fd = -1;  // a remote to connect on (owned by the source), -1: the session's daemon
    std::uint32_t node_id = 0;
  };
  // The stream of `monitor`; an error text.
  virtual std::expected<Opened, std::string> open(const x11::Monitor& monitor) = 0;
  // Undoes open.
  virtual void close() = 0;
  // Why the session behind the stream ended, once it has.
  virtual std::optional<std::string> fault() { return std::nullopt; }
};

// Where the running stream's compositor last put the cursor, in global
// desktop pixels (the monitor's origin plus the cursor metadata's
// position); nothing while no stream runs or none has said.
std::optional<std::pair<double, double>> last_stream_cursor();

// The newest picture and cursor of a stream, kept by the PipeWire loop.
struct PipeWireStream;

class PipeWireGrabSource final : public capture::GrabSource {
 public:
  explicit PipeWireGrabSource(std::unique_ptr<StreamProvider> provider);
  ~PipeWireGrabSource() override;

  std::string_view label() const override { return provider_->label(); }
  std::expected<std::vector<x11::Monitor>, std::string> monitors() override;
  std::expected<void, std::string> prepare(const x11::Monitor& monitor) override;
  std::expected<void, std::string> grab(std::vector<std::uint8_t>& bgra, bool with_cursor) override;
  void release() override;
  bool tracks_changes() const override { return true; }
  std::expected<Changes, std::string> changes(std::chrono::nanoseconds wait, bool with_cursor) override;
  void wake() override;
  std::chrono::nanoseconds keepalive() const override { return PIPEWIRE_KEEPALIVE; }
  bool reports_cursor_changes() const override { return true; }

  // The cursor's last position in the monitor's pixels, while a stream runs.
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor() const;

 private:
  std::unique_ptr<StreamProvider> provider_;
  std::optional<x11::Monitor> monitor_;
  std::shared_ptr<PipeWireStream> stream_;
};

}  // namespace corvane_host_linux::wayland
