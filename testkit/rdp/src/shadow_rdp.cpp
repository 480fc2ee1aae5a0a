/*
 * Runs freerdp-shadow-cli against its own Xvfb display, giving tests a live RDP endpoint on
 * 127.0.0.1. The TLS and NLA starters choose the authentication arguments and a temporary home,
 * then share start(), which brings up display, painter and server in that order. The home must
 * live as long as the object, because the certificate behind the pin is read from it.
 */
#include "corvane_testkit/shadow_rdp.h"


#include <filesystem>
#include <stdexcept>

#include "corvane_testkit/certificate_pin.h"
#include "corvane_testkit/eventually.h"

namespace corvane_testkit {

using namespace std::chrono_literals;

std::unique_ptr<ShadowRdp> ShadowRdp::start_tls(std::uint32_t width, std::uint32_t height) {
  return start({"-auth", "/sec:tls"}, width, height, std::make_unique<TempDir>());
}

std::unique_ptr<ShadowRdp> ShadowRdp::start_nla(const std::string& user, const std::string& password,
                                                std::uint32_t width, std::uint32_t height) {
  auto home = std::make_unique<TempDir>();
  const auto sam = (home->path() / "sam").string();
  auto hashed = run_child({"/usr/bin/winpr-hash", "-u", user, "-p", password, "-f", "sam"});
  if (hashed.exit_code != 0) throw std::runtime_error("winpr-hash failed: " + hashed.err);
  // The hashes go into the same directory that becomes the server's HOME, so handing home to
  // start() also keeps this file alive for the server.
  write_file(sam, hashed.out);
  return start({"+auth", "/sec:nla", "/sam-file:" + sam}, width, height, std::move(home));
}

std::unique_ptr<ShadowRdp> ShadowRdp::start(std::vector<std::string> auth_args, std::uint32_t width,
                                            std::uint32_t height, std::unique_ptr<TempDir> home) {
  std::unique_ptr<ShadowRdp> server(new ShadowRdp());
  server->home_ = std::move(home);
  server->x_ = XServer::xvfb(width, height);
  server->painter_ = std::make_unique<XPainter>(server->x_->display());
  // Another process can take a free port before the server binds it, so each of the three attempts
  // asks for a new one.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server->port_ = static_cast<std::uint16_t>(free_tcp_port());
    std::vector<std::string> argv{"/usr/bin/freerdp-shadow-cli", "/bind-address:127.0.0.1",
                                  "/port:" + std::to_string(server->port_)};
    argv.insert(argv.end(), auth_args.begin(), auth_args.end());
    ChildOptions options;
    options.env["DISPLAY"] = server->x_->display();
    options.env["HOME"] = server->home_->path().string();
    options.env["XDG_CONFIG_HOME"] = (server->home_->path() / ".config").string();
    options.env["WLOG_LEVEL"] = "ERROR";
    options.timeout = std::chrono::hours(1);
    server->server_ = std::make_unique<BackgroundChild>(argv, options);
    const auto cert = server->home_->path() / ".config" / "freerdp" / "shadow" / "shadow.crt";
    // An open port alone is not enough, since pin_sha256() needs the certificate file to exist
    // once the caller has the object.
    if (eventually([&] { return std::filesystem::exists(cert) && tcp_accepts(server->port_); }, 20s)) return server;
    server->server_.reset();
  }
  throw std::runtime_error("freerdp-shadow-cli did not start");
}

ShadowRdp::~ShadowRdp() {
  // Teardown reverses start(): the server and the painter go before the X display they were given.
  server_.reset();
  painter_.reset();
  x_.reset();
}

std::string ShadowRdp::pin_sha256() const {
  return certificate_pin_sha256(home_->path() / ".config" / "freerdp" / "shadow" / "shadow.crt");
}

}  // namespace corvane_testkit
