/*
 * Runs X servers as child processes and paints test pictures on their root windows through XCB.
 * The factory functions build a command line and hand it to start, which keeps the resulting
 * command, display name, lock and directory together so that restart can bring the same server
 * back on the same display. The painters need only the display name and each open their own
 * connection. XPainter draws on request, while the two animation classes draw from a thread until
 * destroyed and count a frame once the server has answered a round trip.
 */
#include "corvane_testkit/x_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <xcb/xcb.h>

namespace corvane_testkit {

std::unique_ptr<XServer> XServer::start(std::vector<std::string> argv, std::unique_ptr<TempDir> dir) {
  auto started = start_locked_x_server(argv);
  if (!started) throw std::runtime_error(started.error());
  std::unique_ptr<XServer> s(new XServer());
  // The Xorg config and log are in this directory and restart passes the same paths again, so it
  // has to live as long as the server object.
  s->dir_ = std::move(dir);
  s->lock_.emplace(std::move(started->lock));
  s->child_ = std::move(started->server);
  s->display_ = std::move(started->display);
  // Pins the display for restart: {"/usr/bin/Xvfb", "-displayfd", ...} becomes {"/usr/bin/Xvfb",
  // ":5", "-displayfd", ...} when the first start got :5. The program path must stay in front, so
  // argv may not be empty.
  argv.insert(argv.begin() + 1, s->display_);
  s->argv_ = std::move(argv);
  return s;
}

std::unique_ptr<XServer> XServer::xvfb(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::string>& extra) {
  // -displayfd 1 has the server print its display number on stdout, where restart reads it.
  // -noreset keeps the server's state when the last client disconnects.
  std::vector<std::string> argv{"/usr/bin/Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp", "-r"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  for (std::string a : {"-screen", "0"}) argv.push_back(a);
  argv.push_back(std::to_string(width) + "x" + std::to_string(height) + "x24");
  return start(std::move(argv), std::make_unique<TempDir>());
}

std::unique_ptr<XServer> XServer::xorg_dummy(std::uint32_t width, std::uint32_t height) {
  auto dir = std::make_unique<TempDir>();
  const auto config = dir->path() / "xorg.conf";
  // An empty folder for -configdir keeps the machine's /etc/X11/xorg.conf.d
  // out, and no input devices are added: a server running as root would
  // otherwise open the machine's keyboards and mice.
  const auto config_dir = dir->path() / "xorg.conf.d";
  std::filesystem::create_directory(config_dir);
  // The temporary stream is closed at the end of this statement, so the config is complete on disk
  // before start launches Xorg.
  std::ofstream(config) << "Section \"ServerFlags\"\n  Option \"AutoAddDevices\" \"false\"\n"
                           "  Option \"AutoAddGPU\" \"false\"\nEndSection\n"
                           "Section \"Device\"\n  Identifier \"dummy\"\n  Driver \"dummy\"\n  VideoRam 256000\n"
                           "EndSection\n"
                           "Section \"Monitor\"\n  Identifier \"monitor\"\n  HorizSync 5.0-1000.0\n"
                           "  VertRefresh 5.0-200.0\nEndSection\n"
                           "Section \"Screen\"\n  Identifier \"screen\"\n  Device \"dummy\"\n  Monitor \"monitor\"\n"
                           "  DefaultDepth 24\n  SubSection \"Display\"\n    Depth 24\n    Virtual "
                        << width << " " << height << "\n  EndSubSection\nEndSection\n";
  const std::string log = (dir->path() / "xorg.log").string();
  return start({"/usr/bin/Xorg", "-displayfd", "1", "-config", config.string(), "-configdir", config_dir.string(),
                "-noreset", "-nolisten", "tcp", "-logfile", log, "-novtswitch", "-sharevts", "-verbose", "0"},
               std::move(dir));
}

XServer::~XServer() { kill(); }

// Ends the server before giving up the lock, so the lock covers its whole lifetime. A second call
// returns at once, and restart throws from then on.
void XServer::kill() {
  if (!child_) return;
  child_->stop();
  child_.reset();
  lock_.reset();
}

// Keeps lock_ while no server is running. The new server must report the old number: a line "5"
// matches display_ ":5"; another number, or no line within 30 seconds, throws with the child's
// stderr.
void XServer::restart() {
  if (!child_) throw std::runtime_error("XServer::restart: the server was ended");
  child_->stop();
  child_ = std::make_unique<BackgroundChild>(argv_);
  auto line = child_->read_line(std::chrono::seconds(30));
  while (line && !line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  if (!line || ":" + *line != display_) {
    throw std::runtime_error(argv_[0] + " did not come back on " + display_ + ": " +
                             child_->wait(std::chrono::seconds(5)).err);
  }
}

ChildResult XServer::run(const std::vector<std::string>& argv) const {
  ChildOptions options;
  options.env["DISPLAY"] = display_;
  options.timeout = std::chrono::seconds(30);
  return run_child(argv, options);
}

// Pixels are 0xRRGGBB, as fill takes and read returns them. The last bar is not quite black, so no
// bar equals a zero pixel.
const std::uint32_t XPainter::BARS[8] = {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00,
                                         0xFF00FF, 0xFF0000, 0x0000FF, 0x101010};

XPainter::XPainter(const std::string& display) {
  conn_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(conn_) != 0) {
    // A failed connection is still an object to release, and the destructor does not run when the
    // constructor throws.
    xcb_disconnect(conn_);
    throw std::runtime_error("XPainter: cannot connect to " + display);
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  root_ = screen->root;
  gc_ = xcb_generate_id(conn_);
  xcb_create_gc(conn_, gc_, root_, 0, nullptr);
}

XPainter::~XPainter() { xcb_disconnect(conn_); }

// Only queues the requests; sync or read sends them and waits. Coordinates and sizes are cut to 16
// bits, and rgb is used directly as the pixel value.
void XPainter::fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
  const std::uint32_t value = rgb;
  xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &value);
  const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                          static_cast<std::uint16_t>(h)};
  xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &r);
}

void XPainter::colour_bars(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t offset) {
  // Rounding down leaves w % 8 columns unpainted in each call. Widths below 8 draw nothing, which
  // also keeps a zero w away from the modulo.
  const std::uint32_t bar = w / 8;
  if (bar == 0) return;
  offset %= w;
  // Each bar, drawn at its shifted place and wrapped at the right edge.
  for (std::uint32_t i = 0; i < 8; ++i) {
    // With w 100 and offset 10, bar 7 is 12 wide and starts at 94: 6 columns fit there and the
    // other 6 go to the left edge.
    const std::uint32_t left = (i * bar + offset) % w;
    const std::uint32_t first = std::min(bar, w - left);
    fill(x + static_cast<std::int32_t>(left), y, first, h, BARS[i]);
    if (first < bar) fill(x, y, bar - first, h, BARS[i]);
  }
}

void XPainter::move_pointer(std::int16_t x, std::int16_t y) {
  xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
}

// The server handles a connection's requests in order, so a reply to this cheap query means
// everything queued earlier has been processed.
void XPainter::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

// Sees all earlier drawing on this connection without a sync. Returns an empty vector when the
// request fails, the depth is not 24 or the data is not 4 bytes a pixel.
std::vector<std::uint32_t> XPainter::read(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
  auto* reply = xcb_get_image_reply(conn_,
                                    xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x),
                                                  static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w),
                                                  static_cast<std::uint16_t>(h), ~0u),
                                    nullptr);
  std::vector<std::uint32_t> pixels;
  // A 24-bit screen's Z pixmap: 32 bits a pixel, BGRX in memory.
  if (reply != nullptr && reply->depth == 24 &&
      static_cast<std::size_t>(xcb_get_image_data_length(reply)) == std::size_t{w} * h * 4) {
    const std::uint8_t* data = xcb_get_image_data(reply);
    pixels.resize(std::size_t{w} * h);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      // Bytes 00 FF FF 00 give 0xFFFF00; the fourth byte is ignored.
      pixels[i] = (std::uint32_t{data[4 * i + 2]} << 16) | (std::uint32_t{data[4 * i + 1]} << 8) | data[4 * i];
    }
  }
  std::free(reply);
  return pixels;
}

MovingBars::MovingBars(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  thread_ = std::thread([this, display, w, h, fps] {
    XPainter paint(display);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
    auto due = std::chrono::steady_clock::now();
    std::uint32_t offset = 0;
    while (!stop_.load()) {
      paint.colour_bars(0, 0, w, h, offset);
      paint.sync();
      offset += 8;
      ++frames_;
      // Adding to the due time instead of to the current time avoids drift; after a late frame the
      // sleep returns at once until the schedule is caught up.
      due += interval;
      std::this_thread::sleep_until(due);
    }
  });
}

MovingBars::~MovingBars() {
  // The thread looks at the flag once a frame, so the join can take about one frame interval.
  stop_ = true;
  thread_.join();
}

PixmapAnimation::PixmapAnimation(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t fps) {
  int screen_number = 0;
  conn_ = xcb_connect(display.c_str(), &screen_number);
  if (xcb_connection_has_error(conn_)) {
    xcb_disconnect(conn_);
    throw std::runtime_error("cannot connect to " + display);
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
  for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
  root_ = it.data->root;
  const std::uint8_t depth = it.data->root_depth;
  gc_ = xcb_generate_id(conn_);
  xcb_create_gc(conn_, gc_, root_, 0, nullptr);
  // The limit counts 4-byte units; the 64 bytes held back leave room for the request header. A
  // limit of 65535 gives 262076 bytes, or 51 rows a strip at width 1280.
  const std::uint32_t max_bytes = xcb_get_maximum_request_length(conn_) * 4 - 64;
  const std::uint32_t strip = std::max<std::uint32_t>(1, max_bytes / (w * 4));
  std::vector<std::uint8_t> rows(static_cast<std::size_t>(w) * 4 * strip);
  for (std::uint32_t p = 0; p < 16; ++p) {
    const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
    xcb_create_pixmap(conn_, depth, pixmap, root_, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h));
    for (std::uint32_t y0 = 0; y0 < h; y0 += strip) {
      const std::uint32_t n = std::min(strip, h - y0);
      for (std::uint32_t y = 0; y < n; ++y) {
        // The row within the whole picture, not the strip, so the pattern runs on across strip
        // borders.
        const std::uint32_t yy = y0 + y;
        for (std::uint32_t x = 0; x < w; ++x) {
          std::uint8_t* px = &rows[(static_cast<std::size_t>(y) * w + x) * 4];
          // The cast wraps at 256: x 300, yy 200 gives 234, so picture 1 stores 250 and picture 2
          // stores 10.
          px[0] = static_cast<std::uint8_t>(((x * yy) >> 8) + p * 16);  // blue
          px[1] = static_cast<std::uint8_t>((yy + p * 53) ^ (x >> 2));   // green
          px[2] = static_cast<std::uint8_t>((x + p * 37) ^ (yy * 3));    // red
          px[3] = 0;
        }
      }
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(n), 0, static_cast<std::int16_t>(y0), 0, depth, w * 4 * n, rows.data());
    }
    pixmaps_.push_back(pixmap);
  }
  // Waits until all pictures are uploaded, so the first frames are not held up by them.
  sync();
  thread_ = std::thread([this, w, h, fps] {
    const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint32_t>(fps, 1));
    auto due = std::chrono::steady_clock::now();
    for (std::uint64_t k = 0; !stop_.load(); ++k) {
      // Each frame is a single copy inside the server, cycling through the 16 pictures; frame 16
      // shows picture 0 again.
      xcb_copy_area(conn_, pixmaps_[k % pixmaps_.size()], root_, gc_, 0, 0, 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h));
      sync();
      ++frames_;
      due += period;
      std::this_thread::sleep_until(due);
    }
  });
}

PixmapAnimation::~PixmapAnimation() {
  stop_ = true;
  // The thread uses the connection and the pixmaps, so it must have ended before either is
  // released.
  thread_.join();
  for (const auto pixmap : pixmaps_) xcb_free_pixmap(conn_, pixmap);
  xcb_disconnect(conn_);
}

void PixmapAnimation::sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

}  // namespace corvane_testkit
