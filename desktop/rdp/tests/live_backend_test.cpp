// The engine settings a live RDP session starts with, from its parameters.
#include "corvane_desktop/rdp/live_backend.h"

#include <gtest/gtest.h>

namespace rdp_live_backend_unit_test {
namespace {

using namespace corvane_desktop::rdp;
using corvane_rdp::config::RdpSecurity;
using corvane_rdp::display::LocalMonitor;

// Every row shares the same host, user, domain, port, keyboard layout and scale, so size, screens
// and security are the only inputs that vary. Parameters that connect_config refuses come after
// the loop, since the rows all expect a config.
TEST(RdpLiveBackendConfig, SizeSecurityAndRefusals) {
  struct Case {
    const char* name;
    std::uint16_t width, height;
    std::vector<LocalMonitor> screens;
    profile::SecurityMode security;
    std::uint16_t want_width, want_height;
    std::size_t monitors;
    RdpSecurity want_security;
  };
  // Without screens each side is raised separately: 600 x 400 becomes 640 x 480, while 1920 x 400
  // keeps its width. With screens the requested size plays no part: 300 x 300 over two screens of
  // 1280 x 1024 gives 2560 x 1024, and a 320 x 240 screen is not raised to the minimum.
  const Case cases[] = {
      {"raised to 640 x 480", 600, 400, {}, profile::SecurityMode::Auto, 640, 480, 0, RdpSecurity::Auto},
      {"each side on its own", 1920, 400, {}, profile::SecurityMode::TlsOnly, 1920, 480, 0, RdpSecurity::TlsOnly},
      {"a screen: its size rounded down to even", 800, 600, {{0, 0, 1921, 1081}}, profile::SecurityMode::NlaRequired,
       1920, 1080, 1, RdpSecurity::Nla},
      {"a small screen keeps its size", 1280, 800, {{0, 0, 320, 240}}, profile::SecurityMode::Auto, 320, 240, 1,
       RdpSecurity::Auto},
      {"two screens side by side", 300, 300, {{0, 0, 1280, 1024}, {1280, 0, 1280, 1024}},
       profile::SecurityMode::Auto, 2560, 1024, 2, RdpSecurity::Auto},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend::ConnectParams p;
    p.host = "pc.example";
    p.username = "alice";
    p.domain = "CORP";
    p.port = 3390;
    p.width = c.width;
    p.height = c.height;
    p.local_screens = c.screens;
    p.security = c.security;
    p.keyboard_layout = 0x407;
    p.desktop_scale_factor = 150;
    auto config = live_backend::connect_config(p);
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_EQ(config->width, c.want_width);
    EXPECT_EQ(config->height, c.want_height);
    // An absent monitor list counts as 0, so rows without screens accept either no list or an
    // empty one.
    EXPECT_EQ(config->monitors ? config->monitors->size() : 0u, c.monitors);
    EXPECT_EQ(config->security, c.want_security);
    EXPECT_EQ(config->host, "pc.example");
    EXPECT_EQ(config->username, "alice");
    EXPECT_EQ(config->domain, "CORP");
    EXPECT_EQ(config->port, 3390);
    EXPECT_EQ(config->keyboard_layout, 0x407u);
    EXPECT_EQ(config->scale, 150u);
    EXPECT_EQ(config->client_name, "Corvane");
  }

  backend::ConnectParams many;
  many.host = "pc";
  // The 17 screens touch edge to edge in a row of 1700 x 100, so neither a gap nor an overlap
  // explains the refusal.
  for (int i = 0; i < 17; ++i) many.local_screens.push_back({i * 100, 0, 100, 100});
  backend::ConnectParams blank;
  blank.host = "  ";
  backend::ConnectParams unscaled;
  unscaled.host = "pc";
  unscaled.desktop_scale_factor = 0;
  // Each of the three has one thing wrong, and all give the same sentence, so the text does not
  // tell which rule refused.
  for (const auto* p : {&many, &blank, &unscaled}) {
    auto refused = live_backend::connect_config(*p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "The connection ended.");
  }
  EXPECT_EQ(backend::BackendError::unavailable().display(),
            "Connecting to a computer by address is not available in this build yet.");
}

}  // namespace
}  // namespace rdp_live_backend_unit_test
