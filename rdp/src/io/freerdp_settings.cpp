/*
 * Copies the engine's connector settings into FreeRDP's settings object and fixes the options that
 * the caller has no say in. The session calls it after creating the instance and before
 * freerdp_connect. It then replaces host and port with the descriptor of a stream it opened
 * itself, and sets the password only once the certificate has passed review.
 */
#include "corvane_rdp/io/freerdp_settings.h"

#include <freerdp/freerdp.h>
#include <freerdp/client/cmdline.h>
#include <freerdp/settings.h>

#include <cstring>

namespace corvane_rdp::session {

void write_connector_settings(rdpSettings* settings, const config::ConnectorSettings& s) {
  auto set_string = [settings](size_t id, const std::string& value) {
    freerdp_settings_set_string(settings, id, value.c_str());
  };
  set_string(FreeRDP_ServerHostname, s.server_hostname);
  freerdp_settings_set_uint32(settings, FreeRDP_ServerPort, s.server_port);
  freerdp_settings_set_uint32(settings, FreeRDP_DesktopWidth, s.desktop_width);
  freerdp_settings_set_uint32(settings, FreeRDP_DesktopHeight, s.desktop_height);
  freerdp_settings_set_uint32(settings, FreeRDP_DesktopScaleFactor, s.desktop_scale_factor);
  freerdp_settings_set_uint32(settings, FreeRDP_ColorDepth, 32);
  // A list longer than FreeRDP's allocated array is skipped whole, so nothing is written past its
  // end and the monitor settings stay as they were.
  if (s.monitors && s.monitors->size() <= settings->MonitorDefArraySize) {
    settings->MonitorCount = static_cast<UINT32>(s.monitors->size());
    for (std::size_t i = 0; i < s.monitors->size(); ++i) {
      const auto& m = (*s.monitors)[i];
      rdpMonitor& out = settings->MonitorDefArray[i];
      out = {};
      out.x = m.left;
      out.y = m.top;
      // Right and bottom edges are inclusive, hence the added one: left 1920 and right 3839 give
      // 3839 - 1920 + 1 = 1920 pixels.
      out.width = m.right - m.left + 1;
      out.height = m.bottom - m.top + 1;
      out.is_primary = (m.flags & display::PRIMARY_MONITOR_FLAG) != 0;
    }
    // One monitor, or an empty list, turns multi-monitor mode off.
    freerdp_settings_set_bool(settings, FreeRDP_UseMultimon, s.monitors->size() > 1);
  }
  freerdp_settings_set_bool(settings, FreeRDP_TlsSecurity, s.tls_security);
  freerdp_settings_set_bool(settings, FreeRDP_NlaSecurity, s.nla_security);
  freerdp_settings_set_bool(settings, FreeRDP_ExtSecurity, s.ext_security);
  freerdp_settings_set_bool(settings, FreeRDP_RdpSecurity, s.rdp_security);
  freerdp_settings_set_bool(settings, FreeRDP_NegotiateSecurityLayer, TRUE);
  set_string(FreeRDP_Username, s.username);
  // run_session passes a default-constructed Secret here; verify_certificate sets the real
  // password after credentials::gate has released it.
  set_string(FreeRDP_Password, std::string(s.password.expose()));
  freerdp_settings_set_bool(settings, FreeRDP_PasswordIsSmartcardPin, s.smartcard_logon);
  if (s.domain) set_string(FreeRDP_Domain, *s.domain);
  freerdp_settings_set_uint32(settings, FreeRDP_ClientBuild, s.client_build);
  set_string(FreeRDP_ClientHostname, s.client_hostname);
  freerdp_settings_set_uint32(settings, FreeRDP_KeyboardType, s.keyboard_type);
  freerdp_settings_set_uint32(settings, FreeRDP_KeyboardSubType, s.keyboard_subtype);
  freerdp_settings_set_uint32(settings, FreeRDP_KeyboardFunctionKey, s.keyboard_function_keys);
  freerdp_settings_set_uint32(settings, FreeRDP_KeyboardLayout, s.keyboard_layout);
  set_string(FreeRDP_ImeFileName, s.ime_file_name);
  set_string(FreeRDP_ClientProductId, s.client_product_id);
  set_string(FreeRDP_ClientDir, s.client_dir);
  set_string(FreeRDP_AlternateShell, s.alternate_shell);
  set_string(FreeRDP_ShellWorkingDirectory, s.shell_working_directory);
  freerdp_settings_set_uint32(settings, FreeRDP_OsMajorType, s.os_major_type);
  freerdp_settings_set_bool(settings, FreeRDP_AutoLogonEnabled, s.autologon);
  freerdp_settings_set_bool(settings, FreeRDP_AudioPlayback, s.audio_playback);
  freerdp_settings_set_bool(settings, FreeRDP_AudioCapture, s.audio_capture);
  freerdp_settings_set_bool(settings, FreeRDP_RemoteApplicationMode, s.remote_application_mode);
  freerdp_settings_set_uint32(settings, FreeRDP_RemoteApplicationSupportLevel, s.remote_application_flags);
  if (s.zero_time_zone && settings->ClientTimeZone) std::memset(settings->ClientTimeZone, 0, sizeof(*settings->ClientTimeZone));
  // The session cuts its tiles from gdi's memory buffers, so FreeRDP has to draw in software.
  freerdp_settings_set_bool(settings, FreeRDP_SoftwareGdi, TRUE);
  freerdp_settings_set_bool(settings, FreeRDP_SupportGraphicsPipeline, s.support_graphics_pipeline);
  freerdp_settings_set_bool(settings, FreeRDP_CompressionEnabled, s.compression);
  freerdp_set_connection_type(settings, s.connection_type);
  // FreeRDP keeps the performance flags as switches (the connection type
  // above sets its own) and rebuilds the flags from them.
  settings->DisableWallpaper = FALSE;
  // Flags of 0x82 set this switch and font smoothing but leave menu animations on, since 0x82 &
  // 0x04 is 0.
  settings->DisableFullWindowDrag = (s.performance_flags & 0x02) != 0;
  settings->DisableMenuAnims = (s.performance_flags & 0x04) != 0;
  settings->DisableThemes = FALSE;
  settings->DisableCursorShadow = FALSE;
  settings->DisableCursorBlinking = FALSE;
  settings->AllowFontSmoothing = (s.performance_flags & 0x80) != 0;
  settings->AllowDesktopComposition = FALSE;
  // Has to come after the switches: one changed later would not reach the flags.
  freerdp_performance_flags_make(settings);
  freerdp_settings_set_bool(settings, FreeRDP_SupportMultitransport, s.multitransport_flags != 0);
  freerdp_settings_set_uint32(settings, FreeRDP_MultitransportFlags, s.multitransport_flags);
  // The graphics pipeline: versions 8 and 8.1 only, AVC420 without AVC444.
  freerdp_settings_set_uint32(settings, FreeRDP_GfxCapsFilter, 0xFFFFFFFCu);
  freerdp_settings_set_bool(settings, FreeRDP_GfxH264, TRUE);
  freerdp_settings_set_bool(settings, FreeRDP_GfxAVC444, FALSE);
  freerdp_settings_set_bool(settings, FreeRDP_GfxAVC444v2, FALSE);
  freerdp_settings_set_bool(settings, FreeRDP_GfxThinClient, FALSE);
  freerdp_settings_set_bool(settings, FreeRDP_GfxSmallCache, TRUE);
  // Resize commands travel over this channel; while it is not open, apply only notes that in the
  // telemetry.
  freerdp_settings_set_bool(settings, FreeRDP_SupportDisplayControl, TRUE);
  // On whatever the configuration says: ClipboardChannel holds the enabled flag itself and
  // set_enabled can change it mid-session, while static channels are settled when connecting.
  freerdp_settings_set_bool(settings, FreeRDP_RedirectClipboard, TRUE);
  // Sends the server certificate to the VerifyX509Certificate callback, where the review runs,
  // instead of to FreeRDP's own certificate store.
  freerdp_settings_set_bool(settings, FreeRDP_ExternalCertificateManagement, TRUE);
  // In milliseconds; connect_tcp applies its own TCP_CONNECT_MS, which has the same value.
  freerdp_settings_set_uint32(settings, FreeRDP_TcpConnectTimeout, 10000);
  // FreeRDP is given one already open descriptor, which it could not open again to reconnect.
  freerdp_settings_set_bool(settings, FreeRDP_AutoReconnectionEnabled, FALSE);
}

}  // namespace corvane_rdp::session
