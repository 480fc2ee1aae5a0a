/*
 * Runs an xrdp server on loopback for tests, with a chain of child processes behind it: an Xvfb
 * display, an x11vnc server showing that display, and xrdp as the RDP front that connects to
 * x11vnc. start() builds them in that order, since each needs the one before it, and keeps keys,
 * configuration and logs in one temporary directory. log() and pin_sha256() read that directory
 * later, and the destructor ends the processes front to back.
 */
#include "corvane_testkit/xrdp_peer.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "corvane_testkit/certificate_pin.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/tcp_port.h"

namespace corvane_testkit {

using namespace std::chrono_literals;

namespace {

// Used twice, for the password file x11vnc reads and for the [vnc] section of xrdp.ini; the two
// must agree or xrdp cannot log in to x11vnc.
constexpr const char* VNC_PASSWORD = "corvane-vnc";

// The value of autorun has to name the [vnc] section below, which makes xrdp connect straight to
// x11vnc. The file names under dir must match what start() creates and what log() and pin_sha256()
// open.
std::string xrdp_ini(const std::filesystem::path& dir, std::uint16_t port, std::uint16_t vnc_port) {
  const auto d = dir.string();
  return "[Globals]\n"
         "ini_version=1\n"
         // One process: its connections on threads, ended with it.
         "fork=false\n"
         "port=tcp://127.0.0.1:" + std::to_string(port) + "\n"
         "security_layer=tls\n"
         "crypt_level=none\n"
         "certificate=" + d + "/cert.pem\n"
         "key_file=" + d + "/key.pem\n"
         "ssl_protocols=TLSv1.2, TLSv1.3\n"
         "autorun=vnc\n"
         "allow_channels=true\n"
         "allow_multimon=true\n"
         "max_bpp=32\n"
         "use_fastpath=both\n"
         "[Logging]\n"
         "LogFile=" + d + "/xrdp.log\n"
         "LogLevel=INFO\n"
         "EnableSyslog=false\n"
         "[Channels]\n"
         "rdpdr=false\n"
         "rdpsnd=false\n"
         "drdynvc=true\n"
         "cliprdr=true\n"
         "rail=false\n"
         "xrdpvr=false\n"
         "tcutils=false\n"
         "[vnc]\n"
         "name=vnc\n"
         "lib=libvnc.so\n"
         "ip=127.0.0.1\n"
         "port=" + std::to_string(vnc_port) + "\n"
         "username=na\n"
         "password=" + VNC_PASSWORD + "\n";
}

}  // namespace

std::filesystem::path XrdpPeer::root() { return CORVANE_XRDP_ROOT; }

std::optional<std::string> XrdpPeer::missing() {
  if (!std::filesystem::exists(root() / "usr/sbin/xrdp")) {
    return "xrdp is not unpacked at " + root().string() + " (scripts/setup does it)";
  }
  if (::geteuid() != 0) return "xrdp runs in a mount namespace of its own, which needs root";
  return std::nullopt;
}

// Throws when a precondition or a step fails. The half-built object is then destroyed by its
// unique_ptr, so children already started are still ended.
std::unique_ptr<XrdpPeer> XrdpPeer::start(std::uint32_t width, std::uint32_t height) {
  if (auto why = missing()) throw std::runtime_error(*why);
  std::unique_ptr<XrdpPeer> server(new XrdpPeer());
  server->dir_ = std::make_unique<TempDir>();
  const auto dir = server->dir_->path();
  const auto lib = root() / "usr/lib" / CORVANE_LIBRARY_ARCH;
  // Self-signed and made anew for each peer, so the pin differs from one peer to the next. -nodes
  // leaves the key without a passphrase, which nobody could type here.
  auto made = run_child({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "2", "-subj",
                         "/CN=corvane-test-xrdp"});
  if (made.exit_code != 0) throw std::runtime_error("openssl req failed: " + made.err);
  // The RSA keys xrdp reads at its start even when it speaks TLS only.
  std::filesystem::create_directories(dir / "etc/xrdp");
  ChildOptions keygen;
  // The overlay mounts further down do not exist yet, so the key generator is pointed at the
  // unpacked libraries by hand.
  keygen.env["LD_LIBRARY_PATH"] = (lib / "xrdp").string();
  auto keys = run_child({(root() / "usr/bin/xrdp-keygen").string(), "xrdp", (dir / "etc/xrdp/rsakeys.ini").string()},
                        keygen);
  if (keys.exit_code != 0) throw std::runtime_error("xrdp-keygen failed: " + keys.out + keys.err);

  server->x_ = XServer::xvfb(width, height);
  server->painter_ = std::make_unique<XPainter>(server->x_->display());
  auto stored = run_child({"/usr/bin/x11vnc", "-storepasswd", VNC_PASSWORD, (dir / "vnc.pass").string()});
  if (stored.exit_code != 0) throw std::runtime_error("x11vnc -storepasswd failed: " + stored.err);
  // The port is picked before x11vnc binds it, so another process can take it in between. Up to
  // three ports are tried, each with 20 seconds to accept a connection.
  for (int attempt = 0; attempt < 3 && !server->vnc_; ++attempt) {
    const auto vnc_port = free_tcp_port();
    ChildOptions options;
    options.timeout = std::chrono::hours(1);
    // -forever keeps x11vnc running after a client leaves, and the probe below is itself a client
    // that connects and leaves.
    auto vnc = std::make_unique<BackgroundChild>(
        std::vector<std::string>{"/usr/bin/x11vnc", "-display", server->x_->display(), "-rfbport",
                                 std::to_string(vnc_port), "-rfbauth", (dir / "vnc.pass").string(), "-localhost",
                                 "-forever", "-shared", "-noxdamage", "-o", (dir / "x11vnc.log").string()},
        options);
    if (!eventually([&] { return tcp_accepts(vnc_port); }, 20s)) continue;
    server->vnc_ = std::move(vnc);
    for (int again = 0; again < 3; ++again) {
      // The same race exists for xrdp's port, so each try picks a new one and rewrites xrdp.ini to
      // match.
      server->port_ = free_tcp_port();
      write_file((dir / "xrdp.ini").string(), xrdp_ini(dir, server->port_, vnc_port));
      // The unpacked modules over the system's library folder and the test's
      // keys over /etc, seen by xrdp alone; exec keeps xrdp this child.
      const std::string script =
          "mount -t overlay overlay -o \"lowerdir=$1:/usr/lib/$4\" \"/usr/lib/$4\" && "
          "mount -t overlay overlay -o \"lowerdir=$3/etc:$2/etc:/etc\" /etc && "
          "exec \"$2/usr/sbin/xrdp\" --nodaemon --config \"$3/xrdp.ini\"";
      ChildOptions xrdp_options;
      xrdp_options.timeout = std::chrono::hours(1);
      // The word "sh" becomes $0, so the script sees $1 as the library folder, $2 as the unpacked
      // root, $3 as the test directory and $4 as the architecture. In lowerdir the leftmost folder
      // wins, which puts the test's keys above the unpacked /etc and that above the system's.
      server->server_ = std::make_unique<BackgroundChild>(
          std::vector<std::string>{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script,
                                   "sh", lib.string(), root().string(), dir.string(), CORVANE_LIBRARY_ARCH},
          xrdp_options);
      // An early exit ends the wait at once. It is checked again afterwards because some other
      // process may be the one accepting on that port.
      if (eventually([&] { return tcp_accepts(server->port_) || server->server_->exited(); }, 20s) &&
          !server->server_->exited()) {
        return server;
      }
      server->server_.reset();
    }
    break;
  }
  throw std::runtime_error("xrdp did not start");
}

XrdpPeer::~XrdpPeer() {
  // Both pointers can be null here, when start() threw before reaching them.
  if (server_) server_->stop();
  // x11vnc removes its shared-memory segments only when it is let end.
  if (vnc_) vnc_->stop();
  // The display goes last, after the programs that draw on it or read from it. The directory is a
  // member and outlives this body, so the children can write their logs to the end.
  server_.reset();
  vnc_.reset();
  painter_.reset();
  x_.reset();
}

// A log that does not exist yet gives its heading with nothing below it, not an error.
std::string XrdpPeer::log() const {
  std::string out;
  for (const char* name : {"xrdp.log", "x11vnc.log"}) {
    std::ifstream in(dir_->path() / name);
    out += std::string("---- ") + name + "\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

std::string XrdpPeer::pin_sha256() const { return certificate_pin_sha256(dir_->path() / "cert.pem"); }

}  // namespace corvane_testkit
