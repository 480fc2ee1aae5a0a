// The connector settings read back from FreeRDP's settings.
#include <freerdp/freerdp.h>
#include <freerdp/settings.h>

#include <gtest/gtest.h>

#include <cstring>

#include "corvane_rdp/io/freerdp_settings.h"

namespace {

using namespace corvane_rdp;

// FreeRDP returns a null pointer for a string that was never set. It is turned into an empty
// string here, so the checks against "" below hold for an unset string as well as for an empty
// one.
std::string text(rdpSettings* s, size_t id) {
  const char* v = freerdp_settings_get_string(s, id);
  return v ? v : "";
}

TEST(RdpFreeRdpSettings, ReadBackEqualsTheConnectorSettings) {
  config::ConnectConfig cfg("rdp.example", "alice");
  cfg.width = 1920;
  cfg.height = 1080;
  cfg.scale = 150;
  cfg.port = 3390;
  cfg.keyboard_layout = 0x407;
  cfg.security = config::RdpSecurity::Nla;
  // The first four numbers are inclusive edges, so a size is right minus left plus one. The second
  // monitor runs from -1280 to -1 and from 0 to 1023, which gives the 1280 by 1024 expected below,
  // at x -1280. The last number marks the primary one.
  cfg.monitors = std::vector<display::MonitorDef>{{0, 0, 1919, 1079, 1}, {-1280, 0, -1, 1023, 0}};
  cfg = std::move(cfg).with_domain("CORP");
  // The configuration carries "alice" while the builder is given "bob". The user name read back
  // below is "bob", so the builder's argument wins over the configured user.
  const auto c = config::build_connector_config(cfg, "bob", credentials::Secret("pw"));
  // The settings are a C object, so the pointer carries FreeRDP's own free function and releases
  // them on each way out, a failed ASSERT included.
  std::unique_ptr<rdpSettings, decltype(&freerdp_settings_free)> owned(freerdp_settings_new(0), freerdp_settings_free);
  rdpSettings* s = owned.get();
  ASSERT_TRUE(s);
  session::write_connector_settings(s, c);

  EXPECT_EQ(text(s, FreeRDP_ServerHostname), c.server_hostname);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ServerPort), c.server_port);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopWidth), c.desktop_width);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopHeight), c.desktop_height);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_DesktopScaleFactor), c.desktop_scale_factor);
  // This one is an ASSERT because the next lines index the monitor array up to entry 1.
  ASSERT_EQ(s->MonitorCount, 2u);
  EXPECT_EQ(s->MonitorDefArray[1].x, -1280);
  EXPECT_EQ(s->MonitorDefArray[1].width, 1280);
  EXPECT_EQ(s->MonitorDefArray[1].height, 1024);
  EXPECT_TRUE(s->MonitorDefArray[0].is_primary);
  EXPECT_FALSE(s->MonitorDefArray[1].is_primary);
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_UseMultimon));
  // The three security flags are compared with what the builder chose for NLA, while plain RDP
  // security has to be off whatever was chosen.
  EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_TlsSecurity), c.tls_security);
  EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_NlaSecurity), c.nla_security);
  EXPECT_EQ(freerdp_settings_get_bool(s, FreeRDP_ExtSecurity), c.ext_security);
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_RdpSecurity));
  EXPECT_EQ(text(s, FreeRDP_Username), "bob");
  EXPECT_EQ(text(s, FreeRDP_Password), "pw");
  EXPECT_EQ(text(s, FreeRDP_Domain), "CORP");
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ClientBuild), 0u);
  EXPECT_EQ(text(s, FreeRDP_ClientHostname), "Corvane");
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardType), 4u);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardSubType), 0u);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardFunctionKey), 12u);
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_KeyboardLayout), 0x407u);
  EXPECT_EQ(text(s, FreeRDP_ClientDir), "C:\\Windows\\System32\\mstscax.dll");
  EXPECT_EQ(text(s, FreeRDP_AlternateShell), "");
  EXPECT_EQ(text(s, FreeRDP_ShellWorkingDirectory), "");
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_OsMajorType), 4u);
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_AutoLogonEnabled));
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_AudioPlayback));
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_AudioCapture));
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_RemoteApplicationMode));
  // 0x86 is 0x80, 0x04 and 0x02 together. FreeRDP also keeps these as separate booleans, so the
  // next lines check that the flags word and the booleans agree: font smoothing allowed, menu
  // animations and full window drag off, and the wallpaper bit clear.
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_PerformanceFlags), 0x86u);
  EXPECT_TRUE(s->DisableFullWindowDrag);
  EXPECT_TRUE(s->DisableMenuAnims);
  EXPECT_TRUE(s->AllowFontSmoothing);
  EXPECT_FALSE(s->DisableWallpaper);
  ASSERT_TRUE(s->ClientTimeZone);
  const TIME_ZONE_INFORMATION zero{};
  // The whole structure is compared byte for byte with a zeroed one, so a local time zone filled
  // in by FreeRDP would show here.
  EXPECT_EQ(std::memcmp(s->ClientTimeZone, &zero, sizeof zero), 0);
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_SupportGraphicsPipeline));
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_CompressionEnabled));
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_ConnectionType), 6u);
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_SupportMultitransport));
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_ExternalCertificateManagement));
  EXPECT_EQ(freerdp_settings_get_uint32(s, FreeRDP_TcpConnectTimeout), 10000u);
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_GfxH264));
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_GfxAVC444));
  EXPECT_FALSE(freerdp_settings_get_bool(s, FreeRDP_GfxThinClient));
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_GfxSmallCache));
  EXPECT_TRUE(freerdp_settings_get_bool(s, FreeRDP_SupportDisplayControl));
}

}  // namespace
