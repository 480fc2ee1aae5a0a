// FreeRDP's X11 shadow server on an Xvfb of the test's own, with a painter
// for known colours, as the RDP server of the engine's tests.
//
//   auto server = corvane_testkit::ShadowRdp::start_tls();            // -auth /sec:tls
//   auto server = corvane_testkit::ShadowRdp::start_nla("tester", "pw");  // +auth /sec:nla, SAM file
//   server->painter().fill(0, 0, 100, 100, 0xFF0000);
//
// HOME is a temporary folder, so the server's certificate lands there; the
// server and its X server end with the object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_sshd.h"
#include "corvane_testkit/x_server.h"

namespace corvane_testkit {

class ShadowRdp {
 public:
  static std::unique_ptr<ShadowRdp> start_tls(std::uint32_t width = 640, std::uint32_t height = 480);
  static std::unique_ptr<ShadowRdp> start_nla(const std::string& user, const std::string& password,
                                              std::uint32_t width = 640, std::uint32_t height = 480);
  ~ShadowRdp();

  std::uint16_t port() const { return port_; }
  // The SHA-256 of the DER of the server's certificate, 64 lower-case hex
  // digits.
  std::string pin_sha256() const;
  XServer& x() { return *x_; }
  XPainter& painter() { return *painter_; }

 private:
  ShadowRdp() = default;
  static std::unique_ptr<ShadowRdp> start(std::vector<std::string> auth_args, std::uint32_t width,
                                          std::uint32_t height, std::unique_ptr<TempDir> home);

  std::unique_ptr<TempDir> home_;
  std::unique_ptr<XServer> x_;
  std::unique_ptr<XPainter> painter_;
  std::unique_ptr<BackgroundChild> server_;
  std::uint16_t port_ = 0;
};

}  // namespace corvane_testkit
