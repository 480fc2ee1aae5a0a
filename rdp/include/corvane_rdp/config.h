// The one value that describes an RDP connection to the engine, and the
// protocol library's connector settings made from it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_rdp/audio.h"
#include "corvane_rdp/clipboard_payload.h"
#include "corvane_rdp/credentials.h"
#include "corvane_rdp/display.h"
#include "corvane_rdp/error.h"

namespace corvane_rdp::config {

// Which security protocols the connection request offers. Standard RDP
// security is never offered.
enum class RdpSecurity : std::uint8_t { TlsOnly = 0, Nla = 1, Auto = 2 };

// "tls-only", "nla", "auto".
std::string_view label(RdpSecurity security) noexcept;

struct ConnectConfig {
  std::string host;
  std::string username;
  std::optional<std::string> domain;
  std::optional<std::vector<display::MonitorDef>> monitors;
  std::string client_name = "Corvane";
  std::shared_ptr<audio::AudioQueue> audio = std::make_shared<audio::AudioQueue>();
  std::shared_ptr<clipboard_payload::ClipboardQueue> clipboard =
      std::make_shared<clipboard_payload::ClipboardQueue>();
  std::uint16_t width = 1280;
  std::uint16_t height = 800;
  std::uint32_t scale = 100;
  std::uint32_t keyboard_layout = 0x409;
  std::uint16_t port = 3389;
  bool autologon = true;
  bool clipboard_enabled = false;
  bool clipboard_text_only = false;
  RdpSecurity security = RdpSecurity::Auto;
  // Where tiles' pixels are allocated (a viewer may have them in memory it
  // can show without copying them again); null: the heap. It must stay
  // usable while any tile's pixels live, which may be after the engine.
  std::shared_ptr<std::pmr::memory_resource> tile_memory;

  // Every other field at its default, with two fresh empty queues.
  ConnectConfig(std::string host_name, std::string user_name)
      : host(std::move(host_name)), username(std::move(user_name)) {}

  ConnectConfig with_domain(std::optional<std::string> new_domain) && {
    domain = std::move(new_domain);
    return std::move(*this);
  }

  // The first failed rule: Other "empty host" (blank host), "zero desktop
  // size", "Desktop scale must be between 100% and 500%.".
  std::expected<void, error::RdpError> validate() const;
};

// The connector's settings, one field per setting the connection fixes; the
// I/O library writes them into FreeRDP's rdpSettings.
struct ConnectorSettings {
  std::string server_hostname;
  std::uint16_t server_port = 0;
  std::uint32_t desktop_width = 0;
  std::uint32_t desktop_height = 0;
  std::uint32_t desktop_scale_factor = 100;
  std::optional<std::vector<display::MonitorDef>> monitors;
  // Protocols of the connection request: PROTOCOL_SSL, PROTOCOL_HYBRID,
  // PROTOCOL_HYBRID_EX; standard RDP security is never allowed.
  bool tls_security = false;
  bool nla_security = false;
  bool ext_security = false;
  bool rdp_security = false;
  std::string username;
  credentials::Secret password;
  bool smartcard_logon = false;
  std::optional<std::string> domain;
  std::uint32_t client_build = 0;
  std::string client_hostname;
  std::uint32_t keyboard_type = 4;
  std::uint32_t keyboard_subtype = 0;
  std::uint32_t keyboard_function_keys = 12;
  std::uint32_t keyboard_layout = 0;
  std::string ime_file_name;
  // The library keeps its own bitmap codec preferences.
  bool default_bitmap_codecs = true;
  std::string client_product_id;
  std::string client_dir = "C:\\Windows\\System32\\mstscax.dll";
  std::string alternate_shell;
  std::string shell_working_directory;
  // OSMAJORTYPE_UNIX: what this client runs on.
  std::uint32_t os_major_type = 4;
  bool hardware_id = false;
  bool routing_token = false;
  bool autologon = true;
  bool audio_playback = true;
  bool audio_capture = false;
  bool remote_application_mode = false;
  std::uint32_t remote_application_flags = 0;
  // PERF_DISABLE_FULLWINDOWDRAG | PERF_DISABLE_MENUANIMATIONS |
  // PERF_ENABLE_FONT_SMOOTHING.
  std::uint32_t performance_flags = 0x86;
  bool license_cache = false;
  // Bias 0, empty names, zero dates and extra biases: no location is sent.
  bool zero_time_zone = true;
  bool server_pointers = false;
  bool software_pointer = true;
  bool support_graphics_pipeline = true;
  bool compression = false;
  std::uint32_t connection_type = 6;  // LAN
  std::uint32_t multitransport_flags = 0;
};

// The connector settings of a config, with the credentials given apart (the
// connection first builds them with an empty password).
ConnectorSettings build_connector_config(const ConnectConfig& config, std::string username,
                                         credentials::Secret password);

}  // namespace corvane_rdp::config
