// The viewer's window on GTK's Wayland backend under a headless GNOME
// compositor (mutter, started by the test): a child of this program opens
// the viewer window with a picture of one colour and its input monitor; the
// compositor's own screencast shows that colour in the window, and a key
// typed through the compositor's remote-desktop input reaches the viewer's
// input mailbox as the key table's wire key.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "corvane_host_linux/platform_factory.h"
#include "corvane_proto/input_event.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/wayland_session.h"
#include "corvane_viewer_core/mailbox.h"
#include "corvane_viewer_linux/content_layer.h"
#include "corvane_viewer_linux/input.h"
#include "corvane_viewer_linux/wayland/window_system.h"
#include "corvane_viewer_linux/window.h"

namespace viewer_wayland_test {
namespace {

using namespace std::chrono_literals;
namespace traits = corvane_host_core::traits;
constexpr const char* kChildFlag = "CORVANE_VIEWER_WAYLAND_CHILD";

// One colour over the whole content area.
class SolidLayer final : public corvane_viewer_linux::content_layer::ContentLayer {
 public:
  void attach(GtkWidget*) override {}
  void detach() override {}
  void draw(cairo_t* cr, double, double) override {
    cairo_set_source_rgb(cr, 0x33 / 255.0, 0x66 / 255.0, 0xCC / 255.0);
    cairo_paint(cr);
  }
};

// The child: the window and its monitor, a line per forwarded key.
TEST(ViewerWindowOnWayland, Child) {
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "run by TheWindowShowsItsPictureAndForwardsAKey";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  ASSERT_TRUE(corvane_viewer_linux::wayland::is_wayland(gdk_display_get_default()));
  namespace window = corvane_viewer_linux::window;
  window::ViewerWindow w("Corvane Viewer", 1280, 720);
  w.show_with_layer(std::make_shared<SolidLayer>());
  auto mailbox = std::make_shared<corvane_viewer_core::mailbox::InputMailbox>();
  auto number = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto cell = [](double v) { return std::make_shared<window::F64Cell>(v); };
  corvane_viewer_linux::input::GdkInputSource source({0, 0}, false, std::nullopt, {});
  corvane_viewer_linux::input::start_monitor(source, mailbox, nullptr, cell(1280), cell(720), cell(1280), cell(720),
                                             number);
  bool announced = false;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!announced && w.window_number() != 0) {
      number->store(w.window_number());
      std::cout << "shown" << std::endl;
      announced = true;
    }
    for (const auto& event : mailbox->drain()) {
      if (const auto* key = std::get_if<corvane_proto::KeyEvent>(&event)) {
        std::cout << "key " << key->key_code << (key->pressed ? " down" : " up") << std::endl;
        if (!key->pressed) {
          corvane_viewer_linux::input::stop_monitor(source);
          w.close();
          return;
        }
      }
    }
    g_usleep(5000);
  }
  FAIL() << "no key came";
}

TEST(ViewerWindowOnWayland, TheWindowShowsItsPictureAndForwardsAKey) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Wayland);
  auto desktop = corvane_testkit::WaylandSession::start();
  corvane_testkit::ChildOptions options;
  options.env[kChildFlag] = "1";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = desktop->spawn({self, "--gtest_filter=ViewerWindowOnWayland.Child"}, options);
  ASSERT_TRUE(corvane_testkit::line_starting(*child, "shown", 30s)) << child->wait(5s).err << desktop->logs();

  // The host's backends in this process, on the same desktop.
  {
    const auto entered = desktop->enter();
    corvane_host_linux::platform_factory::HostPlatform platform;
    auto capturer = platform.screen_capturer();
    ASSERT_NE(capturer, nullptr);
    ASSERT_TRUE(capturer->start());
    // The window's colour at the screen's centre (the window is centred
    // or maximised; its content fills the middle either way).
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] {
          auto f = capturer->next_frame_timeout(200ms);
          if (!f) return false;
          const std::uint8_t* p = f->pixels.data() + (std::size_t{f->height / 2} * f->width + f->width / 2) * 4;
          return std::abs(p[2] - 0x33) < 16 && std::abs(p[1] - 0x66) < 16 && std::abs(p[0] - 0xCC) < 16;
        },
        10s));
    capturer->stop();

    auto injector = platform.input_injector();
    ASSERT_NE(injector, nullptr);
    ASSERT_TRUE(injector->inject_key({0, true, 0}));  // A
    ASSERT_TRUE(injector->inject_key({0, false, 0}));
    EXPECT_EQ(corvane_testkit::line_starting(*child, "key", 10s), "key 0 down");
    EXPECT_EQ(corvane_testkit::line_starting(*child, "key", 10s), "key 0 up");
  }
  EXPECT_EQ(child->wait(30s).exit_code, 0);
}

}  // namespace
}  // namespace viewer_wayland_test
