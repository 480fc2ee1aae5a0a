// The host's screen capture on X11 (and, on a PipeWire grab source, on
// Wayland: wayland/pipewire_grab.h): X11ScreenCapturer captures one RandR
// monitor by grabbing its rectangle of the root window on a grab loop of
// its own thread (MIT-SHM GetImage, plain GetImage without the extension),
// at most `fps_ceiling` times a second, composites the XFixes cursor image
// when the cursor is shown, scales to the capture size and queues the
// frame for the media thread. The capture size is the monitor's size under
// a width cap of 2560, then the resolution rung of the bitrate policy.
//
// Where the server reports changes (XDamage), the loop grabs only when the
// screen changed, the shown cursor moved or changed its image, a frame was
// asked for (request_frame: a keyframe waits), or KEEPALIVE passed since
// the last grab; a change is grabbed at once unless the last grab was less
// than one frame interval ago, and then when that interval ends. Without
// the extension it grabs at every interval.
//
// Cursor, frame-rate and rung changes take effect at the loop's next grab,
// without a restart. At most 3 frames wait (the queue depth): while 3 wait
// the loop grabs nothing. The media thread takes the newest and drops the
// older ones (counted, and logged at most once per 5 s).
//
// What touches X sits behind GrabSource, so the capturer's rules run in
// tests on a scripted source; X11GrabSource is the real one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/logging.h"
#include "corvane_core/serial_worker.h"
#include "corvane_host_core/platform/screen_capture.h"
#include "corvane_host_linux/stream_fault.h"
#include "corvane_host_linux/x11.h"

namespace corvane_host_linux::capture {

namespace traits = corvane_host_core::traits;

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

inline constexpr std::uint32_t WIDTH_CAP = 2560;
inline constexpr std::size_t QUEUE_DEPTH = 3;
inline constexpr std::uint32_t MAX_FPS = 120;
inline constexpr auto START_TIMEOUT = std::chrono::seconds(10);
// The longest a still screen goes without a frame.
inline constexpr auto KEEPALIVE = std::chrono::seconds(1);

// A display size under the width cap: wider than 2560 becomes 2560 wide,
// the height scaled with rounding and taken down to an even number.
Size capped_size(std::uint32_t width, std::uint32_t height) noexcept;

// What the capturer needs of the screen.
class GrabSource {
 public:
  virtual ~GrabSource() = default;
  // What the source grabs from, at the start of the capturer's failure
  // texts: "X11" (with RandR's monitor texts), or a Wayland source's name.
  virtual std::string_view label() const { return "X11"; }
  // The active monitors; an error text when they cannot be read.
  virtual std::expected<std::vector<x11::Monitor>, std::string> monitors() = 0;
  // Readies grabs of `monitor`'s rectangle; an error text.
  virtual std::expected<void, std::string> prepare(const x11::Monitor& monitor) = 0;
  // One grab of the prepared rectangle into `bgra`, which it sizes to width
  // x 4 x height bytes (tightly packed), with the cursor drawn in when
  // asked. An error text means the stream is lost (the server went away).
  virtual std::expected<void, std::string> grab(std::vector<std::uint8_t>& bgra, bool with_cursor) = 0;
  // Undoes prepare.
  virtual void release() = 0;

  // What changed since the last look.
  struct Changes {
    bool screen = false;
    bool cursor = false;  // the shown cursor's image or position
  };
  // Whether changes() reports the prepared screen's changes; without that
  // the capturer grabs at every interval.
  virtual bool tracks_changes() const { return false; }
  // Waits at most `wait` for a change of the screen or, `with_cursor`, of
  // the cursor, or for wake(); what changed. An error text means the
  // stream is lost.
  virtual std::expected<Changes, std::string> changes(std::chrono::nanoseconds wait, bool with_cursor) {
    (void)wait;
    (void)with_cursor;
    return Changes{true, false};
  }
  // Ends a changes() wait under way, or the next one, at once. Any thread.
  virtual void wake() {}
  // The longest a still screen goes without a grab.
  virtual std::chrono::nanoseconds keepalive() const { return KEEPALIVE; }
  // Whether changes() hears of the cursor's moves by itself (else the
  // capturer looks at the pointer once per interval while it is drawn in).
  virtual bool reports_cursor_changes() const { return false; }
};

// MIT-SHM (or plain) GetImage of the root window and the XFixes cursor.
// When the connection has broken, the next monitors() (the first step of
// every capture start) opens the same display again.
class X11GrabSource final : public GrabSource {
 public:
  explicit X11GrabSource(std::unique_ptr<x11::Connection> connection);
  ~X11GrabSource() override;

  std::expected<std::vector<x11::Monitor>, std::string> monitors() override;
  std::expected<void, std::string> prepare(const x11::Monitor& monitor) override;
  std::expected<void, std::string> grab(std::vector<std::uint8_t>& bgra, bool with_cursor) override;
  void release() override;
  bool tracks_changes() const override { return damage_ != 0; }
  std::expected<Changes, std::string> changes(std::chrono::nanoseconds wait, bool with_cursor) override;
  void wake() override;

 private:
  void query_extensions();
  void take_event(const void* event, Changes& changes);
  void composite_cursor(std::vector<std::uint8_t>& bgra);
  std::optional<std::pair<std::int32_t, std::int32_t>> pointer();

  std::unique_ptr<x11::Connection> connection_;
  bool has_shm_ = false;
  bool has_xfixes_ = false;
  bool has_damage_ = false;
  std::uint8_t damage_event_ = 0;  // the extensions' first event codes
  std::uint8_t xfixes_event_ = 0;
  std::optional<x11::Monitor> monitor_;
  int shm_id_ = -1;
  std::uint8_t* shm_addr_ = nullptr;
  std::uint32_t shm_seg_ = 0;
  std::uint32_t damage_ = 0;  // the root window's damage object while prepared
  int wake_fd_ = -1;          // an eventfd
  // The cursor image, fetched again only when the server says it changed,
  // and where it was last drawn (root coordinates of the pointer).
  struct CursorImage {
    std::vector<std::uint32_t> argb;
    std::uint16_t width = 0, height = 0, xhot = 0, yhot = 0;
  };
  std::optional<CursorImage> cursor_image_;
  std::optional<std::pair<std::int32_t, std::int32_t>> cursor_drawn_at_;
};

class X11ScreenCapturer final : public traits::ScreenCapturer {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `now` times the skipped-frames log line (tests hand in a virtual clock).
  explicit X11ScreenCapturer(std::unique_ptr<GrabSource> source, Now now = std::chrono::steady_clock::now);
  // Releases what it holds; the owner calls stop() first.
  ~X11ScreenCapturer() override;

  std::expected<void, std::string> start() override;
  void stop() override;
  std::optional<traits::CapturedFrame> next_frame() override;
  std::optional<traits::CapturedFrame> next_frame_timeout(std::chrono::nanoseconds timeout) override;
  void request_frame() override;
  bool select_display(std::uint32_t display_id) override;
  void set_cursor_visible(bool visible) override;
  void set_frame_rate_ceiling(std::uint32_t fps) override;
  std::optional<std::string> fatal_error() override;

  // The resolution rung: the largest frame height wanted, 0 = native.
  void set_max_height_lines(std::uint32_t rung_lines) override;
  // While frames are scaled to a rung, the size before it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> scaled_native() const override;
  // Frames the newest-frame drain discarded since the capturer was made.
  std::uint64_t skipped_total() const noexcept { return skipped_total_; }
  std::optional<std::uint32_t> active_display() const noexcept { return active_display_; }
  std::optional<std::uint32_t> current_display() const override { return active_display_; }
  std::uint64_t stale_skipped() const override { return skipped_total_; }

 private:
  struct Stream;

  std::optional<traits::CapturedFrame> newest_of(traits::CapturedFrame frame);
  std::expected<void, std::string> start_on(const x11::Monitor& monitor);
  void release_stream();

  std::shared_ptr<GrabSource> source_;
  Now now_;
  std::optional<std::uint32_t> requested_display_;
  std::optional<std::uint32_t> active_display_;
  corvane_core::logging::RateLimitedLog skip_log_{std::chrono::seconds(5)};
  std::uint64_t skipped_total_ = 0;
  std::uint64_t skipped_since_log_ = 0;
  std::optional<Size> native_size_;
  std::optional<Size> output_size_;
  std::uint32_t fps_ceiling_ = 30;
  std::uint32_t rung_lines_ = 0;
  bool show_cursor_ = true;
  std::unique_ptr<corvane_core::worker::SerialWorker> worker_;
  std::shared_ptr<Stream> stream_;
  std::optional<corvane_core::channel::Receiver<traits::CapturedFrame>> frames_rx_;
};

}  // namespace corvane_host_linux::capture
