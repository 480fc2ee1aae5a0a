// The X11 grab source: the root window's pixels of one monitor by MIT-SHM
// GetImage (plain GetImage when the server lacks the extension) and the
// XFixes cursor image drawn over them.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

std::string x_error(std::string_view call, xcb_generic_error_t* error) {
  const int code = error ? error->error_code : -1;
  std::free(error);
  return std::string(call) + " failed: X error " + std::to_string(code);
}

// Draws the premultiplied ARGB cursor image over the BGRA frame whose top
// left corner is at (origin_x, origin_y) of the root window.
void composite_cursor(xcb_connection_t* c, std::vector<std::uint8_t>& bgra, const x11::Monitor& m) {
  auto* cur = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
  if (cur == nullptr) return;
  const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(cur);
  const int left = cur->x - cur->xhot - m.x;
  const int top = cur->y - cur->yhot - m.y;
  for (int cy = 0; cy < cur->height; ++cy) {
    const int y = top + cy;
    if (y < 0 || y >= static_cast<int>(m.height)) continue;
    for (int cx = 0; cx < cur->width; ++cx) {
      const int x = left + cx;
      if (x < 0 || x >= static_cast<int>(m.width)) continue;
      const std::uint32_t p = argb[static_cast<std::size_t>(cy) * cur->width + static_cast<std::size_t>(cx)];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = &bgra[(static_cast<std::size_t>(y) * m.width + static_cast<std::size_t>(x)) * 4];
      const std::uint32_t keep = 255 - a;
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (p & 0xFF) + d[0] * keep / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 8) & 0xFF) + d[1] * keep / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, ((p >> 16) & 0xFF) + d[2] * keep / 255));
    }
  }
  std::free(cur);
}

}  // namespace

X11GrabSource::X11GrabSource(std::unique_ptr<x11::Connection> connection) : connection_(std::move(connection)) {
  query_extensions();
}

X11GrabSource::~X11GrabSource() { release(); }

void X11GrabSource::query_extensions() {
  xcb_connection_t* c = connection_->get();
  has_shm_ = false;
  has_xfixes_ = false;
  if (auto* v = xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr)) {
    has_shm_ = true;
    std::free(v);
  }
  if (auto* v = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr)) {
    has_xfixes_ = true;
    std::free(v);
  }
}

std::expected<std::vector<x11::Monitor>, std::string> X11GrabSource::monitors() {
  // A broken connection stays broken (the server went away, or restarted on
  // the same display): every start after it opens the display anew.
  if (const int err = connection_->error(); err != 0) {
    release();
    auto fresh = x11::Connection::open(connection_->display());
    if (!fresh) return std::unexpected("X connection error " + std::to_string(err) + "; reconnect: " + fresh.error());
    connection_ = std::move(*fresh);
    query_extensions();
    logging::info(kGrabTarget, "[CV-HOST-CAPTURE] reconnected to the X display after the connection broke",
                  {{"xcb_error", err}, {"shm", has_shm_}, {"xfixes", has_xfixes_}});
  }
  return x11::monitors(*connection_);
}

std::expected<void, std::string> X11GrabSource::prepare(const x11::Monitor& monitor) {
  release();
  if (const int err = connection_->error(); err != 0) return std::unexpected("X connection error " + std::to_string(err));
  if (connection_->root_depth() != 24 && connection_->root_depth() != 32) {
    return std::unexpected("the root window has depth " + std::to_string(connection_->root_depth()) +
                           ", not 24 or 32");
  }
  monitor_ = monitor;
  if (!has_shm_) return {};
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
  xcb_generic_error_t* error = xcb_request_check(c, xcb_shm_attach_checked(c, shm_seg_, shm_id_, 0));
  // Marked for removal now: the segment goes when both sides detach, even
  // if this process dies.
  shmctl(shm_id_, IPC_RMID, nullptr);
  if (error != nullptr) {
    shmdt(shm_addr_);
    shm_addr_ = nullptr;
    shm_id_ = -1;
    shm_seg_ = 0;
    return std::unexpected(x_error("xcb_shm_attach", error));
  }
  return {};
}

std::expected<void, std::string> X11GrabSource::grab(std::vector<std::uint8_t>& bgra, bool with_cursor) {
  if (!monitor_) return std::unexpected(std::string("no monitor prepared"));
  const x11::Monitor& m = *monitor_;
  xcb_connection_t* c = connection_->get();
  const std::size_t bytes = std::size_t{m.width} * m.height * 4;
  bgra.resize(bytes);
  xcb_generic_error_t* error = nullptr;
  if (shm_addr_ != nullptr) {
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
    std::memcpy(bgra.data(), shm_addr_, bytes);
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
    const int len = xcb_get_image_data_length(reply);
    std::memcpy(bgra.data(), xcb_get_image_data(reply), std::min<std::size_t>(bytes, static_cast<std::size_t>(len)));
    std::free(reply);
  }
  if (with_cursor && has_xfixes_) composite_cursor(c, bgra, m);
  return {};
}

void X11GrabSource::release() {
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
