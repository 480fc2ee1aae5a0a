// The X11 grab source: the root window's pixels of one monitor by MIT-SHM
// GetImage (plain GetImage when the server lacks the extension) and the
// XFixes cursor image drawn over them; XDamage and XFixes cursor notices
// tell when either changed.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include "corvane_core/logging.h"
#include "corvane_host_linux/capture.h"

namespace corvane_host_linux::capture {

namespace logging = corvane_core::logging;

namespace {

// The capturer's log target.
constexpr std::string_view kGrabTarget = "corvane_host_linux::capture";

// Takes over the error and frees it, so the caller must not touch it afterwards. Null is allowed
// and gives code -1.
std::string x_error(std::string_view call, xcb_generic_error_t* error) {
  const int code = error ? error->error_code : -1;
  std::free(error);
  return std::string(call) + " failed: X error " + std::to_string(code);
}

// Draws a premultiplied ARGB image of `w` x `h` with its top left corner
// at (left, top) of the BGRA frame of `m`'s size.
void draw_argb(std::vector<std::uint8_t>& bgra, const x11::Monitor& m, const std::uint32_t* argb, int w, int h,
               int left, int top) {
  for (int cy = 0; cy < h; ++cy) {
    // Rows and columns outside the frame are skipped, so the image may hang over an edge or miss
    // the frame altogether: with left -3 the first three columns are not drawn.
    const int y = top + cy;
    if (y < 0 || y >= static_cast<int>(m.height)) continue;
    for (int cx = 0; cx < w; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= static_cast<int>(m.width)) continue;
      const std::uint32_t p = argb[static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx)];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = &bgra[(static_cast<std::size_t>(y) * m.width + static_cast<std::size_t>(x)) * 4];
      // The colour is already multiplied by its alpha, so only the background is scaled. With
      // alpha 128, blue 100 over blue 200 gives 100 + 200 * 127 / 255 = 199. The cap at 255 keeps
      // a colour larger than its alpha from wrapping round.
      const std::uint32_t keep = 255 - a;
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xFF) + d[0] * keep / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + d[1] * keep / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + d[2] * keep / 255));
    }
  }
}

}  // namespace

X11GrabSource::X11GrabSource(std::unique_ptr<x11::Connection> connection)
    : connection_(std::move(connection)), wake_fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  query_extensions();
}

X11GrabSource::~X11GrabSource() {
  // Needs the connection, to tell the server to let go of the damage object and the segment.
  release();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void X11GrabSource::query_extensions() {
  xcb_connection_t* c = connection_->get();
  // Cleared first, because this runs again after a reconnect, when the server may offer something
  // else.
  has_shm_ = false;
  has_xfixes_ = false;
  has_damage_ = false;
  if (auto* v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr)) {
    has_shm_ = true;
    std::free(v);
  }
  if (auto* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr)) {
    has_xfixes_ = true;
    std::free(v);
    // The server assigns extension event numbers at run time, so take_event compares against this
    // base.
    xfixes_event_ = xcb_get_extension_data(c, &xcb_xfixes_id)->first_event;
  }
  // Damage needs XFixes (its regions); the version query is what enables it.
  const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
  if (has_xfixes_ && damage != nullptr && damage->present != 0 && wake_fd_ >= 0) {
    if (auto* v = xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr)) {
      has_damage_ = true;
      damage_event_ = damage->first_event;
      std::free(v);
    }
  }
}

// Ends a wait in changes() early. The count stays in the eventfd until it is read, so a wake sent
// before the wait begins is not lost, and several sent before a read count as one.
void X11GrabSource::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void X11GrabSource::take_event(const void* event, Changes& changes) {
  // The top bit only marks events sent by another client with SendEvent; the rest is the type.
  const auto type = static_cast<std::uint8_t>(static_cast<const xcb_generic_event_t*>(event)->response_type & 0x7F);
  if (has_damage_ && type == damage_event_ + XCB_DAMAGE_NOTIFY) changes.screen = true;
  if (has_xfixes_ && type == xfixes_event_ + XCB_XFIXES_CURSOR_NOTIFY) {
    // Makes composite_cursor fetch the new image at the next grab.
    cursor_image_.reset();
    changes.cursor = true;
  }
}

// The pointer in root window coordinates, not the monitor's; nullopt when the server does not
// answer. Costs a round trip.
std::optional<std::pair<std::int32_t, std::int32_t>> X11GrabSource::pointer() {
  xcb_connection_t* c = connection_->get();
  auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, connection_->root()), nullptr);
  if (reply == nullptr) return std::nullopt;
  std::pair<std::int32_t, std::int32_t> at{reply->root_x, reply->root_y};
  std::free(reply);
  return at;
}

// Collects queued notices, waits at most once and only if there were none, then collects again. A
// wake or an unrelated event also ends the wait, so a result with nothing changed may come back
// before the time is up.
std::expected<GrabSource::Changes, std::string> X11GrabSource::changes(std::chrono::nanoseconds wait,
                                                                       bool with_cursor) {
  xcb_connection_t* c = connection_->get();
  Changes seen;
  const auto drain = [&] {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
      take_event(event, seen);
      std::free(event);
    }
  };
  // Has to precede the poll: events xcb has already read into its own queue no longer make the
  // descriptor readable, and the wait would sleep past them.
  drain();
  if (!seen.screen && !seen.cursor && wait.count() > 0) {
    pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
    // ppoll wants the nanoseconds below one second: 1.5 s becomes 1 and 500000000.
    const timespec timeout{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
    if (ppoll(fds, 2, &timeout, nullptr) > 0 && (fds[1].revents & POLLIN) != 0) {
      // Reading resets the counter; otherwise every later wait would return at once.
      std::uint64_t count = 0;
      (void)!read(wake_fd_, &count, sizeof count);
    }
    drain();
  }
  // Checked after draining, since xcb_poll_for_event returns null both for an empty queue and for
  // a broken connection.
  if (const int err = connection_->error(); err != 0) return std::unexpected("X connection error " + std::to_string(err));
  // Emptied again: the next change is reported anew (also one made during
  // the grab that follows).
  if (seen.screen) xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
  if (!with_cursor) {
    // A cursor that is not drawn changes nothing in the frame. A new image noticed meanwhile has
    // still cleared the cached one.
    seen.cursor = false;
  } else if (!seen.cursor) {
    // XFixes reports a new image but not a move, so the position is compared with where the cursor
    // was last drawn. After prepare() nothing has been drawn, so a known position counts as a
    // change.
    seen.cursor = pointer() != cursor_drawn_at_;
  }
  // The subtract is only buffered until now, and the server reports no new damage before it has
  // handled it.
  xcb_flush(c);
  return seen;
}

// Draws the cursor into a frame that grab() has just filled. If the server does not answer, the
// frame stays without a cursor and cursor_drawn_at_ keeps its old value.
void X11GrabSource::composite_cursor(std::vector<std::uint8_t>& bgra) {
  xcb_connection_t* c = connection_->get();
  std::optional<std::pair<std::int32_t, std::int32_t>> at;
  // The image travels only when it changed (XFixes says so) or when the
  // server cannot say; the position is one small reply.
  if (!cursor_image_ || damage_ == 0) {
    auto* cur = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (cur == nullptr) return;
    const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cur);
    CursorImage image;
    image.width = cur->width;
    image.height = cur->height;
    image.xhot = cur->xhot;
    image.yhot = cur->yhot;
    // Copied, because argb points into the reply that is freed below.
    image.argb.assign(argb, argb + std::size_t{cur->width} * cur->height);
    // The image reply carries the position too, which saves a second request.
    at = std::pair<std::int32_t, std::int32_t>{cur->x, cur->y};
    cursor_image_ = std::move(image);
    std::free(cur);
  } else {
    at = pointer();
    if (!at) return;
  }
  const x11::Monitor& m = *monitor_;
  const CursorImage& image = *cursor_image_;
  // The hotspot, not the image's corner, sits at the pointer. With the pointer at (1930, 50),
  // hotspot (4, 4) and a monitor at (1920, 0), the corner lands at (6, 46) of the frame.
  draw_argb(bgra, m, image.argb.data(), image.width, image.height, at->first - image.xhot - m.x,
            at->second - image.yhot - m.y);
  cursor_drawn_at_ = at;
}

std::expected<std::vector<x11::Monitor>, std::string> X11GrabSource::monitors() {
  // A broken connection stays broken (the server went away, or restarted on
  // the same display): every start after it opens the display anew.
  if (const int err = connection_->error(); err != 0) {
    // Goes before the connection is replaced, because the damage and segment ids belong to the old
    // one. It also forgets the monitor, so prepare() must run again before the next grab.
    release();
    auto fresh = x11::Connection::open(connection_->display());
    // The broken connection stays in place, so the next call tries again.
    if (!fresh) return std::unexpected("X connection error " + std::to_string(err) + "; reconnect: " + fresh.error());
    connection_ = std::move(*fresh);
    query_extensions();
    logging::info(kGrabTarget, "[CV-HOST-CAPTURE] reconnected to the X display after the connection broke",
                  {{"xcb_error", err}, {"shm", has_shm_}, {"xfixes", has_xfixes_}});
  }
  return x11::monitors(*connection_);
}

std::expected<void, std::string> X11GrabSource::prepare(const x11::Monitor& monitor) {
  // Lets prepare() be called repeatedly, for another monitor or a new size, with one segment and
  // one damage object at a time.
  release();
  if (const int err = connection_->error(); err != 0) return std::unexpected("X connection error " + std::to_string(err));
  // The buffer sizes and draw_argb count on four bytes per pixel.
  if (connection_->root_depth() != 24 && connection_->root_depth() != 32) {
    return std::unexpected("the root window has depth " + std::to_string(connection_->root_depth()) +
                           ", not 24 or 32");
  }
  monitor_ = monitor;
  xcb_connection_t* conn = connection_->get();
  if (has_damage_) {
    // Changes of the root window: one notice each time the damage goes
    // from empty to not empty; the cursor's image changes as XFixes notices.
    damage_ = xcb_generate_id(conn);
    xcb_damage_create(conn, damage_, connection_->root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    xcb_xfixes_select_cursor_input(conn, connection_->root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
    xcb_flush(conn);
  }
  // shm_addr_ stays null, which sends grab() down the plain GetImage path.
  if (!has_shm_) return {};
  // Four bytes per pixel: 1920 x 1080 takes 8294400 bytes.
  const std::size_t bytes = std::size_t{monitor.width} * monitor.height * 4;
  shm_id_ = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shm_id_ < 0) return std::unexpected("shmget failed: " + std::string(std::strerror(errno)));
  void* addr = shmat(shm_id_, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    const std::string why = std::strerror(errno);
    shmctl(shm_id_, IPC_RMID, nullptr);
    shm_id_ = -1;
    return std::unexpected("shmat failed: " + why);
  }
  shm_addr_ = static_cast<std::uint8_t*>(addr);
  xcb_connection_t* c = connection_->get();
  shm_seg_ = xcb_generate_id(c);
  // Waits until the server has handled the attach, so it has either attached or refused before the
  // removal mark below.
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, shm_seg_, shm_id_, 0));
  // Marked for removal now: the segment goes when both sides detach, even
  // if this process dies.
  shmctl(shm_id_, IPC_RMID, nullptr);
  if (error != nullptr) {
    // The segment is already marked, so dropping this last mapping destroys it. The null address
    // keeps release() from detaching it again.
    shmdt(shm_addr_);
    shm_addr_ = nullptr;
    shm_id_ = -1;
    shm_seg_ = 0;
    return std::unexpected(x_error("xcb_shm_attach", error));
  }
  return {};
}

// Replaces the contents of bgra with width * height * 4 bytes, rows from the top without padding.
// Needs a successful prepare() first.
std::expected<void, std::string> X11GrabSource::grab(std::vector<std::uint8_t>& bgra, bool with_cursor) {
  if (!monitor_) return std::unexpected(std::string("no monitor prepared"));
  const x11::Monitor& m = *monitor_;
  xcb_connection_t* c = connection_->get();
  const std::size_t bytes = std::size_t{m.width} * m.height * 4;
  xcb_generic_error_t* error = nullptr;
  if (shm_addr_ != nullptr) {
    // The pixels go into the shared segment and the reply only says that they are there, so the
    // copy must wait for it.
    auto* reply = xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, connection_->root(), static_cast<std::int16_t>(m.x), static_cast<std::int16_t>(m.y),
                          static_cast<std::uint16_t>(m.width), static_cast<std::uint16_t>(m.height), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, shm_seg_, 0),
        &error);
    if (reply == nullptr) {
      if (const int err = connection_->error(); err != 0) {
        std::free(error);
        return std::unexpected("X connection error " + std::to_string(err));
      }
      return std::unexpected(x_error("xcb_shm_get_image", error));
    }
    std::free(reply);
    // Copied out, since the cursor is drawn into the frame and the next grab overwrites the
    // segment.
    bgra.assign(shm_addr_, shm_addr_ + bytes);
  } else {
    auto* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection_->root(), static_cast<std::int16_t>(m.x),
                      static_cast<std::int16_t>(m.y), static_cast<std::uint16_t>(m.width),
                      static_cast<std::uint16_t>(m.height), ~0u),
        &error);
    if (reply == nullptr) {
      if (const int err = connection_->error(); err != 0) {
        std::free(error);
        return std::unexpected("X connection error " + std::to_string(err));
      }
      return std::unexpected(x_error("xcb_get_image", error));
    }
    // Never reads beyond the reply or the frame; if the server sends less, the resize fills the
    // rest with zeros.
    const auto len = std::min<std::size_t>(bytes, static_cast<std::size_t>(std::max(xcb_get_image_data_length(reply), 0)));
    const std::uint8_t* data = xcb_get_image_data(reply);
    bgra.assign(data, data + len);
    bgra.resize(bytes);
    std::free(reply);
  }
  if (with_cursor && has_xfixes_) composite_cursor(bgra);
  return {};
}

// Can be called at any time and more than once: each handle is reset after use, so a second call
// finds nothing to free. Server requests for the damage object and the detach are skipped on a
// broken connection, but the local mapping is dropped either way.
void X11GrabSource::release() {
  if (damage_ != 0 && connection_->error() == 0) {
    xcb_damage_destroy(connection_->get(), damage_);
    xcb_xfixes_select_cursor_input(connection_->get(), connection_->root(), 0);
    xcb_flush(connection_->get());
  }
  damage_ = 0;
  cursor_image_.reset();
  cursor_drawn_at_.reset();
  if (shm_addr_ != nullptr) {
    if (connection_->error() == 0) xcb_shm_detach(connection_->get(), shm_seg_);
    xcb_flush(connection_->get());
    shmdt(shm_addr_);
  }
  shm_addr_ = nullptr;
  shm_id_ = -1;
  shm_seg_ = 0;
  monitor_.reset();
}

}  // namespace corvane_host_linux::capture
