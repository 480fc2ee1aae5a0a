#include "corvane_host_linux/capture.h"

#include <algorithm>
#include <cstring>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "corvane_core/clock.h"
#include "corvane_core/thread.h"
#include "corvane_media_policy/scale.h"
#include "corvane_proto/acct.h"

namespace corvane_host_linux::capture {

namespace logging = corvane_core::logging;
namespace channel = corvane_core::channel;
using corvane_core::clock::duration_text;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "corvane_host_linux::capture";

// The failure texts of start and of a lost stream: X11's, or those of
// another source named by its label.
struct Texts {
  std::string query_timed_out, query_hint, query_dropped, query_failed, no_displays, prepare_failed, start_timed_out,
      start_dropped, start_failed, stopped, stopped_with_error;
};

Texts texts_for(const GrabSource& source) {
  const std::string l(source.label());
  if (l == "X11") {
    return {"RandR monitor query timed out after ", " (X server not answering?)",
            "RandR monitor query handler dropped without responding",
            "RandR monitor query failed (X server without RandR 1.5?): ",
            "no shareable displays (no active RandR monitor?)", "X11 grab setup failed: ",
            "X11 capture start timed out after ", "X11 capture start handler dropped without responding",
            "X11 capture start failed: ", "X11 capture stopped: ", "X11 capture stopped with error: "};
  }
  return {l + " monitor query timed out after ", " (compositor not answering?)",
          l + " monitor query handler dropped without responding", l + " monitor query failed: ",
          "no shareable displays (the compositor reports no monitor)", l + " stream setup failed: ",
          l + " capture start timed out after ", l + " capture start handler dropped without responding",
          l + " capture start failed: ", l + " capture stopped: ", l + " capture stopped with error: "};
}

// Waits for a reply from the worker: the value, the time-out text or the
// dropped-handler text.
// Ends a worker whose closure may be stuck in a call to an X server that
// does not answer: its thread is joined in the background, so the media
// thread returns with the time-out text at once.
void abandon(std::unique_ptr<corvane_core::worker::SerialWorker> worker) {
  if (auto thread = corvane_core::thread::spawn("cv-capture-gone", [w = std::move(worker)]() mutable { w.reset(); })) {
    thread->detach();
  }
}

template <class T>
std::expected<std::expected<T, std::string>, std::string> await_reply(
    channel::OneshotReceiver<std::expected<T, std::string>>& rx,
                                          const std::string& timed_out, const std::string& hint,
                                          const std::string& dropped) {
  auto got = rx.recv_timeout(START_TIMEOUT);
  if (!got) {
    if (got.error() == channel::RecvError::Timeout) {
      return std::unexpected(timed_out + duration_text(START_TIMEOUT) + hint);
    }
    return std::unexpected(dropped);
  }
  return std::move(*got);
}

class Scaler {
 public:
  ~Scaler() { sws_freeContext(ctx_); }
  // Scales tightly packed BGRA `from` (src) into `to` (dst).
  bool scale(const std::vector<std::uint8_t>& from, Size src, std::vector<std::uint8_t>& to, Size dst) {
    ctx_ = sws_getCachedContext(ctx_, static_cast<int>(src.width), static_cast<int>(src.height), AV_PIX_FMT_BGRA,
                                static_cast<int>(dst.width), static_cast<int>(dst.height), AV_PIX_FMT_BGRA,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (ctx_ == nullptr) return false;
    const std::uint8_t* src_planes[1] = {from.data()};
    const int src_stride[1] = {static_cast<int>(src.width * 4)};
    std::uint8_t* dst_planes[1] = {to.data()};
    const int dst_stride[1] = {static_cast<int>(dst.width * 4)};
    sws_scale(ctx_, src_planes, src_stride, 0, static_cast<int>(src.height), dst_planes, dst_stride);
    return true;
  }

 private:
  SwsContext* ctx_ = nullptr;
};

}  // namespace

Size capped_size(std::uint32_t width, std::uint32_t height) noexcept {
  if (width <= WIDTH_CAP) return {width, height};
  const std::uint64_t h = (std::uint64_t{height} * WIDTH_CAP + width / 2) / width;
  return {WIDTH_CAP, static_cast<std::uint32_t>(h & ~std::uint64_t{1})};
}

// One running stream: what the grab loop on the worker owns and what it
// shares with the media thread.
struct X11ScreenCapturer::Stream {
  std::shared_ptr<GrabSource> source;
  corvane_core::worker::SerialWorker* worker = nullptr;
  channel::Sender<traits::CapturedFrame> frames_tx;
  StreamFault fault;
  Size grab_size;  // the monitor's size: what a grab delivers
  std::atomic<std::size_t> waiting{0};  // frames queued and not yet taken

  std::mutex mu;  // guards the settings below, which the media thread changes
  bool show_cursor = true;
  std::uint32_t fps_ceiling = 30;
  Size output;

  // Set by the media thread: a frame is wanted even without a change; the
  // stream is closing (the loop posts nothing more).
  std::atomic<bool> refresh{false};
  std::atomic<bool> closing{false};

  // Worker-only state.
  std::vector<std::uint8_t> grabbed;  // the monitor's pixels before scaling
  Scaler scaler;
  Clock::time_point next_due{};       // no grab before this (the ceiling)
  Clock::time_point keepalive_due{};  // a grab at the latest then
  bool lost = false;

  // One frame: grab, scale, queue. False when the stream is lost.
  std::expected<void, std::string> grab_frame() {
    bool cursor;
    Size out;
    {
      std::lock_guard lock(mu);
      cursor = show_cursor;
      out = output;
    }
    traits::CapturedFrame frame;
    // At the monitor's size the grab lands in the frame itself.
    std::vector<std::uint8_t>& target = out == grab_size ? frame.pixels : grabbed;
    if (auto g = source->grab(target, cursor); !g) return std::unexpected(g.error());
    frame.timestamp_us = corvane_core::clock::monotonic_us();
    frame.width = out.width;
    frame.height = out.height;
    if (out != grab_size) {
      frame.pixels.resize(std::size_t{out.width} * 4 * out.height);
      if (!scaler.scale(grabbed, grab_size, frame.pixels, out)) return {};  // this frame is dropped
    }
    waiting.fetch_add(1);  // before the send, so the taker's decrement never comes first
    if (!frames_tx.try_send(std::move(frame))) waiting.fetch_sub(1);
    return {};
  }

  std::chrono::nanoseconds interval() {
    std::lock_guard lock(mu);
    return std::chrono::nanoseconds(1'000'000'000LL / std::max<std::uint32_t>(fps_ceiling, 1));
  }

  bool cursor_shown() {
    std::lock_guard lock(mu);
    return show_cursor;
  }

  void lose(const std::string& why) {
    lost = true;
    logging::warn(kTarget, texts_for(*source).stopped_with_error + why);
    fault.record(why);
  }

  // A grab now and the next deadlines after it.
  bool grab_now() {
    if (auto g = grab_frame(); !g) {
      lose(g.error());
      return false;
    }
    // The ceiling is a rate: due times advance one interval from the last
    // due time, so a grab that came late does not push the later ones back
    // (a change at each tick of an animation at the ceiling is grabbed each
    // time), and grabs are never closer than half an interval.
    const auto now = Clock::now();
    const auto step = interval();
    next_due = std::max(next_due + step, now + step / 2);
    keepalive_due = now + source->keepalive();
    return true;
  }

  // The loop: one grab per interval, none while QUEUE_DEPTH frames wait.
  // With change reports, only a change, a request or the keep-alive makes
  // a grab, and waiting for one happens in the source.
  static void tick(const std::shared_ptr<Stream>& self) {
    if (self->lost || self->closing.load()) return;
    if (!self->source->tracks_changes()) {
      if (self->waiting.load() < QUEUE_DEPTH) {
        if (auto g = self->grab_frame(); !g) {
          self->lose(g.error());
          return;
        }
      }
      const auto now = Clock::now();
      self->next_due += self->interval();
      if (self->next_due < now) self->next_due = now;
      self->worker->post_after(self->next_due - now, [self] { tick(self); });
      return;
    }
    auto now = Clock::now();
    if (now < self->next_due) {
      self->worker->post_after(self->next_due - now, [self] { tick(self); });
      return;
    }
    if (self->waiting.load() >= QUEUE_DEPTH) {
      self->next_due = now + self->interval();
      self->worker->post_after(self->next_due - now, [self] { tick(self); });
      return;
    }
    const bool cursor = self->cursor_shown();
    bool due = self->refresh.exchange(false) || now >= self->keepalive_due;
    if (!due) {
      // The pointer is looked at once per interval while it is drawn in.
      auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(self->keepalive_due - now);
      if (cursor && !self->source->reports_cursor_changes()) wait = std::min(wait, self->interval());
      auto changed = self->source->changes(wait, cursor);
      if (!changed) {
        self->lose(changed.error());
        return;
      }
      if (self->closing.load()) return;
      due = changed->screen || changed->cursor || self->refresh.exchange(false) || Clock::now() >= self->keepalive_due;
    }
    if (due && !self->grab_now()) return;
    now = Clock::now();
    if (now < self->next_due) {
      self->worker->post_after(self->next_due - now, [self] { tick(self); });
    } else {
      self->worker->post([self] { tick(self); });
    }
  }
};

X11ScreenCapturer::X11ScreenCapturer(std::unique_ptr<GrabSource> source, Now now)
    : source_(std::move(source)), now_(std::move(now)) {}

X11ScreenCapturer::~X11ScreenCapturer() { release_stream(); }

std::expected<void, std::string> X11ScreenCapturer::start() {
  auto worker = std::make_unique<corvane_core::worker::SerialWorker>("cv-capture");

  // 1. The monitors, asked on the worker (the X connection's thread).
  auto [list_tx, list_rx] = channel::oneshot<std::expected<std::vector<x11::Monitor>, std::string>>();
  worker->post([source = source_, tx = std::make_shared<decltype(list_tx)>(std::move(list_tx))]() mutable {
    tx->send(source->monitors());
  });
  const Texts t = texts_for(*source_);
  auto listed = await_reply(list_rx, t.query_timed_out, t.query_hint, t.query_dropped);
  if (!listed) {
    abandon(std::move(worker));
    return std::unexpected(listed.error());
  }
  if (!listed->has_value()) return std::unexpected(t.query_failed + listed->error());
  const std::vector<x11::Monitor>& monitors = **listed;

  // 2. The requested monitor, else the first.
  const x11::Monitor* chosen = nullptr;
  if (requested_display_) {
    for (const auto& m : monitors) {
      if (m.id == *requested_display_) chosen = &m;
    }
    if (chosen == nullptr) {
      logging::warn(kTarget, "[CV-HOST-CAPTURE] requested display is no longer shareable — falling back to the first",
                    {{"requested", *requested_display_}});
    }
  }
  if (chosen == nullptr) {
    if (monitors.empty()) return std::unexpected(t.no_displays);
    chosen = &monitors.front();
  }
  worker_ = std::move(worker);
  return start_on(*chosen);
}

std::expected<void, std::string> X11ScreenCapturer::start_on(const x11::Monitor& monitor) {
  // 3. A display without area cannot be captured.
  if (monitor.width == 0 || monitor.height == 0) {
    worker_.reset();
    return std::unexpected("primary display reports zero dimensions (" + std::to_string(monitor.width) + "x" +
                           std::to_string(monitor.height) + ")");
  }
  // 4. Width cap, 5. rung.
  const Size native = capped_size(monitor.width, monitor.height);
  if (native != Size{monitor.width, monitor.height}) {
    logging::info(kTarget, "[CV-HOST] capture downscaled to width cap",
                  {{"disp_w", monitor.width}, {"disp_h", monitor.height}, {"cap_w", native.width},
                   {"cap_h", native.height}});
  }
  const auto rung = corvane_media_policy::scale::rung_extent(native.width, native.height, rung_lines_);
  const Size out{rung.width, rung.height};
  if (out != native) {
    logging::info(kTarget, "[CV-HOST-CAPTURE] capture started at a ladder rung, not native",
                  {{"rung_lines", rung_lines_}, {"native_w", native.width}, {"native_h", native.height},
                   {"out_w", out.width}, {"out_h", out.height}});
  }

  auto [tx, rx] = channel::bounded<traits::CapturedFrame>(QUEUE_DEPTH);
  auto stream = std::make_shared<Stream>();
  stream->source = source_;
  stream->worker = worker_.get();
  stream->frames_tx = std::move(tx);
  stream->grab_size = {monitor.width, monitor.height};
  stream->show_cursor = show_cursor_;
  stream->fps_ceiling = fps_ceiling_;
  stream->output = out;

  // 6. Ready the grabs and take the first frame, on the worker.
  const Texts t = texts_for(*source_);
  auto [ok_tx, ok_rx] = channel::oneshot<std::expected<void, std::string>>();
  worker_->post([stream, monitor, t, tx = std::make_shared<decltype(ok_tx)>(std::move(ok_tx))]() mutable {
    if (auto p = stream->source->prepare(monitor); !p) {
      tx->send(std::unexpected(t.prepare_failed + p.error()));
      return;
    }
    if (auto g = stream->grab_frame(); !g) {
      stream->source->release();
      tx->send(std::unexpected(t.start_failed + g.error()));
      return;
    }
    tx->send({});
    // That grab counts: with change reports the next one waits an interval.
    const auto grabbed_at = Clock::now();
    stream->next_due = stream->source->tracks_changes() ? grabbed_at + stream->interval() : grabbed_at;
    stream->keepalive_due = grabbed_at + stream->source->keepalive();
    Stream::tick(stream);
  });
  auto ready = await_reply(ok_rx, t.start_timed_out, "", t.start_dropped);
  if (!ready) {
    abandon(std::move(worker_));
    return std::unexpected(ready.error());
  }
  if (!ready->has_value()) {
    worker_.reset();
    source_->release();
    return std::unexpected(ready->error());
  }
  stream_ = std::move(stream);
  frames_rx_ = std::move(rx);
  native_size_ = native;
  output_size_ = out;
  active_display_ = monitor.id;
  return {};
}

void X11ScreenCapturer::release_stream() {
  if (stream_) {
    // A wait for changes under way ends now, and the loop posts no more.
    stream_->closing.store(true);
    source_->wake();
  }
  if (worker_) {
    worker_->stop();
    worker_.reset();
    if (stream_) source_->release();
  }
  stream_.reset();
  frames_rx_.reset();
}

void X11ScreenCapturer::stop() {
  release_stream();
  active_display_.reset();
  native_size_.reset();
  output_size_.reset();
}

std::optional<traits::CapturedFrame> X11ScreenCapturer::newest_of(traits::CapturedFrame frame) {
  std::uint64_t skipped = 0;
  while (auto newer = frames_rx_->try_recv()) {
    frame = std::move(*newer);
    ++skipped;
  }
  stream_->waiting.fetch_sub(skipped + 1);
  if (skipped > 0) {
    skipped_total_ = skipped_total_ + skipped < skipped_total_ ? UINT64_MAX : skipped_total_ + skipped;
    skipped_since_log_ = skipped_since_log_ + skipped < skipped_since_log_ ? UINT64_MAX : skipped_since_log_ + skipped;
  }
  if (skipped_since_log_ > 0 && skip_log_.admit(now_())) {
    logging::info(kTarget, "[CV-HOST-CAPTURE] skipped stale queued frames — encode is slower than capture delivery",
                  {{"skipped", skipped_since_log_}, {"skipped_total", skipped_total_}});
    skipped_since_log_ = 0;
  }
  return frame;
}

std::optional<traits::CapturedFrame> X11ScreenCapturer::next_frame() {
  if (!frames_rx_) return std::nullopt;
  auto first = frames_rx_->try_recv();
  if (!first) return std::nullopt;
  return newest_of(std::move(*first));
}

std::optional<traits::CapturedFrame> X11ScreenCapturer::next_frame_timeout(std::chrono::nanoseconds timeout) {
  if (!frames_rx_) return std::nullopt;
  auto first = frames_rx_->recv_timeout(timeout);
  if (!first) return std::nullopt;
  return newest_of(std::move(*first));
}

void X11ScreenCapturer::request_frame() {
  if (!stream_ || stream_->refresh.exchange(true)) return;
  source_->wake();
}

bool X11ScreenCapturer::select_display(std::uint32_t display_id) {
  // Already requested and (when running) captured: nothing to do. After a
  // start that fell back to another display the request alone is not
  // enough: the stream restarts to reach the display asked for.
  if (requested_display_ == display_id && (!stream_ || active_display_ == display_id)) return true;
  const auto previous = requested_display_;
  requested_display_ = display_id;
  if (!stream_) return true;
  stop();
  auto started = start();
  if (started) {
    logging::info(kTarget, "[CV-HOST-CAPTURE] switched capture to display", {{"display_id", display_id}});
    return true;
  }
  logging::error(kTarget, "[CV-HOST-CAPTURE] display switch failed — restoring previous",
                 {{"display_id", display_id}, {"error", started.error()}});
  requested_display_ = previous;
  if (auto restored = start(); !restored) {
    logging::error(kTarget, "[CV-HOST-CAPTURE] could not restore capture after a failed switch",
                   {{"error", restored.error()}});
  }
  return false;
}

void X11ScreenCapturer::set_cursor_visible(bool visible) {
  show_cursor_ = visible;
  if (!stream_) return;
  {
    std::lock_guard lock(stream_->mu);
    stream_->show_cursor = visible;
  }
  request_frame();  // the picture changes with it
  logging::info(kTarget, "[CV-HOST] capture cursor visibility updated in place", {{"visible", visible}});
}

void X11ScreenCapturer::set_frame_rate_ceiling(std::uint32_t fps) {
  if (fps == 0) return;
  fps = std::min(fps, MAX_FPS);
  if (fps == fps_ceiling_) return;
  fps_ceiling_ = fps;
  if (stream_) {
    {
      std::lock_guard lock(stream_->mu);
      stream_->fps_ceiling = fps;
    }
    logging::info(kTarget, "[CV-HOST-CAPTURE] frame-rate ceiling updated in place", {{"fps", fps}});
  } else {
    logging::info(kTarget, "[CV-HOST-CAPTURE] frame-rate ceiling stored for next start", {{"fps", fps}});
  }
}

void X11ScreenCapturer::set_max_height_lines(std::uint32_t rung_lines) {
  rung_lines_ = rung_lines;
  if (!native_size_ || !output_size_) {
    logging::debug(kTarget, "[CV-HOST-CAPTURE] ladder rung stored for next start", {{"rung_lines", rung_lines}});
    return;
  }
  if (native_size_->width == 0 || native_size_->height == 0) return;
  const auto r = corvane_media_policy::scale::rung_extent(native_size_->width, native_size_->height, rung_lines);
  const Size out{r.width, r.height};
  if (out == *output_size_ || !stream_) return;
  {
    std::lock_guard lock(stream_->mu);
    stream_->output = out;
  }
  request_frame();  // a frame at the new size
  output_size_ = out;
  logging::info(kTarget, "[CV-HOST-CAPTURE] resolution ladder rung applied in place",
                {{"rung_lines", rung_lines}, {"out_w", out.width}, {"out_h", out.height},
                 {"native_w", native_size_->width}, {"native_h", native_size_->height}});
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> X11ScreenCapturer::scaled_native() const {
  if (!stream_ || !native_size_ || !output_size_ || *native_size_ == *output_size_) return std::nullopt;
  return std::pair{native_size_->width, native_size_->height};
}

std::optional<std::string> X11ScreenCapturer::fatal_error() {
  if (!stream_) return std::nullopt;
  auto reason = stream_->fault.message();
  if (!reason) return std::nullopt;
  return texts_for(*source_).stopped + *reason;
}

}  // namespace corvane_host_linux::capture
