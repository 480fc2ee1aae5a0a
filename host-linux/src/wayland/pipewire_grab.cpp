/*
 * Receives a monitor's picture and pointer from a PipeWire video stream and turns them into packed
 * BGRA frames of the monitor's size. PipeWire's loop thread runs the PipeWireStream callbacks,
 * which hold on to the newest picture buffer and copy the cursor; the capturer's side calls
 * prepare, then changes and grab, and release at the end. The held buffer is read under the loop
 * lock, while flags, error and cursor are shared through the stream's mutex and condition
 * variable. Without a successful prepare, changes and grab return an error.
 */
#include "corvane_host_linux/wayland/pipewire_grab.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <libyuv/scale_argb.h>

#include "corvane_core/logging.h"

namespace corvane_host_linux::wayland {

namespace pipewire_impl {
namespace {

constexpr std::string_view kTarget = "corvane_host_linux::wayland";
constexpr std::uint32_t kMaxCursor = 256;  // the largest cursor bitmap asked for, per side
constexpr std::uint32_t kDamageRegions = 16;

std::mutex g_cursor_mu;
std::optional<std::pair<double, double>> g_cursor;

// The position is in desktop coordinates and shared by the whole process: the last stream to
// report wins, and nullopt means no position is known.
void publish_cursor(std::optional<std::pair<double, double>> at) {
  std::lock_guard lock(g_cursor_mu);
  g_cursor = at;
}

// PipeWire has to be initialised before its other calls, and several sources may get here, so the
// first one does it and the others wait for it.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// A red-blue swap: RGBx and RGBA streams become BGRA.
bool swaps_red_blue(spa_video_format f) { return f == SPA_VIDEO_FORMAT_RGBx || f == SPA_VIDEO_FORMAT_RGBA; }

}  // namespace
}  // namespace pipewire_impl

using namespace pipewire_impl;

// One stream with the PipeWire objects under it, and the place where the loop thread and the
// capturer meet. The listeners hold a raw pointer to it, so it must stay at its address until
// destroy() has removed them.
struct PipeWireStream {
  pw_thread_loop* loop = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};

  // Loop-thread state, read elsewhere only with the loop locked.
  pw_buffer* held = nullptr;  // the newest buffer with a picture
  // Filled by param_changed, and zero-sized until a format has been negotiated.
  spa_video_info_raw format{};
  bool streamed = false;  // reached the streaming state once

  // What the capturer's worker waits on.
  std::mutex mu;
  std::condition_variable cv;
  // Set by process() and cleared by grab(), not by changes().
  bool picture_new = false;
  bool cursor_new = false;
  // Set by wake() and used up by the next changes().
  bool woken = false;
  // Once set it stays for the life of the stream; only a new prepare() gets past it.
  std::optional<std::string> error;
  // The cursor: premultiplied BGRA, its hot spot and the pointer, in the
  // stream's pixels; hidden while the compositor sends no image.
  std::vector<std::uint8_t> cursor_pixels;
  std::uint32_t cursor_w = 0, cursor_h = 0;
  std::int32_t hot_x = 0, hot_y = 0, pos_x = 0, pos_y = 0;
  bool cursor_known = false;
  std::int32_t origin_x = 0, origin_y = 0;  // the monitor's place in the desktop

  // Only the first reason is kept, so that later failures do not hide the cause. An error
  // satisfies the wait conditions of both prepare() and changes(), hence the notify.
  void fail(std::string why) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(why);
    cv.notify_all();
  }

  // Loop thread: the buffer's cursor metadata into the kept cursor.
  void take_cursor(pw_buffer* b) {
    auto* c = static_cast<spa_meta_cursor*>(
        spa_buffer_find_meta_data(b->buffer, SPA_META_Cursor, sizeof(spa_meta_cursor)));
    // Without valid cursor metadata the cursor known so far stays as it is.
    if (c == nullptr || !spa_meta_cursor_is_valid(c)) return;
    std::lock_guard lock(mu);
    // Compared before the new position is stored, since afterwards there would be no difference to
    // see.
    bool changed = !cursor_known || c->position.x != pos_x || c->position.y != pos_y;
    pos_x = c->position.x;
    pos_y = c->position.y;
    cursor_known = true;
    // Adds the monitor's origin: on a monitor at 1920,0 a pointer at 100,50 is published as
    // 2020,50.
    publish_cursor(std::pair<double, double>{origin_x + pos_x, origin_y + pos_y});
    // A smaller offset means that only the position was sent, and the bitmap from an earlier
    // buffer remains the cursor's shape.
    if (c->bitmap_offset >= sizeof(spa_meta_cursor)) {
      auto* bitmap = SPA_PTROFF(c, c->bitmap_offset, spa_meta_bitmap);
      hot_x = c->hotspot.x;
      hot_y = c->hotspot.y;
      changed = true;
      // The side limit also bounds the copy below, at 256 * 256 * 4 = 262144 bytes.
      if (bitmap->offset < sizeof(spa_meta_bitmap) || bitmap->size.width == 0 || bitmap->size.height == 0 ||
          bitmap->size.width > kMaxCursor || bitmap->size.height > kMaxCursor) {
        cursor_w = cursor_h = 0;  // an invisible cursor
        cursor_pixels.clear();
      } else {
        cursor_w = bitmap->size.width;
        cursor_h = bitmap->size.height;
        const auto* src = SPA_PTROFF(bitmap, bitmap->offset, const std::uint8_t);
        // A stride of 0 is taken as tightly packed rows, so a 24 pixel wide cursor gets 96 bytes a
        // row.
        const std::int32_t stride = bitmap->stride != 0 ? bitmap->stride : static_cast<std::int32_t>(cursor_w * 4);
        // The copy drops any row padding, which lets grab() find a pixel at (cy * cursor_w + cx) *
        // 4. It is needed because the buffer goes back to PipeWire.
        cursor_pixels.resize(std::size_t{cursor_w} * 4 * cursor_h);
        const bool swap = swaps_red_blue(static_cast<spa_video_format>(bitmap->format));
        for (std::uint32_t y = 0; y < cursor_h; ++y) {
          const std::uint8_t* row = src + static_cast<std::ptrdiff_t>(y) * stride;
          std::uint8_t* out = cursor_pixels.data() + std::size_t{y} * cursor_w * 4;
          for (std::uint32_t x = 0; x < cursor_w; ++x) {
            const std::uint8_t* p = row + x * 4;
            out[x * 4 + 0] = swap ? p[2] : p[0];
            out[x * 4 + 1] = p[1];
            out[x * 4 + 2] = swap ? p[0] : p[2];
            out[x * 4 + 3] = p[3];
          }
        }
      }
    }
    // A bitmap counts as a change even if the pointer stood still; the same position without a
    // bitmap wakes nobody.
    if (changed) {
      cursor_new = true;
      cv.notify_all();
    }
  }

  // Loop thread: a buffer is ready.
  void process() {
    pw_buffer* newest = nullptr;
    // Drains the queue so that only the newest picture is kept. With three pictures waiting, the
    // first two are given back at once and the third becomes `held`; a buffer that is not given
    // back is lost to the compositor.
    while (pw_buffer* b = pw_stream_dequeue_buffer(stream)) {
      // Done ahead of the picture test, because pointer movement can arrive in buffers that carry
      // no picture.
      take_cursor(b);
      spa_data& d = b->buffer->datas[0];
      bool picture = d.data != nullptr && d.chunk != nullptr && d.chunk->size != 0 &&
                     (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) == 0;
      if (picture) {
        // Damage metadata without a region means the picture did not change.
        if (auto* damage = static_cast<spa_meta*>(spa_buffer_find_meta(b->buffer, SPA_META_VideoDamage))) {
          bool any = false;
          spa_meta_region* r;
          spa_meta_for_each(r, damage) {
            // The first invalid region ends the list. A buffer with no damage metadata at all
            // skips this test and counts as a new picture.
            if (!spa_meta_region_is_valid(r)) break;
            any = true;
          }
          picture = any;
        }
      }
      if (!picture) {
        pw_stream_queue_buffer(stream, b);
        continue;
      }
      if (newest != nullptr) pw_stream_queue_buffer(stream, newest);
      newest = b;
    }
    // Only cursor updates or unusable buffers came, so the picture already held stays current.
    if (newest == nullptr) return;
    // The old picture is given back only once a newer one is there, so grab() can read the held
    // one repeatedly. This runs on the loop thread with the loop locked, so it cannot pull the
    // buffer away during grab()'s copy.
    if (held != nullptr) pw_stream_queue_buffer(stream, held);
    held = newest;
    std::lock_guard lock(mu);
    picture_new = true;
    cv.notify_all();
  }

  // Answers the negotiated format with the buffers and metadata wanted for it. A null parameter
  // means the format was cleared, and the last one is then kept.
  void param_changed(std::uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    format = info;
    // Each offered format has four bytes per pixel: 1920x1080 gives a stride of 7680 and a buffer
    // of 8294400 bytes.
    const std::uint32_t stride = SPA_ROUND_UP_N(info.size.width * 4, 4);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[4];
    // Four buffers are preferred and two are the least, since one stays held between pictures and
    // the compositor needs another to draw into. Only memory types the CPU can read are accepted,
    // because grab() copies through a plain pointer.
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 16),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(static_cast<int>(stride * info.size.height)), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(static_cast<int>(stride)), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
        SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage),
        SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(sizeof(spa_meta_region) * kDamageRegions, sizeof(spa_meta_region),
                                 sizeof(spa_meta_region) * kDamageRegions)));
    // Room for both headers and a square bitmap of four bytes per pixel: a side of 64, the
    // preferred size, takes 16384 bytes for the pixels alone.
    const auto cursor_size = [](std::uint32_t side) {
      return static_cast<int>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + side * side * 4);
    };
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor),
        SPA_PARAM_META_size, SPA_POD_CHOICE_RANGE_Int(cursor_size(64), cursor_size(1), cursor_size(kMaxCursor))));
    // The pods lie in `buffer` on this stack, so they have to be handed over before the function
    // returns.
    pw_stream_update_params(stream, params, 4);
  }

  // A stream is also unconnected before it starts, so that state counts as an end only after
  // streaming was reached once.
  void state_changed(pw_stream_state old, pw_stream_state state, const char* message) {
    (void)old;
    if (state == PW_STREAM_STATE_STREAMING) streamed = true;
    if (state == PW_STREAM_STATE_ERROR) {
      fail(std::string("PipeWire stream error: ") + (message != nullptr ? message : "unknown"));
    } else if (state == PW_STREAM_STATE_UNCONNECTED && streamed) {
      fail("the compositor ended the PipeWire stream");
    }
  }
};

namespace pipewire_impl {
namespace {

// The `data` pointer is the PipeWireStream given to pw_stream_add_listener. Events left null here
// are not delivered.
const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = [](void* data, pw_stream_state old, pw_stream_state state, const char* error) {
    static_cast<PipeWireStream*>(data)->state_changed(old, state, error);
  };
  e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
    static_cast<PipeWireStream*>(data)->param_changed(id, param);
  };
  e.process = [](void* data) { static_cast<PipeWireStream*>(data)->process(); };
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = [](void* data, std::uint32_t id, int seq, int res, const char* message) {
    (void)seq;
    // Only a broken connection, reported as EPIPE on the core object, ends the stream here; errors
    // of the stream itself arrive through state_changed.
    if (id == PW_ID_CORE && res == -EPIPE) {
      static_cast<PipeWireStream*>(data)->fail(std::string("the PipeWire connection was lost: ") +
                                               (message != nullptr ? message : spa_strerror(res)));
    }
  };
  return e;
}();

// Ends a stream: disconnected on its loop, then the loop stopped.
void destroy(PipeWireStream& s) {
  // Each step checks its object, because connect_stream's error returns also end here with the
  // stream only partly built.
  if (s.loop != nullptr) pw_thread_loop_lock(s.loop);
  if (s.stream != nullptr) {
    if (s.held != nullptr) pw_stream_queue_buffer(s.stream, s.held);
    s.held = nullptr;
    // The listener goes before the disconnect, as otherwise the resulting unconnected state would
    // reach state_changed and be recorded as the compositor's doing.
    spa_hook_remove(&s.stream_listener);
    pw_stream_disconnect(s.stream);
    pw_stream_destroy(s.stream);
    s.stream = nullptr;
  }
  if (s.core != nullptr) {
    spa_hook_remove(&s.core_listener);
    pw_core_disconnect(s.core);
    s.core = nullptr;
  }
  if (s.loop != nullptr) pw_thread_loop_unlock(s.loop);
  // Stopping joins the loop thread, which needs the loop lock to finish, so the lock must be
  // released first. The context is destroyed when no thread runs on it any more, and the loop it
  // was built on goes last.
  if (s.loop != nullptr) pw_thread_loop_stop(s.loop);
  if (s.context != nullptr) pw_context_destroy(s.context);
  s.context = nullptr;
  if (s.loop != nullptr) pw_thread_loop_destroy(s.loop);
  s.loop = nullptr;
}

// Builds loop, context, core and stream in that order and returns without waiting for a picture.
// It takes over `fd` whatever the outcome: the early errors close it, and from
// pw_context_connect_fd on it belongs to PipeWire. A negative `fd` selects the default connection.
std::expected<std::shared_ptr<PipeWireStream>, std::string> connect_stream(int fd, std::uint32_t node,
                                                                           const x11::Monitor& monitor) {
  init_once();
  // The deleter is in place before anything is created, so every error return below cleans up what
  // exists by then.
  std::shared_ptr<PipeWireStream> s(new PipeWireStream(), [](PipeWireStream* p) {
    destroy(*p);
    delete p;
  });
  // Set before the loop thread starts, because take_cursor reads the origin there.
  s->origin_x = monitor.x;
  s->origin_y = monitor.y;
  s->loop = pw_thread_loop_new("cv-pipewire", nullptr);
  if (s->loop == nullptr) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("pw_thread_loop_new failed"));
  }
  s->context = pw_context_new(pw_thread_loop_get_loop(s->loop), nullptr, 0);
  if (s->context == nullptr || pw_thread_loop_start(s->loop) < 0) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(std::string("cannot start the PipeWire loop"));
  }
  // The loop thread is running from here on, so the core and stream calls need its lock. Every
  // return below has to unlock it, or destroy() would wait forever for the thread.
  pw_thread_loop_lock(s->loop);
  s->core = fd >= 0 ? pw_context_connect_fd(s->context, fd, nullptr, 0) : pw_context_connect(s->context, nullptr, 0);
  if (s->core == nullptr) {
    // Saved at once, since unlocking may overwrite errno.
    const int err = errno;
    pw_thread_loop_unlock(s->loop);
    return std::unexpected(std::string("cannot connect to PipeWire: ") + spa_strerror(-err));
  }
  pw_core_add_listener(s->core, &s->core_listener, &kCoreEvents, s.get());
  s->stream = pw_stream_new(s->core, "corvane-screen",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (s->stream == nullptr) {
    pw_thread_loop_unlock(s->loop);
    return std::unexpected(std::string("pw_stream_new failed"));
  }
  pw_stream_add_listener(s->stream, &s->stream_listener, &kStreamEvents, s.get());

  std::uint8_t buffer[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  spa_rectangle def_size = SPA_RECTANGLE(1920, 1080), min_size = SPA_RECTANGLE(1, 1),
                max_size = SPA_RECTANGLE(16384, 16384);
  // A rate of 0/1 asks for a variable one, with buffers sent as the screen changes; the maximum
  // rate below, preferably 60, limits how often.
  spa_fraction def_rate = SPA_FRACTION(0, 1), min_rate = SPA_FRACTION(0, 1), max_rate = SPA_FRACTION(360, 1);
  spa_fraction def_max = SPA_FRACTION(60, 1), min_max = SPA_FRACTION(1, 1);
  const spa_pod* params[1];
  // The first of the five format ids is the default and is repeated in the list, so four formats
  // are on offer. Adding one means checking the four-byte pixel arithmetic and swaps_red_blue.
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&def_size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&def_rate, &min_rate, &max_rate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&def_max, &min_max, &max_rate)));
  // MAP_BUFFERS has PipeWire map shared-memory buffers; unmapped ones would have a null data
  // pointer and process() would turn their pictures away.
  const int r = pw_stream_connect(s->stream, PW_DIRECTION_INPUT, node,
                                  static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
                                  params, 1);
  pw_thread_loop_unlock(s->loop);
  if (r < 0) return std::unexpected(std::string("pw_stream_connect failed: ") + spa_strerror(r));
  return s;
}

}  // namespace
}  // namespace pipewire_impl

PipeWireGrabSource::PipeWireGrabSource(std::unique_ptr<StreamProvider> provider) : provider_(std::move(provider)) {}

PipeWireGrabSource::~PipeWireGrabSource() { release(); }

std::expected<std::vector<x11::Monitor>, std::string> PipeWireGrabSource::monitors() { return provider_->monitors(); }

std::expected<void, std::string> PipeWireGrabSource::prepare(const x11::Monitor& monitor) {
  // The old stream and the provider's side of it are closed before a new one is opened, so a
  // failed prepare() leaves no stream at all.
  release();
  auto opened = provider_->open(monitor);
  if (!opened) return std::unexpected(opened.error());
  auto stream = connect_stream(opened->pipewire_fd, opened->node_id, monitor);
  if (!stream) {
    provider_->close();
    return std::unexpected(stream.error());
  }
  // The first picture: the compositor sends one when the stream starts.
  PipeWireStream& s = **stream;
  std::unique_lock lock(s.mu);
  // The condition is tested before sleeping, so a picture that came right after connecting is not
  // missed, and an error ends the wait early.
  const bool got = s.cv.wait_for(lock, FIRST_PICTURE_TIMEOUT, [&] { return s.picture_new || s.error.has_value(); });
  if (s.error || !got) {
    const std::string why = s.error ? *s.error : "no picture within 5s of the stream's start";
    // The mutex is part of the stream about to be destroyed, and destroying it joins the loop
    // thread, which may be waiting for this very mutex.
    lock.unlock();
    stream->reset();
    provider_->close();
    return std::unexpected(why);
  }
  lock.unlock();
  corvane_core::logging::info(kTarget, "PipeWire screen stream running",
                              {{"source", provider_->label()}, {"monitor", monitor.name}, {"node", opened->node_id},
                               {"width", s.format.size.width}, {"height", s.format.size.height}});
  // Both members are set only on success and cleared together in release().
  monitor_ = monitor;
  stream_ = std::move(*stream);
  return {};
}

std::expected<void, std::string> PipeWireGrabSource::grab(std::vector<std::uint8_t>& bgra, bool with_cursor) {
  if (!stream_ || !monitor_) return std::unexpected(std::string("no stream prepared"));
  PipeWireStream& s = *stream_;
  {
    std::lock_guard lock(s.mu);
    if (s.error) return std::unexpected(*s.error);
    // Cleared before the held buffer is read: a picture arriving in between sets it again and
    // costs at most a repeated frame, whereas clearing it afterwards could lose one.
    s.picture_new = false;
  }
  if (auto why = provider_->fault()) return std::unexpected(*why);
  const std::uint32_t out_w = monitor_->width, out_h = monitor_->height;
  bgra.resize(std::size_t{out_w} * 4 * out_h);

  // Keeps process() from giving the held buffer back during the copy. The stream's mutex must not
  // be held here, since the callbacks take it with the loop already locked and the opposite order
  // could deadlock.
  pw_thread_loop_lock(s.loop);
  if (s.held == nullptr) {
    pw_thread_loop_unlock(s.loop);
    return std::unexpected(std::string("the stream has no picture"));
  }
  const spa_data& d = s.held->buffer->datas[0];
  const std::uint32_t w = s.format.size.width, h = s.format.size.height;
  const std::int32_t stride = d.chunk->stride != 0 ? d.chunk->stride : static_cast<std::int32_t>(w * 4);
  const auto* src = static_cast<const std::uint8_t*>(d.data) + d.chunk->offset;
  // The whole picture must lie within the mapped size: 1920x1080 with stride 7680 and offset 0
  // needs a maxsize of at least 8294400.
  const bool fits = std::size_t{d.chunk->offset} + std::size_t(stride) * h <= d.maxsize && stride >= static_cast<std::int32_t>(w * 4);
  if (fits && w == out_w && h == out_h) {
    // Tight rows go over in one copy; padded ones are copied row by row to leave the padding out.
    if (stride == static_cast<std::int32_t>(w * 4)) {
      std::memcpy(bgra.data(), src, bgra.size());
    } else {
      for (std::uint32_t y = 0; y < h; ++y) std::memcpy(bgra.data() + std::size_t{y} * w * 4, src + std::size_t(stride) * y, w * 4);
    }
  } else if (fits && w > 0 && h > 0) {
    // The stream's size differs from the monitor's. Scaling treats the four channels alike, so red
    // and blue can still be swapped afterwards.
    libyuv::ARGBScale(src, stride, static_cast<int>(w), static_cast<int>(h), bgra.data(), static_cast<int>(out_w * 4),
                      static_cast<int>(out_w), static_cast<int>(out_h), libyuv::kFilterBilinear);
  }
  // Read under the lock, while the swap itself works on the caller's copy with the loop free
  // again.
  const bool swap = swaps_red_blue(s.format.format);
  pw_thread_loop_unlock(s.loop);
  if (swap) {
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  }

  if (!with_cursor) return {};
  std::lock_guard lock(s.mu);
  s.cursor_new = false;
  if (!s.cursor_known || s.cursor_w == 0 || w == 0 || h == 0) return {};
  // The cursor in the frame's pixels (the stream's scaled to the frame).
  const double fx = static_cast<double>(out_w) / w, fy = static_cast<double>(out_h) / h;
  // The bitmap starts at the pointer less the hot spot: with a 1280 wide stream in a 1920 wide
  // frame, pointer 100 and hot spot 4 give (100 - 4) * 1.5 = 144.
  const std::int32_t left = static_cast<std::int32_t>((s.pos_x - s.hot_x) * fx);
  const std::int32_t top = static_cast<std::int32_t>((s.pos_y - s.hot_y) * fy);
  for (std::uint32_t cy = 0; cy < s.cursor_h; ++cy) {
    // Signed, because a cursor at the edge can start outside the frame: with top at -3 the first
    // three rows are skipped.
    const std::int64_t y = top + static_cast<std::int64_t>(cy);
    if (y < 0 || y >= out_h) continue;
    for (std::uint32_t cx = 0; cx < s.cursor_w; ++cx) {
      const std::int64_t x = left + static_cast<std::int64_t>(cx);
      if (x < 0 || x >= out_w) continue;
      const std::uint8_t* c = s.cursor_pixels.data() + (std::size_t{cy} * s.cursor_w + cx) * 4;
      std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * out_w + static_cast<std::size_t>(x)) * 4;
      const unsigned a = c[3];
      // Colour is already multiplied by alpha, so only the frame's part is weighted: cursor 100
      // with alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199. The frame's alpha byte is left
      // alone.
      for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>(std::min(255u, c[k] + p[k] * (255u - a) / 255u));
    }
  }
  return {};
}

// In desktop coordinates, unlike cursor(), which answers in the stream's own pixels.
std::optional<std::pair<double, double>> last_stream_cursor() {
  std::lock_guard lock(g_cursor_mu);
  return g_cursor;
}

// Does nothing without a stream, so prepare() and the destructor can call it freely. The stream
// goes first: its loop thread has then ended and cannot publish a position after the shared one is
// cleared.
void PipeWireGrabSource::release() {
  if (!stream_) return;
  stream_.reset();
  publish_cursor(std::nullopt);
  monitor_.reset();
  provider_->close();
}

// Waits up to `wait` for something new. The picture and cursor flags are only read, so they are
// reported again until grab() clears them; a timeout or a wake() can return with both false.
std::expected<capture::GrabSource::Changes, std::string> PipeWireGrabSource::changes(std::chrono::nanoseconds wait,
                                                                                    bool with_cursor) {
  if (!stream_) return std::unexpected(std::string("no stream prepared"));
  PipeWireStream& s = *stream_;
  std::unique_lock lock(s.mu);
  s.cv.wait_for(lock, wait, [&] {
    return s.picture_new || (with_cursor && s.cursor_new) || s.woken || s.error.has_value();
  });
  s.woken = false;
  if (s.error) return std::unexpected(*s.error);
  // The provider's code runs without the mutex the loop thread's callbacks need. The flags are
  // read after locking again, so they include what arrived meanwhile.
  lock.unlock();
  if (auto why = provider_->fault()) return std::unexpected(*why);
  lock.lock();
  return Changes{s.picture_new, with_cursor && s.cursor_new};
}

// The flag outlasts the notify, so a wake that comes just before changes() starts waiting still
// ends that wait.
void PipeWireGrabSource::wake() {
  if (!stream_) return;
  std::lock_guard lock(stream_->mu);
  stream_->woken = true;
  stream_->cv.notify_all();
}

std::optional<std::pair<std::int32_t, std::int32_t>> PipeWireGrabSource::cursor() const {
  if (!stream_) return std::nullopt;
  std::lock_guard lock(stream_->mu);
  if (!stream_->cursor_known) return std::nullopt;
  return std::pair{stream_->pos_x, stream_->pos_y};
}

}  // namespace corvane_host_linux::wayland
