/*
 * Checks a connection request and turns it into the settings the connector takes, and gives each
 * security mode a fixed label. The builder copies what it is given and checks nothing, so an empty
 * host, zero size or odd scale passes through unless validate() ran first.
 */
#include "corvane_rdp/config.h"

#include "corvane_core/text.h"

namespace corvane_rdp::config {

std::string_view label(RdpSecurity security) noexcept {
  switch (security) {
    case RdpSecurity::TlsOnly: return "tls-only";
    case RdpSecurity::Nla: return "nla";
    case RdpSecurity::Auto: return "auto";
  }
  return "auto";
}

std::expected<void, error::RdpError> ConnectConfig::validate() const {
  if (corvane_core::text::trim_unicode_whitespace(host).empty()) {
    return std::unexpected(error::RdpError::other("empty host"));
  }
  if (width == 0 || height == 0) return std::unexpected(error::RdpError::other("zero desktop size"));
  // Both ends are accepted: 100 and 500 pass, 99 and 501 fail.
  if (scale < 100 || scale > 500) {
    return std::unexpected(error::RdpError::other("Desktop scale must be between 100% and 500%."));
  }
  return {};
}

ConnectorSettings build_connector_config(const ConnectConfig& config, std::string username,
                                         credentials::Secret password) {
  ConnectorSettings s;
  s.server_hostname = config.host;
  s.server_port = config.port;
  s.desktop_width = config.width;
  s.desktop_height = config.height;
  s.desktop_scale_factor = config.scale;
  s.monitors = config.monitors;
  // Auto turns all three of these on, TlsOnly leaves just TLS, and Nla turns TLS off and keeps the
  // other two. rdp_security stays false in every mode.
  s.tls_security = config.security != RdpSecurity::Nla;
  s.nla_security = config.security != RdpSecurity::TlsOnly;
  s.ext_security = config.security != RdpSecurity::TlsOnly;
  s.rdp_security = false;
  s.username = std::move(username);
  s.password = std::move(password);
  s.domain = config.domain;
  s.client_hostname = config.client_name;
  s.keyboard_layout = config.keyboard_layout;
  s.autologon = config.autologon;
  return s;
}

}  // namespace corvane_rdp::config
