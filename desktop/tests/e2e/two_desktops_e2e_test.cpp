// Two desktops end to end, as a person would use them. The test enters a
// network namespace of its own (lo and a veth pair with multicast on,
// 10.77.0.1 and 10.77.0.2) and starts in it: the test relay (wss:// with a
// test CA), two X servers with openbox, :A 1280x720 and :B 1600x1000, one
// PulseAudio server per desktop, and corvane-peer twice, hosting on :A and
// viewing on :B, on state directories seeded with each other's keys. On :A
// an independent X client (python3-xlib) fills the screen with four
// coloured quadrants, holds the input focus, prints its button presses and
// keys and swaps its colours on a click.
//
// Over the LAN: the viewer window shows the quadrants, a click does nothing
// while view-only and lands where it should once control is taken, a key
// arrives, a tone played on the host is heard from the viewer's sink, text
// and a PNG go both ways through the X clipboards (xclip), a file is pushed
// and one pulled, and the disconnect leaves one history record.
//
// Then over the relay: with the host's LAN port rejected (nftables), a
// connect without an endpoint streams through the relay; the relay drops
// the viewer, which reconnects through it with a single window; once the
// port answers again the session moves back to the LAN after its minute on
// the relay.
//
// The host also runs on a headless GNOME desktop (mutter on Wayland, with
// PipeWire and its PulseAudio server), a Wayland client drawing quadrants
// there: over the LAN its picture is shown, a click lands once control is
// taken, a key arrives, a tone is heard and text goes both ways between the
// host's Wayland clipboard (wl-clipboard) and the viewer's X clipboard.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_core/json.h"
#include "corvane_core/hash.h"
#include "corvane_platform_linux/fs_provider.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/pulse_server.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/wayland_session.h"
#include "corvane_testkit/x_server.h"

namespace two_desktops_e2e_test {
namespace {

using namespace std::chrono_literals;
using Json = corvane_core::json::Json;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ChildOptions;
using corvane_testkit::run_child;

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kHostAddress = "10.77.0.1";
constexpr const char* kViewerAddress = "10.77.0.2";
constexpr std::uint16_t kLanPort = 47100;  // the namespace is ours: every port is free
constexpr std::uint32_t kHostWidth = 1280, kHostHeight = 720;
constexpr const char* kSharedRootId = "added-0123456789abcdef0123456789abcdef";

struct Rgb {
  int r = 0, g = 0, b = 0;
};
// The quadrants' colours: top left, top right, bottom left, bottom right.
constexpr std::array<Rgb, 4> kQuadrants{{{200, 40, 40}, {40, 180, 60}, {40, 60, 200}, {220, 200, 40}}};
// After a click: the diagonals swapped.
constexpr std::array<Rgb, 4> kSwapped{{kQuadrants[3], kQuadrants[2], kQuadrants[1], kQuadrants[0]}};
// The Wayland client's pattern (testkit/scripts/wayland_client.py).
constexpr std::array<Rgb, 4> kWaylandPattern{{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}}};
constexpr const char* kWaylandKeyA = "key press 38";  // the A key's X key code

// The X client on the host's screen. Prints "ready" once mapped and
// focused, then "button <n> <x> <y>" and "key <keysym name>".
constexpr const char* kQuadrantClient = R"PY(
from Xlib import X, XK, display
d = display.Display()
s = d.screen()
W, H = s.width_in_pixels, s.height_in_pixels
colours = [(200, 40, 40), (40, 180, 60), (40, 60, 200), (220, 200, 40)]
pixels = [s.default_colormap.alloc_color(r * 257, g * 257, b * 257).pixel for r, g, b in colours]
w = s.root.create_window(0, 0, W, H, 0, s.root_depth, X.InputOutput, X.CopyFromParent,
                         background_pixel=s.black_pixel, override_redirect=True,
                         event_mask=X.ExposureMask | X.ButtonPressMask | X.KeyPressMask | X.StructureNotifyMask)
gc = w.create_gc()
order = [0, 1, 2, 3]
def paint():
    rects = [(0, 0, W // 2, H // 2), (W // 2, 0, W - W // 2, H // 2),
             (0, H // 2, W // 2, H - H // 2), (W // 2, H // 2, W - W // 2, H - H // 2)]
    for i, (x, y, rw, rh) in enumerate(rects):
        gc.change(foreground=pixels[order[i]])
        w.fill_rectangle(gc, x, y, rw, rh)
    d.flush()
w.map()
while d.next_event().type != X.MapNotify:
    pass
w.set_input_focus(X.RevertToParent, X.CurrentTime)
paint()
d.sync()
print("ready", flush=True)
while True:
    e = d.next_event()
    if e.type == X.Expose and e.count == 0:
        paint()
    elif e.type == X.ButtonPress:
        print("button %d %d %d" % (e.detail, e.root_x, e.root_y), flush=True)
        order.reverse()
        paint()
    elif e.type == X.KeyPress:
        print("key %s" % XK.keysym_to_string(d.keycode_to_keysym(e.detail, 0)), flush=True)
)PY";

// The median colour around the centre of each quadrant of a window
// picture's content (`w` x `h`, centred across and resting on the bottom
// border, which is as wide as the side ones): four lines "r g b".
constexpr const char* kQuadrantColours = R"PY(
import sys
from PIL import Image
img = Image.open(sys.argv[1]).convert("RGB")
w, h = int(sys.argv[2]), int(sys.argv[3])
x0 = (img.width - w) // 2
y0 = img.height - x0 - h
for qy in (0, 1):
    for qx in (0, 1):
        cx, cy = x0 + w * (2 * qx + 1) // 4, y0 + h * (2 * qy + 1) // 4
        box = img.crop((cx - w // 10, cy - h // 10, cx + w // 10, cy + h // 10))
        px = list(box.getdata())
        print(" ".join(str(sorted(c[i] for c in px)[len(px) // 2]) for i in range(3)))
)PY";

// Writes a 200x150 PNG of a fixed pattern to argv[1].
constexpr const char* kMakePng = R"PY(
import sys
from PIL import Image
img = Image.new("RGB", (200, 150))
img.putdata([((x * 7 + y) % 256, (y * 5) % 256, (x * y) % 256) for y in range(150) for x in range(200)])
img.save(sys.argv[1])
)PY";

// "same" when two images have the same size and the same RGB pixels.
constexpr const char* kSamePixels = R"PY(
import sys
from PIL import Image
a, b = (Image.open(p).convert("RGB") for p in sys.argv[1:3])
print("same" if a.size == b.size and a.tobytes() == b.tobytes() else "differ %s %s" % (a.size, b.size))
)PY";

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string sha256_of_file(const std::filesystem::path& path) {
  const std::string bytes = read_all(path);
  return corvane_testkit::to_hex(
      corvane_core::hash::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

void write_random_file(const std::filesystem::path& path, std::size_t size, std::uint32_t seed) {
  std::filesystem::create_directories(path.parent_path());
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(gen());
  std::ofstream(path, std::ios::binary) << bytes;
}

// One desktop: an X server with openbox and a sound server.
struct Desktop {
  std::unique_ptr<corvane_testkit::XServer> x;
  std::unique_ptr<corvane_testkit::PulseServer> pulse;
  std::unique_ptr<BackgroundChild> wm;

  Desktop(std::uint32_t width, std::uint32_t height)
      : x(corvane_testkit::XServer::xvfb(width, height)), pulse(corvane_testkit::PulseServer::start()) {
    ChildOptions o;
    o.env["DISPLAY"] = x->display();
    o.timeout = 600s;
    wm = std::make_unique<BackgroundChild>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"}, o);
  }
  ChildOptions options() const {
    ChildOptions o;
    o.env = pulse->client_env();
    o.env["DISPLAY"] = x->display();
    return o;
  }
  corvane_testkit::ChildResult run(const std::vector<std::string>& argv) const { return run_child(argv, options()); }
  // Runs a shell line (its arguments as $0, $1, ...) on this desktop.
  corvane_testkit::ChildResult sh(const std::string& line, std::vector<std::string> args = {}) const {
    args.insert(args.begin(), {"/bin/sh", "-c", line});
    return run(args);
  }
  // xclip owns this desktop's clipboard with the file's content as `type`.
  void copy_file(const std::filesystem::path& file, const std::string& type) const {
    const auto r = sh("/usr/bin/xclip -selection clipboard -t \"$1\" -i \"$0\" >/dev/null 2>&1", {file.string(), type});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // The clipboard's content as `type`, or nothing.
  std::optional<std::string> paste(const std::string& type) const {
    const auto r = run({"/usr/bin/xclip", "-selection", "clipboard", "-t", type, "-o"});
    if (r.exit_code != 0) return std::nullopt;
    return r.out;
  }
};

// The desktop peer on a desktop, with `env` added.
std::unique_ptr<corvane_testkit::DesktopPeer> peer_on(const Desktop& desktop, const std::filesystem::path& root,
                                                      std::map<std::string, std::string> env) {
  auto o = desktop.options().env;
  o.insert(env.begin(), env.end());
  o["CORVANE_MDNS_BACKEND"] = "avahi-core";
  return std::make_unique<corvane_testkit::DesktopPeer>(corvane_testkit::DesktopPeerOptions{root, std::move(o)});
}

// The window's content size: the last "fitted viewer window" line's
// window_w and window_h, or the size a window opens with until it is
// fitted.
std::pair<int, int> content_size(const std::string& log) {
  static const std::regex fitted(R"(window_w=([0-9.]+) window_h=([0-9.]+))");
  std::pair<int, int> last{1280, 720};
  const auto at = log.rfind("fitted viewer window to host capture extent");
  if (at == std::string::npos) return last;
  const std::string line = log.substr(at, log.find('\n', at) - at);
  if (std::smatch m; std::regex_search(line, m, fitted)) {
    last = std::pair{static_cast<int>(std::stod(m[1])), static_cast<int>(std::stod(m[2]))};
  }
  return last;
}

// The first log line that holds `needle`, or nothing.
std::optional<std::string> line_with(const std::string& log, std::string_view needle) {
  const auto at = log.find(needle);
  if (at == std::string::npos) return std::nullopt;
  const auto start = log.rfind('\n', at);
  const auto from = start == std::string::npos ? 0 : start + 1;
  return log.substr(from, log.find('\n', at) - from);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class TwoDesktops : public ::testing::Test {
 protected:
  // Everything runs on a thread that entered a network namespace of its
  // own, so every program it starts is in there too.
  void run_in_namespace(const std::function<void()>& body) {
    std::thread t([&] {
      ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << std::strerror(errno);
      set_up_network();
      if (HasFatalFailure()) return;
      body();
      tear_down();
    });
    t.join();
  }

  void ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    const auto r = run_child(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void set_up_network() {
    ip({"link", "set", "lo", "up"});
    ip({"link", "add", "cv0", "type", "veth", "peer", "name", "cv1"});
    ip({"addr", "add", std::string(kHostAddress) + "/24", "dev", "cv0"});
    ip({"addr", "add", std::string(kViewerAddress) + "/24", "dev", "cv1"});
    for (const char* dev : {"cv0", "cv1"}) ip({"link", "set", dev, "up", "multicast", "on"});
  }

  // The relay, both desktops and both peers, paired with each other; the
  // host on an X desktop, or with `gnome` on a headless GNOME one.
  void start_everything(bool gnome = false) {
    ca_.emplace(certs_.path());
    relay_ = std::make_unique<corvane_testkit::TestRelay>(
        corvane_testkit::TestRelayOptions{.cert_file = ca_->cert_file(), .key_file = ca_->key_file()});
    if (gnome) {
      gnome_ = corvane_testkit::WaylandSession::start({.width = kHostWidth, .height = kHostHeight, .pulse = true});
      // The sink the host's sound capture records, as on an X desktop.
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"/usr/bin/pactl", "load-module", "module-null-sink", "sink_name=hostsink"},
               {"/usr/bin/pactl", "set-default-sink", "hostsink"}}) {
        const auto r = gnome_->run(args);
        ASSERT_EQ(r.exit_code, 0) << r.err << gnome_->logs();
      }
    } else {
      host_desktop_ = std::make_unique<Desktop>(kHostWidth, kHostHeight);
    }
    viewer_desktop_ = std::make_unique<Desktop>(1600, 1000);
    const std::map<std::string, std::string> tls{{"SSL_CERT_FILE", ca_->ca_file().string()}};

    // The host's state: its identity, the viewer's key, file transfer on,
    // a shared folder, the LAN port and the relay.
    const auto host_tool = [&](std::vector<std::string> args) {
      args.insert(args.begin(), corvane_testkit::test_program("corvane-test-host").string());
      ChildOptions o;
      o.env["XDG_CONFIG_HOME"] = host_root_.path().string();
      return run_child(args, o);
    };
    const auto host_init = host_tool({"init"});
    ASSERT_EQ(host_init.exit_code, 0) << host_init.err;
    const auto host_words = words(host_init.out);
    ASSERT_EQ(host_words.size(), 2u);
    host_id_ = host_words[0];

    viewer_ = peer_on(*viewer_desktop_, viewer_root_.path(), tls);
    const auto init = viewer_->call("init");
    ASSERT_TRUE(init.contains("ok")) << init.dump();
    viewer_id_ = init["ok"]["device_id"];
    ASSERT_EQ(host_tool({"pair", viewer_id_, init["ok"]["public_key"]}).exit_code, 0);
    shared_ = host_root_.path() / "shared";
    std::filesystem::create_directories(shared_);
    const corvane_platform_linux::fs_provider::ExtraRoot extra{kSharedRootId, shared_};
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{
             {"allow-file-transfer", "true"},
             {std::string(corvane_platform_linux::fs_provider::EXTRA_ROOTS_KEY),
              corvane_platform_linux::fs_provider::serialize_extra_roots(std::span(&extra, 1))},
             {"lan-port", std::to_string(kLanPort)},
             {"relay-url", relay_->wss_url()}}) {
      ASSERT_EQ(host_tool({"set", key, value}).exit_code, 0) << key;
    }
    ASSERT_EQ(viewer_->call("pin", {{"host", host_id_}, {"key", host_words[1]}})["ok"], true);
    ASSERT_TRUE(viewer_->call("set_relay_url", {{"url", relay_->wss_url()}}).contains("ok"));

    // The client takes the host's screen before hosting starts.
    if (gnome) {
      client_ = gnome_->spawn(corvane_testkit::wayland_client_argv());
      ASSERT_TRUE(corvane_testkit::line_starting(*client_, "ready", 30s)) << gnome_->logs();
      auto env = gnome_->env();
      env.insert(tls.begin(), tls.end());
      env["CORVANE_MDNS_BACKEND"] = "avahi-core";
      host_ = std::make_unique<corvane_testkit::DesktopPeer>(
          corvane_testkit::DesktopPeerOptions{host_root_.path(), std::move(env)});
    } else {
      ChildOptions xo = host_desktop_->options();
      xo.timeout = 600s;
      client_ = std::make_unique<BackgroundChild>(
          std::vector<std::string>{corvane_testkit::python(), "-c", kQuadrantClient}, xo);
      ASSERT_EQ(client_->read_line(30s), "ready");
      host_ = peer_on(*host_desktop_, host_root_.path(), tls);
    }
    // Hosting starts as the page starts it: through the command registry.
    ASSERT_EQ(host_->call("start_host")["ok"], "starting");
    ASSERT_TRUE(relay_->wait_event("register", {{"device", host_id_}, {"accepted", true}}, 60s))
        << host_->log();
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return host_->call("get_status")["ok"]["accepting"] == true; },
        30s));
    relay_->command("pair " + host_id_ + " " + viewer_id_);
  }

  void tear_down() {
    if (HasFailure()) {
      for (const auto* peer : {viewer_.get(), host_.get()}) {
        if (!peer) continue;
        const std::string log = peer->log();
        std::cerr << (peer == viewer_.get() ? "viewer" : "host") << " log (tail):\n"
                  << log.substr(log.size() > 8000 ? log.size() - 8000 : 0) << "\n";
      }
    }
    if (HasFailure() && gnome_) std::cerr << "host desktop logs:\n" << gnome_->logs() << "\n";
    viewer_.reset();
    host_.reset();
    client_.reset();
    viewer_desktop_.reset();
    host_desktop_.reset();
    gnome_.reset();
    relay_.reset();
  }

  std::string state() { return viewer_->viewer_status()["connection_state"]["state"]; }

  bool streams_over(const std::string& transport, std::chrono::milliseconds within = 60s) {
    return corvane_testkit::eventually(
        [&] {
          const auto s = viewer_->viewer_status();
          return s["connection_state"]["state"] == "streaming" && s["transport"] == transport;
        },
        within);
  }

  // The X id of the viewer window, once one is on screen.
  std::optional<std::string> viewer_window() {
    const auto r = viewer_desktop_->run({"/usr/bin/xwininfo", "-name", "Corvane Viewer"});
    if (r.exit_code != 0 || r.out.find("Map State: IsViewable") == std::string::npos) return std::nullopt;
    const auto at = r.out.find("Window id: ");
    if (at == std::string::npos) return std::nullopt;
    return words(r.out.substr(at + 11)).at(0);
  }

  // How many windows named "Corvane Viewer" the viewer's screen has.
  std::size_t viewer_windows() {
    return count_of(viewer_desktop_->run({"/usr/bin/xwininfo", "-root", "-tree"}).out, "\"Corvane Viewer\"");
  }

  // The window's content matches `want` (the window's content size from
  // the fitted-window line).
  bool window_shows(const std::string& xid, const std::array<Rgb, 4>& want, std::string& seen) {
    const auto size = content_size(viewer_->log());
    const auto shot = viewer_root_.path() / "window.png";
    const auto grabbed = viewer_desktop_->run({"/usr/bin/import", "-window", xid, shot.string()});
    if (grabbed.exit_code != 0) {
      seen = "import: " + grabbed.err;
      return false;
    }
    const auto measured = run_child({corvane_testkit::python(), "-c", kQuadrantColours, shot.string(),
                                     std::to_string(size.first), std::to_string(size.second)});
    seen = measured.out + measured.err;
    const auto lines = corvane_testkit::lines_of(measured.out);
    if (measured.exit_code != 0 || lines.size() != 4) return false;
    for (std::size_t q = 0; q < 4; ++q) {
      const auto v = words(lines[q]);
      if (v.size() != 3) return false;
      const int got[3] = {std::stoi(v[0]), std::stoi(v[1]), std::stoi(v[2])};
      const int expected[3] = {want[q].r, want[q].g, want[q].b};
      for (int c = 0; c < 3; ++c) {
        if (std::abs(got[c] - expected[c]) > 24) return false;
      }
    }
    return true;
  }

  bool eventually_shows(const std::array<Rgb, 4>& want, std::chrono::milliseconds within, std::string& seen) {
    return corvane_testkit::eventually(
        [&] {
          const auto xid = viewer_window();
          return xid && window_shows(*xid, want, seen);
        },
        within);
  }

  // The client's next line, or nothing within `within`.
  std::optional<std::string> client_line(std::chrono::milliseconds within) { return client_->read_line(within); }

  // A LAN session to the host, its window showing `want`.
  void connect_over_lan(const std::array<Rgb, 4>& want);
  // A point of the viewer window's top-left quadrant: in the window's
  // pixels, and where it lands on the host's screen.
  struct Point {
    int wx = 0, wy = 0;
    double host_x = 0, host_y = 0;
  };
  Point top_left_point(const std::string& xid);
  // Clicks button 1 at `p` in the viewer window.
  void click(const std::string& xid, const Point& p) {
    const auto r = viewer_desktop_->run({"/usr/bin/xdotool", "mousemove", "--window", xid, std::to_string(p.wx),
                                         std::to_string(p.wy), "click", "1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // Takes control, once the host's injection gate says so.
  void take_control() {
    ASSERT_TRUE(viewer_->call("toggle_viewer_control", {{"controlEnabled", true}}).contains("ok"));
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return host_->log().find("control-state applied — host injection gate updated view_only=false") !=
                     std::string::npos; },
        20s))
        << host_->log();
  }
  // A tone played on the host's sink (through `on_host`), recorded from the
  // viewer's.
  void tone_is_heard(const std::function<corvane_testkit::ChildResult(const std::vector<std::string>&)>& on_host);
  // The disconnect: idle, and one history record of a streamed LAN session.
  void disconnect_after_one_lan_session();

  void lan_phase();
  void relay_phase();
  void gnome_host_phase();

  // Rejects (or, with `on` false, lets through again) TCP to the host's LAN
  // port.
  void reject_lan_port(bool on) {
    const std::string nft = "/usr/sbin/nft";
    if (on) {
      for (const auto& args : std::vector<std::vector<std::string>>{
               {nft, "add", "table", "inet", "cvtest"},
               {nft, "add", "chain", "inet", "cvtest", "out", "{ type filter hook output priority 0; }"},
               {nft, "add", "rule", "inet", "cvtest", "out", "tcp", "dport", std::to_string(kLanPort), "reject",
                "with", "tcp", "reset"}}) {
        const auto r = run_child(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
      }
    } else {
      const auto r = run_child({nft, "delete", "table", "inet", "cvtest"});
      ASSERT_EQ(r.exit_code, 0) << r.err;
    }
  }

  corvane_testkit::TempDir certs_;
  corvane_testkit::TempDir host_root_;
  corvane_testkit::TempDir viewer_root_;
  std::optional<corvane_testkit::TestCa> ca_;
  std::unique_ptr<corvane_testkit::TestRelay> relay_;
  std::unique_ptr<Desktop> host_desktop_;
  std::unique_ptr<Desktop> viewer_desktop_;
  std::unique_ptr<corvane_testkit::WaylandSession> gnome_;
  std::unique_ptr<BackgroundChild> client_;
  std::unique_ptr<corvane_testkit::DesktopPeer> host_;
  std::unique_ptr<corvane_testkit::DesktopPeer> viewer_;
  std::string host_id_, viewer_id_;
  std::filesystem::path shared_;
};

void TwoDesktops::connect_over_lan(const std::array<Rgb, 4>& want) {
  const std::string lan_url = "ws://" + std::string(kHostAddress) + ":" + std::to_string(kLanPort) + "/ws";
  const auto connected = viewer_->call("start_viewer_session", {{"hostDeviceId", host_id_}, {"endpoint", lan_url}});
  ASSERT_EQ(connected["ok"], "connecting") << connected.dump();
  ASSERT_TRUE(streams_over("lan")) << viewer_->viewer_status().dump();
  std::string seen;
  ASSERT_TRUE(eventually_shows(want, 30s, seen)) << seen;
}

TwoDesktops::Point TwoDesktops::top_left_point(const std::string& xid) {
  const auto [window_w, window_h] = content_size(viewer_->log());
  const auto geometry = viewer_desktop_->run({"/usr/bin/xwininfo", "-id", xid});
  static const std::regex width_re(R"(Width: (\d+))"), height_re(R"(Height: (\d+))");
  std::smatch wm, hm;
  const bool sized = std::regex_search(geometry.out, wm, width_re) && std::regex_search(geometry.out, hm, height_re);
  EXPECT_TRUE(sized) << geometry.out;
  if (!sized) return {};
  const int outer_w = std::stoi(wm[1]), outer_h = std::stoi(hm[1]);
  const int cx = window_w * 3 / 10, cy = window_h * 2 / 5;
  // The content sits above the bottom border, as wide as the side borders.
  const int border = (outer_w - window_w) / 2;
  return {border + cx, outer_h - border - window_h + cy, cx * double(kHostWidth) / window_w,
          cy * double(kHostHeight) / window_h};
}

void TwoDesktops::tone_is_heard(
    const std::function<corvane_testkit::ChildResult(const std::vector<std::string>&)>& on_host) {
  const auto tone = host_root_.path() / "tone.wav";
  corvane_testkit::write_tone_wav(tone, 1000, 0.5, 4);
  const auto recording = viewer_root_.path() / "heard.raw";
  auto recorder = viewer_desktop_->pulse->spawn({"/usr/bin/parecord", "-d", "hostsink.monitor", "--raw",
                                                 "--format=float32le", "--rate=48000", "--channels=2",
                                                 recording.string()});
  const auto played = on_host({"/usr/bin/paplay", "-d", "hostsink", tone.string()});
  EXPECT_EQ(played.exit_code, 0) << played.err;
  // Until the recording holds a second of the tone at full level.
  const auto heard = [&] {
    const std::string raw = read_all(recording);
    const auto mono = corvane_testkit::left_channel_f32le(
        std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
    constexpr std::size_t kWindow = 48000;
    for (std::size_t start = 0; start + kWindow <= mono.size(); start += kWindow / 4) {
      const std::span part(mono.data() + start, kWindow);
      const double tone_db = corvane_testkit::tone_db(part, 48000, 1000);
      if (tone_db > -40 && tone_db - corvane_testkit::tone_db(part, 48000, 600) >= 20 &&
          tone_db - corvane_testkit::tone_db(part, 48000, 1500) >= 20) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(corvane_testkit::eventually(heard, 20s)) << "recorded " << std::filesystem::file_size(recording);
}

void TwoDesktops::disconnect_after_one_lan_session() {
  viewer_->call("disconnect_viewer");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return state() == "idle"; }, 20s));
  const auto history = viewer_->call("get_session_history")["ok"];
  ASSERT_EQ(history.size(), 1u) << history.dump();
  EXPECT_EQ(history[0]["transport"], "lan");
  EXPECT_EQ(history[0]["outcome"], "streamed");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return viewer_windows() == 0; }, 20s));
}

void TwoDesktops::lan_phase() {
  start_everything();
  if (HasFatalFailure()) return;
  connect_over_lan(kQuadrants);
  if (HasFatalFailure()) return;
  std::string seen;
  const auto xid = viewer_window();
  ASSERT_TRUE(xid);
  const Point point = top_left_point(*xid);

  // View-only: the click reaches nothing.
  EXPECT_EQ(viewer_->viewer_status()["view_only"], true);
  click(*xid, point);
  EXPECT_EQ(client_line(1s), std::nullopt);

  // In control: the click lands at the mapped point, a key arrives, and the
  // client's swapped colours come back.
  take_control();
  if (HasFatalFailure()) return;
  click(*xid, point);
  const auto pressed = client_line(10s);
  ASSERT_TRUE(pressed) << "no button press reached the host's client";
  const auto press = words(*pressed);
  ASSERT_EQ(press.size(), 4u) << *pressed;
  EXPECT_EQ(press[1], "1");
  EXPECT_NEAR(std::stod(press[2]), point.host_x, 3.0) << *pressed;
  EXPECT_NEAR(std::stod(press[3]), point.host_y, 3.0) << *pressed;
  ASSERT_EQ(viewer_desktop_->run({"/usr/bin/xdotool", "windowfocus", "--sync", *xid, "key", "a"}).exit_code, 0);
  EXPECT_EQ(client_line(10s), "key a");
  EXPECT_TRUE(eventually_shows(kSwapped, 3s, seen)) << seen;

  // Sound: a tone played on the host, recorded from the viewer's sink.
  tone_is_heard([&](const std::vector<std::string>& argv) { return host_desktop_->pulse->run(argv); });

  // The clipboards: text and a PNG both ways.
  {
    const auto text_file = host_root_.path() / "text.txt";
    const std::string text = "Grüße aus Zürich — ☃ 東京";
    std::ofstream(text_file) << text;
    host_desktop_->copy_file(text_file, "UTF8_STRING");
    EXPECT_TRUE(corvane_testkit::eventually([&] { return viewer_desktop_->paste("UTF8_STRING") == text; }, 15s))
        << viewer_desktop_->paste("UTF8_STRING").value_or("<none>");
    const std::string back = "zurück: ½ ∞ ✓";
    std::ofstream(viewer_root_.path() / "back.txt") << back;
    viewer_desktop_->copy_file(viewer_root_.path() / "back.txt", "UTF8_STRING");
    EXPECT_TRUE(corvane_testkit::eventually([&] { return host_desktop_->paste("UTF8_STRING") == back; }, 15s))
        << host_desktop_->paste("UTF8_STRING").value_or("<none>");

    const auto png = host_root_.path() / "picture.png";
    ASSERT_EQ(run_child({corvane_testkit::python(), "-c", kMakePng, png.string()}).exit_code, 0);
    const auto same_as = [&](const Desktop& desktop, const std::filesystem::path& original,
                             const std::filesystem::path& pasted) {
      const auto got = desktop.paste("image/png");
      if (!got || got->empty()) return false;
      std::ofstream(pasted, std::ios::binary) << *got;
      const auto r = run_child({corvane_testkit::python(), "-c", kSamePixels, original.string(), pasted.string()});
      return corvane_testkit::lines_of(r.out) == std::vector<std::string>{"same"};
    };
    host_desktop_->copy_file(png, "image/png");
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return same_as(*viewer_desktop_, png, viewer_root_.path() / "pasted.png"); }, 20s));
    const auto png_back = viewer_root_.path() / "picture-back.png";
    ASSERT_EQ(run_child({"/usr/bin/convert", png.string(), "-flop", png_back.string()}).exit_code, 0);
    viewer_desktop_->copy_file(png_back, "image/png");
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return same_as(*host_desktop_, png_back, host_root_.path() / "pasted-back.png"); }, 20s));
  }

  // Files: a push into the shared folder and a pull out of it.
  {
    write_random_file(viewer_->home() / "push.bin", 5u << 20, 1);
    write_random_file(shared_ / "pull.bin", 3u << 20, 2);
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return viewer_->viewer_status()["transfer_available"] == true; }, 20s));
    // The keys and the reply (null) of the transfer window's own calls.
    const auto transfer = [&](std::string_view command, Json args) {
      (void)viewer_->call("fs_events");
      const auto queued = viewer_->call(command, std::move(args));
      ASSERT_TRUE(queued.contains("ok")) << queued.dump();
      std::string events;
      const bool done = corvane_testkit::eventually(
          [&] {
            const Json polled = viewer_->call("fs_events");
            for (const auto& e : polled["ok"]["events"]) {
              events += e.dump() + "\n";
              if (e.value("kind", "") == "completed" || e.value("kind", "") == "failed") return true;
            }
            return false;
          },
          120s);
      ASSERT_TRUE(done) << events;
      EXPECT_NE(events.find("\"completed\""), std::string::npos) << events;
    };
    transfer("fs_send", {{"localRootId", "home"}, {"localRelPath", "push.bin"}, {"remoteRootId", kSharedRootId},
              {"remoteRelPath", ""}});
    EXPECT_EQ(sha256_of_file(shared_ / "push.bin"), sha256_of_file(viewer_->home() / "push.bin"));
    std::filesystem::create_directories(viewer_->home() / "pulled");
    transfer("fs_receive", {{"remoteRootId", kSharedRootId}, {"remoteRelPath", "pull.bin"}, {"localRootId", "home"},
              {"localRelPath", "pulled"}});
    EXPECT_EQ(sha256_of_file(viewer_->home() / "pulled" / "pull.bin"), sha256_of_file(shared_ / "pull.bin"));
  }

  disconnect_after_one_lan_session();
}

void TwoDesktops::relay_phase() {
  reject_lan_port(true);
  if (HasFatalFailure()) return;
  const auto connected =
      viewer_->call("start_viewer_session", {{"hostDeviceId", host_id_}, {"endpoint", nullptr}});
  ASSERT_EQ(connected["ok"], "connecting") << connected.dump();
  ASSERT_TRUE(streams_over("relay")) << viewer_->viewer_status().dump();
  std::string seen;
  EXPECT_TRUE(eventually_shows(kSwapped, 30s, seen)) << seen;

  // The relay drops the viewer: the status shows the first of four
  // attempts, the session streams through the relay again, and the screen
  // never holds two viewer windows meanwhile.
  relay_->command("drop " + viewer_id_);
  bool reconnect_shown = false;
  std::size_t most_windows = 0;
  Json status;
  const bool back = corvane_testkit::eventually(
      [&] {
        most_windows = std::max(most_windows, viewer_windows());
        status = viewer_->viewer_status();
        if (status["reconnect"] == Json::array({1, 4})) reconnect_shown = true;
        return reconnect_shown && status["connection_state"]["state"] == "streaming" && status["transport"] == "relay";
      },
      60s);
  EXPECT_TRUE(back) << status.dump();
  EXPECT_TRUE(reconnect_shown);
  EXPECT_LE(most_windows, 1u);
  EXPECT_NE(viewer_->log().find("viewer auto-reconnect scheduled"), std::string::npos);

  // The LAN port answers again: after a minute of streaming on the relay
  // the session moves back to the LAN.
  reject_lan_port(false);
  std::optional<std::string> moved;
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        moved = line_with(viewer_->log(), "re-promotion: the better path is back — upgrading off the fallback path");
        return moved.has_value();
      },
      150s))
      << "no move back to the LAN";
  static const std::regex fields(R"( trigger=(\S+) target=(\S+) .*streamed_secs=(\d+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*moved, m, fields)) << *moved;
  EXPECT_EQ(m[1], "lan_presence") << *moved;
  EXPECT_EQ(m[2], "lan") << *moved;
  EXPECT_GE(std::stoi(m[3]), 60) << *moved;
  EXPECT_TRUE(streams_over("lan")) << viewer_->viewer_status().dump();
  EXPECT_TRUE(eventually_shows(kSwapped, 30s, seen)) << seen;
  EXPECT_LE(viewer_windows(), 1u);

  viewer_->call("disconnect_viewer");
  EXPECT_TRUE(corvane_testkit::eventually([&] { return state() == "idle"; }, 20s));
  // One record per connect.
  const auto history = viewer_->call("get_session_history")["ok"];
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[0]["outcome"], "streamed");
}

// The host on GNOME's Wayland: picture, pointer, key and sound over the
// LAN. The compositor may drop the first motion of the host's new input
// session, so the pointer is moved until the client sees it before the
// click.
void TwoDesktops::gnome_host_phase() {
  start_everything(/*gnome=*/true);
  if (HasFatalFailure()) return;
  connect_over_lan(kWaylandPattern);
  if (HasFatalFailure()) return;
  const auto xid = viewer_window();
  ASSERT_TRUE(xid);
  const Point point = top_left_point(*xid);
  take_control();
  if (HasFatalFailure()) return;
  int dx = 0;
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        dx = 4 - dx;
        (void)viewer_desktop_->run({"/usr/bin/xdotool", "mousemove", "--window", *xid,
                                    std::to_string(point.wx + dx), std::to_string(point.wy)});
        return corvane_testkit::line_starting(*client_, "motion", 500ms).has_value();
      },
      20s))
      << "no pointer motion reached the host's client";
  click(*xid, point);
  const auto pressed = corvane_testkit::line_starting(*client_, "button press", 10s);
  ASSERT_TRUE(pressed) << "no button press reached the host's client";
  const auto press = words(*pressed);
  ASSERT_EQ(press.size(), 5u) << *pressed;
  EXPECT_EQ(press[2], "1");
  EXPECT_NEAR(std::stod(press[3]), point.host_x, 3.0) << *pressed;
  EXPECT_NEAR(std::stod(press[4]), point.host_y, 3.0) << *pressed;
  ASSERT_EQ(viewer_desktop_->run({"/usr/bin/xdotool", "windowfocus", "--sync", *xid, "key", "a"}).exit_code, 0);
  EXPECT_EQ(corvane_testkit::line_starting(*client_, "key press", 10s), kWaylandKeyA);
  tone_is_heard([&](const std::vector<std::string>& argv) { return gnome_->run(argv); });

  // The clipboards, text both ways: wl-clipboard on the host's Wayland
  // desktop, xclip on the viewer's.
  const std::string text = "vom Wayland-Desktop: Grüße ☃";
  auto copier = gnome_->spawn({"/usr/bin/wl-copy", "--foreground", text});
  EXPECT_TRUE(corvane_testkit::eventually([&] { return viewer_desktop_->paste("UTF8_STRING") == text; }, 15s))
      << viewer_desktop_->paste("UTF8_STRING").value_or("<none>");
  const std::string back = "zurück zum Wayland-Desktop: ½ ✓";
  std::ofstream(viewer_root_.path() / "back.txt") << back;
  viewer_desktop_->copy_file(viewer_root_.path() / "back.txt", "UTF8_STRING");
  const auto host_paste = [&] {
    corvane_testkit::ChildOptions o;
    o.timeout = 10s;
    const auto r = gnome_->run({"/usr/bin/wl-paste", "--no-newline"}, o);
    return r.exit_code == 0 ? std::optional<std::string>(r.out) : std::nullopt;
  };
  EXPECT_TRUE(corvane_testkit::eventually([&] { return host_paste() == back; }, 15s))
      << host_paste().value_or("<none>");
  disconnect_after_one_lan_session();
}

TEST_F(TwoDesktops, OverTheLanThenThroughTheRelayAndBack) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  run_in_namespace([this] {
    lan_phase();
    if (!HasFatalFailure()) relay_phase();
  });
}

TEST_F(TwoDesktops, TheHostOnAHeadlessGnomeDesktop) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Netns);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::PulseAudio);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Wayland);
  run_in_namespace([this] { gnome_host_phase(); });
}

}  // namespace
}  // namespace two_desktops_e2e_test
