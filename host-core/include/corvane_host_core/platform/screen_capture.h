// Screen capture: the interface the Linux layer implements to capture the
// shared display (an X11 capturer), and testkit's FakeScreenCapturer stands
// in for. Nothing here touches the system.
//
// The capturer is created idle and owned by the host runtime's media
// thread, which calls it and nothing else does. It never throws: start
// answers an error text the user is shown; a fault after a successful start
// is kept and handed out once by fatal_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane_host_core::traits {

// One uncompressed screen frame.
struct CapturedFrame {
  // Left absent by the capture; the encoder does not read it.
  std::optional<std::uint64_t> source_id;
  // Tightly packed BGRA rows, width x 4 x height bytes, top row first.
  std::vector<std::uint8_t> pixels;
  // Capture time in microseconds of the host's monotonic clock.
  std::uint64_t timestamp_us = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const CapturedFrame&, const CapturedFrame&) = default;
};

class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // Starts capturing the selected display; an error text the user is shown.
  virtual std::expected<void, std::string> start() = 0;
  // Stops capturing; idempotent.
  virtual void stop() = 0;
  // The newest captured frame, without waiting; older queued frames are
  // skipped (and counted by the capturer).
  virtual std::optional<CapturedFrame> next_frame() = 0;
  // The same, waiting at most `timeout` for a frame.
  virtual std::optional<CapturedFrame> next_frame_timeout(std::chrono::nanoseconds timeout) = 0;
  // True when the capturer switched to (or will capture) that display,
  // false when it refused.
  virtual bool select_display(std::uint32_t display_id) = 0;
  // Whether captured images contain the mouse cursor.
  virtual void set_cursor_visible(bool visible) = 0;
  // The capture delivers at most this many frames per second.
  virtual void set_frame_rate_ceiling(std::uint32_t fps) = 0;
  // The text of a fault that stopped the stream after a successful start;
  // taken once.
  virtual std::optional<std::string> fatal_error() = 0;

  // What the host runtime's media thread tunes and reads besides; a
  // capturer without the feature keeps these defaults.
  // Frames are limited to this height in lines (0: no limit).
  virtual void set_max_height_lines(std::uint32_t lines) { (void)lines; }
  // The captured display's size before the height limit while one scales
  // the frames; nothing otherwise (the frames then have that size).
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_native() const { return std::nullopt; }
  // The display the capture streams; nothing while it streams none.
  virtual std::optional<std::uint32_t> current_display() const { return std::nullopt; }
  // Queued frames skipped as stale since the capturer was made.
  virtual std::uint64_t stale_skipped() const { return 0; }
  // A capturer that delivers frames only when the screen changed delivers
  // one soon after this call even on a still screen (a keyframe waits for
  // it); one that delivers at a steady rate needs nothing.
  virtual void request_frame() {}
};

}  // namespace corvane_host_core::traits
