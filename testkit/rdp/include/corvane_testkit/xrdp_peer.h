// xrdp as an independent RDP server for the engine's tests: the Debian
// package unpacked into the build tree by scripts/setup (never installed),
// run from there with the test's own configuration on a loopback port, in
// front of x11vnc on an Xvfb of the test's own.
//
//   auto server = corvane_testkit::XrdpPeer::start();   // TLS only, its own certificate
//   server->painter().fill(0, 0, 100, 100, 0xFF0000);
//   server->x().run({"/usr/bin/xclip", "-selection", "clipboard", "-o"});
//
// xrdp loads its session modules and reads its key files from the paths it
// was built with (/usr/lib/<arch>/xrdp, /etc/xrdp), so it runs in a mount
// namespace of its own where the unpacked tree and the test's folder are laid
// over those folders (needs root). Everything ends with the object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/x_server.h"

namespace corvane_testkit {

class XrdpPeer {
 public:
  // Why xrdp cannot run here (no unpacked package, not root), or nullopt.
  static std::optional<std::string> missing();
  static std::unique_ptr<XrdpPeer> start(std::uint32_t width = 640, std::uint32_t height = 480);
  ~XrdpPeer();

  std::uint16_t port() const { return port_; }
  // The SHA-256 of the DER of the server's certificate, 64 lower-case hex
  // digits.
  std::string pin_sha256() const;
  XServer& x() { return *x_; }
  // xrdp's and x11vnc's logs so far, for a failing test's message.
  std::string log() const;
  XPainter& painter() { return *painter_; }
  // The unpacked package.
  static std::filesystem::path root();

 private:
  XrdpPeer() = default;

  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<XPainter> painter_;
  std::unique_ptr<BackgroundChild> vnc_;
  std::unique_ptr<BackgroundChild> server_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_testkit
