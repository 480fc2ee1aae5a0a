// Real X servers for the host's X11 tests, a painter that draws known
// colours on their screens, and busy screens for the benchmarks.
//
//   auto x = corvane_testkit::XServer::xvfb(640, 480);          // one screen
//   auto x = corvane_testkit::XServer::xorg_dummy(3840, 1080);  // RandR outputs DUMMY0...
//   x->run({"/usr/bin/xrandr", "--addmode", "DUMMY1", "1920x1080"});
//   corvane_testkit::XPainter paint(x->display());
//   paint.fill(0, 0, 100, 100, 0xFF0000);
//
// Each server runs on a display number this process holds by its lock file
// (x_display.h), with -noreset, and is ended when the object goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_display.h"

struct xcb_connection_t;

namespace corvane_testkit {

class XServer {
 public:
  // Xvfb with one 24-bit screen of width x height and no key repeat (a key
  // held between its press and release on a loaded machine is pressed
  // once), and `extra` server options ("-extension", "XTEST" leaves XTEST
  // out). Throws when it does not come up.
  static std::unique_ptr<XServer> xvfb(std::uint32_t width, std::uint32_t height,
                                       const std::vector<std::string>& extra = {});
  // Xorg with the dummy video driver and a virtual screen of width x height
  // (needs root), on its own configuration alone and with no input devices
  // but XTEST's. Throws when it does not come up.
  static std::unique_ptr<XServer> xorg_dummy(std::uint32_t width, std::uint32_t height);
  ~XServer();

  const std::string& display() const { return display_; }
  int pid() const { return child_->pid(); }
  // Runs a program (an argument vector) with DISPLAY naming this server.
  ChildResult run(const std::vector<std::string>& argv) const;
  // Ends the server now.
  void kill();
  // Ends the server and starts the same one again on the same display
  // (the number stays held); throws when it does not come back.
  void restart();

 private:
  XServer() = default;
  static std::unique_ptr<XServer> start(std::vector<std::string> argv, std::unique_ptr<TempDir> dir);
  std::unique_ptr<TempDir> dir_;
  std::optional<XDisplayLock> lock_;  // declared before the server: released after it ends
  std::unique_ptr<BackgroundChild> child_;
  std::string display_;
  std::vector<std::string> argv_;  // the server's arguments, display included
};

// Draws on the root window of a display and reads what it shows (the
// windows on it included). Colours are 0xRRGGBB.
class XPainter {
 public:
  explicit XPainter(const std::string& display);
  ~XPainter();
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  void fill(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t rgb);
  // Eight vertical colour bars across the rectangle, shifted right by
  // `offset` pixels (wrapping).
  void colour_bars(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t offset = 0);
  // Moves the pointer to (x, y) of the root window.
  void move_pointer(std::int16_t x, std::int16_t y);
  // Waits until the server has done everything asked so far.
  void sync();
  // The pixels of the rectangle as the screen shows them, row by row
  // (a round trip); empty when the server refuses the read.
  std::vector<std::uint32_t> read(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h);

  // The colours of colour_bars, left to right.
  static const std::uint32_t BARS[8];

 private:
  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t gc_ = 0;
};

// Colour bars that move across a rectangle `fps` times a second on a
// thread of their own, until destroyed.
class MovingBars {
 public:
  MovingBars(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t fps);
  ~MovingBars();
  std::uint64_t frames() const { return frames_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

// A full-screen animation: 16 pixmaps of detailed patterns, made once and
// copied to the root window in turn `fps` times a second on a thread of
// their own, until destroyed (the benchmarks' busy screen).
class PixmapAnimation {
 public:
  PixmapAnimation(const std::string& display, std::uint32_t w, std::uint32_t h, std::uint32_t fps);
  ~PixmapAnimation();
  PixmapAnimation(const PixmapAnimation&) = delete;
  PixmapAnimation& operator=(const PixmapAnimation&) = delete;
  std::uint64_t frames() const { return frames_.load(); }

 private:
  void sync();

  xcb_connection_t* conn_ = nullptr;
  std::uint32_t root_ = 0;
  std::uint32_t gc_ = 0;
  std::vector<std::uint32_t> pixmaps_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> frames_{0};
  std::thread thread_;
};

}  // namespace corvane_testkit
