// The live RDP session in real viewer windows: rdp_start_session's body
// against FreeRDP's shadow server (its own Xvfb), the viewer window on the
// test's Xvfb with openbox, the session's phases as the page polls them,
// the pin and the remembered password in a private keyring, input through
// xdotool, the window's close, the window step's bound, and the keyboard
// layout read from XKB.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_desktop/rdp/local_display.h"
#include "corvane_desktop/rdp/rdp_copy.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_rdp/io/session.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/window_close.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/threads.h"
#include "corvane_testkit/xvfb_gtk.h"

#include "live_rig.h"

namespace rdp_live_session_xvfb_test {
namespace {

using corvane_testkit::threads_left;
using corvane_testkit::threads_named;

const bool quiet_freerdp = [] { return ::setenv("WLOG_LEVEL", "ERROR", 0) == 0; }();

using namespace std::chrono_literals;
using namespace corvane_desktop::rdp;
using Json = corvane_core::json::Json;
namespace live = live_session::live;
namespace main_loop = corvane_platform_linux::main_loop;

constexpr const char* kUser = "tester";
constexpr const char* kPassword = "s3cret pw";
constexpr std::uint32_t kColour = 0x2060C0;

corvane_testkit::ChildResult run(const std::vector<std::string>& argv,
                                 std::map<std::string, std::string> env = {}) {
  corvane_testkit::ChildOptions o;
  o.timeout = 10s;
  o.env = std::move(env);
  o.env["LC_ALL"] = "C.UTF-8";
  return corvane_testkit::run_child(argv, o);
}

// The X id of the viewer window titled `title` ("" while there is none).
std::string window_id(const std::string& title) {
  const auto info = run({"/usr/bin/xwininfo", "-name", title}).out;
  const auto at = info.find("Window id: ");
  if (at == std::string::npos) return "";
  return info.substr(at + 11, info.find(' ', at + 11) - (at + 11));
}

// The colour at (x, y) of window `xid` as the X server shows it, 0xRRGGBB.
std::optional<std::uint32_t> window_pixel(const std::string& xid, int x, int y) {
  const auto out = run({"/bin/sh", "-c",
                        "/usr/bin/xwd -silent -id " + xid + " | /usr/bin/convert xwd:- -crop 1x1+" +
                            std::to_string(x) + "+" + std::to_string(y) + " -depth 8 txt:-"})
                       .out;
  // "# ImageMagick pixel enumeration: ...\n0,0: (32,96,192)  #2060C0  srgb(...)"
  const auto hash = out.find('#', out.find('\n'));
  if (hash == std::string::npos || hash + 7 > out.size()) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(out.substr(hash + 1, 6), nullptr, 16));
}

bool near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 8) return false;
  }
  return true;
}

// The phases the page would see, polled every 20 ms, each change recorded.
struct Poll {
  std::vector<std::string> phases;
  live_session::RdpSessionState last;

  bool until(const std::function<bool(const live_session::RdpSessionState&)>& done,
             std::chrono::milliseconds within = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      last = live::snapshot();
      if (phases.empty() || phases.back() != last.phase) phases.push_back(last.phase);
      if (done(last)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  bool until_phase(const std::string& phase, std::chrono::milliseconds within = 30s) {
    return until([&](const live_session::RdpSessionState& s) { return s.phase == phase; }, within);
  }
};

using rdp_live_rig::Rig;

// Ends whatever session is still live and waits for its threads.
void end_session() {
  (void)live::send(live::control::End{});
  EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 10s));
  live::join_finished_pump();
  EXPECT_EQ(threads_left(corvane_rdp::session::THREAD_NAME), 0);
}

std::unique_ptr<corvane_testkit::BackgroundChild> start_openbox() {
  auto wm = std::make_unique<corvane_testkit::BackgroundChild>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"});
  EXPECT_TRUE(corvane_testkit::eventually([] {
    return run({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).out.find("window id") != std::string::npos;
  })) << "openbox did not come up";
  return wm;
}

TEST(RdpLiveSessionXvfb, CertificatePasswordPaintInputCloseThenPinAndRememberedPassword) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto wm = start_openbox();
  auto server = corvane_testkit::ShadowRdp::start_nla(kUser, kPassword);
  server->painter().fill(0, 0, 640, 480, kColour);
  server->painter().sync();
  Rig rig;
  const std::string address = "127.0.0.1:" + std::to_string(server->port());

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // 1. A new computer: the certificate question, then the password sheet.
    auto started = rig.start(Json{{"name", "Shadow desk"}, {"address", address}, {"username", kUser},
                                  {"save_profile", true}});
    ASSERT_TRUE(started) << started.error();
    const std::string id = started->profile_id;
    EXPECT_TRUE(live::is_live());
    EXPECT_TRUE(corvane_testkit::eventually([] { return threads_named(live::PUMP_THREAD_NAME) == 1; }, 5s));
    Poll poll;
    ASSERT_TRUE(poll.until([](const auto& s) { return s.certificate.has_value(); })) << poll.last.to_json().dump();
    EXPECT_EQ(poll.last.phase, "awaiting_certificate_decision");
    EXPECT_EQ(poll.last.certificate->fingerprint_hex, server->pin_sha256());
    EXPECT_EQ(poll.last.certificate->fingerprint_colonized, profile::colonise_fingerprint(server->pin_sha256()));

    // While one is starting, another start is refused.
    auto second = rig.start(Json{{"address", address}, {"username", kUser}});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Corvane is already connected to a computer by address.");

    ASSERT_TRUE(live::send(live::control::Certificate{true}));
    ASSERT_TRUE(poll.until([](const auto& s) { return s.needs_password; })) << poll.last.to_json().dump();
    EXPECT_EQ(poll.last.phase, "authenticating");
    EXPECT_FALSE(poll.last.certificate);
    std::string typed = kPassword;
    ASSERT_TRUE(live::supply_password(secret::Secret(std::move(typed))));
    EXPECT_TRUE(typed.empty());
    ASSERT_TRUE(poll.until([](const auto& s) { return s.phase == "connected" && s.tiles > 0; }))
        << poll.last.to_json().dump();
    // The "connecting" between the acceptance and the password request may
    // be too short for a 20 ms poll.
    const std::vector<std::string> all{"connecting", "awaiting_certificate_decision", "connecting", "authenticating",
                                       "connected"};
    const std::vector<std::string> quick{"connecting", "awaiting_certificate_decision", "authenticating", "connected"};
    EXPECT_TRUE(poll.phases == all || poll.phases == quick) << ::testing::PrintToString(poll.phases);
    EXPECT_EQ(poll.last.width, 640);
    EXPECT_EQ(poll.last.height, 480);
    EXPECT_FALSE(poll.last.needs_password);

    // The painted colour in the window as the X server shows it.
    std::string xid;
    ASSERT_TRUE(corvane_testkit::eventually([&] { return !(xid = window_id("Shadow desk")).empty(); }, 10s));
    std::optional<std::uint32_t> pixel;
    EXPECT_TRUE(corvane_testkit::eventually([&] {
      pixel = window_pixel(xid, 645, 428);
      return pixel && near(*pixel, kColour);
    }, 10s)) << std::hex << pixel.value_or(0xDEAD);

    // The pin is saved with the profile.
    auto saved = store::load_all();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().pinned_cert_sha256, server->pin_sha256());

    // The pointer over the window's middle moves the shadow's pointer to
    // about the remote desktop's middle (the window's header bar shifts the
    // spot a little; the exact mapping is the input monitor's own test).
    const std::map<std::string, std::string> shadow_env{{"DISPLAY", server->x().display()}};
    run({"/usr/bin/xdotool", "mousemove", "--window", xid, "645", "428", "click", "1"});
    std::string where;
    int rx = -1, ry = -1;
    EXPECT_TRUE(corvane_testkit::eventually([&] {
      where = run({"/usr/bin/xdotool", "getmouselocation"}, shadow_env).out;
      return std::sscanf(where.c_str(), "x:%d y:%d", &rx, &ry) == 2 && std::abs(rx - 320) < 40 &&
             std::abs(ry - 240) < 40;
    }, 10s)) << where;

    // Keys typed into the window reach the shadow's X server as the keys
    // of the same places: a (38), Insert (an extended scancode, 118), F11
    // (95), keypad Enter (104); so do a click and a wheel notch.
    {
      corvane_testkit::ChildOptions xo;
      xo.env = shadow_env;
      corvane_testkit::BackgroundChild raw({"/usr/bin/stdbuf", "-oL", "/usr/bin/xinput", "test-xi2", "--root"}, xo);
      std::this_thread::sleep_for(500ms);
      run({"/usr/bin/xdotool", "windowactivate", "--sync", xid});
      std::vector<int> pressed;
      for (const char* key : {"a", "Insert", "F11", "KP_Enter"}) {
        run({"/usr/bin/xdotool", "key", key});
        // "EVENT type 13 (RawKeyPress)", then "    detail: 38".
        if (!corvane_testkit::next_line_where(raw, [](const std::string& l) { return l.find("(RawKeyPress)") != std::string::npos; }, 5s)) break;
        auto detail = corvane_testkit::next_line_where(raw, [](const std::string& l) { return l.find("detail:") != std::string::npos; }, 5s);
        if (!detail) break;
        pressed.push_back(std::stoi(detail->substr(detail->find(':') + 1)));
      }
      EXPECT_EQ(pressed, (std::vector<int>{38, 118, 95, 104}));
      // A left click and a wheel notch up, over the window.
      std::vector<int> buttons;
      for (const char* button : {"1", "4"}) {
        run({"/usr/bin/xdotool", "click", button});
        if (!corvane_testkit::next_line_where(raw, [](const std::string& l) { return l.find("(RawButtonPress)") != std::string::npos; }, 5s)) break;
        auto detail = corvane_testkit::next_line_where(raw, [](const std::string& l) { return l.find("detail:") != std::string::npos; }, 5s);
        if (!detail) break;
        buttons.push_back(std::stoi(detail->substr(detail->find(':') + 1)));
      }
      EXPECT_EQ(buttons, (std::vector<int>{1, 4}));
    }

    // Closing the window (openbox's Alt+F4) ends the session.
    ASSERT_TRUE(corvane_testkit::close_by_window_manager(xid, {{"LC_ALL", "C.UTF-8"}},
                                                        [&] { return poll.until_phase("disconnected", 5s); }))
        << poll.last.to_json().dump();
    EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 5s));
    EXPECT_TRUE(corvane_testkit::eventually([] {
      return threads_named(live::PUMP_THREAD_NAME) == 0 && threads_named(corvane_rdp::session::THREAD_NAME) == 0;
    }, 10s));
    EXPECT_TRUE(corvane_testkit::eventually([] { return live_session::live::platform::window_count() == 0; }));
    EXPECT_TRUE(corvane_testkit::eventually([&] { return window_id("Shadow desk").empty(); }, 5s));
    EXPECT_EQ(live::send(live::control::End{}).error(), "That connection has already ended.");

    // 2. Again, the address written another way, with the password typed
    // and remembered: the pin stays with the profile and answers the
    // certificate, no question is asked.
    const std::string other_way = "localhost:" + std::to_string(server->port());
    started = rig.start(Json{{"profile_id", id}, {"name", "Shadow desk"}, {"address", other_way}, {"username", kUser},
                             {"password", kPassword}, {"remember_password", true}, {"save_profile", true}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->has_pinned_certificate);
    Poll again;
    ASSERT_TRUE(again.until([](const auto& s) { return s.phase == "connected" && s.tiles > 0; }))
        << again.last.to_json().dump();
    for (const auto& p : again.phases) EXPECT_NE(p, "awaiting_certificate_decision");
    end_session();
    EXPECT_EQ(live::snapshot().phase, "disconnected");

    // 3. The remembered password connects with no password sheet.
    started = rig.start(Json{{"profile_id", id}, {"name", "Shadow desk"}, {"address", other_way}, {"username", kUser},
                             {"remember_password", true}, {"save_profile", true}});
    ASSERT_TRUE(started) << started.error();
    EXPECT_FALSE(started->needs_password);
    Poll remembered;
    bool asked = false;
    ASSERT_TRUE(remembered.until([&](const auto& s) {
      asked = asked || s.needs_password || s.certificate.has_value();
      return s.phase == "connected" && s.tiles > 0;
    })) << remembered.last.to_json().dump();
    EXPECT_FALSE(asked);

    // The program's exit, on the main thread, ends the live session: its
    // window, pump and engine threads are gone when it returns.
    ASSERT_TRUE(main_loop::on_main(20s, [] { live::end_at_exit(); }));
    EXPECT_FALSE(live::is_live());
    EXPECT_EQ(live::snapshot().phase, "disconnected");
    EXPECT_EQ(threads_left(live::PUMP_THREAD_NAME), 0);
    EXPECT_EQ(threads_left(corvane_rdp::session::THREAD_NAME), 0);
    EXPECT_EQ(live_session::live::platform::window_count(), 0u);
    EXPECT_TRUE(corvane_testkit::eventually([&] { return window_id("Shadow desk").empty(); }, 5s));
  });
  live::end_at_exit();
}

TEST(RdpLiveSessionXvfb, AnotherPinFailsWithTheMismatchSentenceAndAStartAfterFailedIsAllowed) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  auto server = corvane_testkit::ShadowRdp::start_tls();
  Rig rig;
  const std::string address = "127.0.0.1:" + std::to_string(server->port());

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // A saved profile pinned to another certificate.
    auto accepted = rig.start(Json{{"name", "Pinned"}, {"address", address}, {"username", kUser},
                                   {"security", "tls_only"}, {"save_profile", true}});
    ASSERT_TRUE(accepted) << accepted.error();
    Poll first;
    ASSERT_TRUE(first.until([](const auto& s) { return s.certificate.has_value(); }));
    ASSERT_TRUE(live::send(live::control::Certificate{false}));
    ASSERT_TRUE(first.until_phase("failed"));
    EXPECT_EQ(first.last.failure, "Disconnected.");
    live::join_finished_pump();
    const std::string other(64, 'a');
    ASSERT_TRUE(pin_fingerprint(accepted->profile_id, other));

    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto started = rig.start(Json{{"profile_id", accepted->profile_id}, {"name", "Pinned"}, {"address", address},
                                    {"username", kUser}, {"security", "tls_only"}, {"save_profile", true}});
      ASSERT_TRUE(started) << started.error();  // allowed after "failed"
      Poll poll;
      ASSERT_TRUE(poll.until_phase("failed")) << poll.last.to_json().dump();
      EXPECT_EQ(poll.last.failure, rdp_copy::end_reason_copy("fingerprint-mismatch"));
      for (const auto& p : poll.phases) EXPECT_NE(p, "awaiting_certificate_decision");
      EXPECT_FALSE(poll.last.certificate);
      EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 5s));
      live::join_finished_pump();
      EXPECT_EQ(threads_left(corvane_rdp::session::THREAD_NAME), 0);
    }
    EXPECT_EQ(store::load_all()->front().pinned_cert_sha256, other);
    // An end with no session still succeeds for the page, and changes nothing.
    EXPECT_EQ(live::snapshot().phase, "failed");
  });
  live::end_at_exit();
}

// The page's end while the TCP connect waits on a computer that never
// answers: "disconnected" at once, not once the connect's own limit
// passed; then the connect given up (the engine is stopped after the end is
// published) and a new start allowed.
TEST(RdpLiveSessionXvfb, EndingWhileTheConnectWaitsIsSeenAtOnce) {
  if (corvane_testkit::ran_in_fresh_process()) return;
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  corvane_testkit::UnansweredPort silent;
  Rig rig;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    auto started = rig.start(Json{{"name", "Off"}, {"address", "127.0.0.1:" + std::to_string(silent.port())},
                                  {"username", kUser}});
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(corvane_testkit::eventually([&] { return silent.connect_waiting(); }, 10s));
    EXPECT_EQ(live::snapshot().phase, "connecting");
    const auto ending = std::chrono::steady_clock::now();
    ASSERT_TRUE(live::send(live::control::End{}));
    Poll poll;
    ASSERT_TRUE(poll.until_phase("disconnected", 5s)) << poll.last.to_json().dump();
    const auto took = std::chrono::steady_clock::now() - ending;
    std::fprintf(stderr, "disconnected after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_TRUE(corvane_testkit::eventually([&] { return !silent.connect_waiting(); }, 5s));
    EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 5s));
    live::join_finished_pump();
    EXPECT_EQ(threads_left(corvane_rdp::session::THREAD_NAME), 0);
  });
  live::end_at_exit();
}

TEST(RdpLiveSessionXvfb, WindowsThatComeTooLateAreClosed) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), data.path() / "app");
  corvane_testkit::LogCapture log;
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    // The main thread is busy for 6 s.
    ASSERT_TRUE(app->run_on_main_thread([] { std::this_thread::sleep_for(6s); }));
    auto [tx, rx] = corvane_core::channel::unbounded<live::Control>();
    const auto before = std::chrono::steady_clock::now();
    auto opened = live_session::live::platform::open(*app, "Too late", std::make_shared<corvane_viewer_core::mailbox::InputMailbox>(),
                                                     tx, 800, 600, local_display::Window{}, false);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "The viewer windows did not open.");
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_GE(waited, 4900ms);
    EXPECT_LT(waited, 5900ms);
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return log.contains("the viewer windows came after the start gave up; closed"); }, 10s));
    EXPECT_EQ(live_session::live::platform::window_count(), 0u);
    EXPECT_TRUE(window_id("Too late").empty());

    // With the main thread free, the same step opens one window.
    auto ok = live_session::live::platform::open(*app, "In time", std::make_shared<corvane_viewer_core::mailbox::InputMailbox>(),
                                                 tx, 800, 600, local_display::Window{}, false);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(live_session::live::platform::window_count(), 1u);
    EXPECT_TRUE(corvane_testkit::eventually([] { return !window_id("In time").empty(); }, 5s));
    live_session::live::platform::close_window(*app);
    EXPECT_EQ(live_session::live::platform::window_count(), 0u);
    EXPECT_TRUE(corvane_testkit::eventually([] { return window_id("In time").empty(); }, 5s));
  });
}

TEST(RdpLiveSessionXvfb, KeyboardLayoutFromXkb) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display(1920, 1080).empty()) << "Xvfb or GTK did not start";
  corvane_testkit::TempDir data;
  auto app = std::make_shared<corvane_desktop::app::App>(main_loop::glib_main_thread(), data.path() / "app");
  corvane_testkit::XvfbGtk::run_on_worker([&] {
    struct Case {
      std::vector<std::string> args;
      std::expected<std::uint32_t, std::string> want;
      bool unmapped = false;
    };
    const Case cases[] = {
        {{"de"}, 0x0407u},
        {{"fr"}, 0x040Cu},
        {{"gb"}, 0x0809u},
        {{"-layout", "us", "-variant", "dvorak"}, 0u, true},
        {{"se"}, 0u, true},
        {{"us"}, 0x0409u},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args.back() : ""));
      std::vector<std::string> argv{"/usr/bin/setxkbmap"};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      ASSERT_EQ(run(argv).exit_code, 0);
      corvane_testkit::LogCapture log;
      EXPECT_EQ(local_display::current_keyboard_layout(*app), c.want);
      EXPECT_EQ(log.contains("RDP local keyboard layout unmapped; using server default"), c.unmapped);
    }
    // Without the rules property the layout cannot be read: the server's
    // default, with the unavailable line.
    ASSERT_EQ(run({"/usr/bin/xprop", "-root", "-remove", "_XKB_RULES_NAMES"}).exit_code, 0);
    corvane_testkit::LogCapture log;
    auto unreadable = local_display::current_keyboard_layout(*app);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), local_display::CHOOSE_LAYOUT);
    EXPECT_EQ(local_display::keyboard_resolution_or_default(unreadable), 0u);
    EXPECT_TRUE(log.contains("RDP local keyboard layout unavailable; using server default"));
    ASSERT_EQ(run({"/usr/bin/setxkbmap", "us"}).exit_code, 0);
  });
}

}  // namespace
}  // namespace rdp_live_session_xvfb_test
