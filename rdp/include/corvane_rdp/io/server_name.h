// The TLS server name of an RDP connection. The engine hands FreeRDP 2 its
// stream as a descriptor (the host name "|", the descriptor as the port), and
// FreeRDP sends the host name it was given as the TLS server name: "|". This
// program defines OpenSSL's SSL_ctrl itself: on a thread that has named its
// connection's host with a Guard, the server name FreeRDP sets is that host
// (none for an IP address, which TLS does not carry as a name); everywhere
// else SSL_ctrl is OpenSSL's, unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_rdp::session::server_name {

// The name TLS carries for `host`: the host itself, none for an IPv4 or
// IPv6 address literal (bracketed or not) or an empty host.
std::optional<std::string> for_host(std::string_view host);

// While it lives, a TLS server name set on this thread is for_host(host).
// Guards nest; each restores the one before.
class Guard {
 public:
  explicit Guard(std::string_view host);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::optional<std::string> name_;
  const Guard* previous_;
  friend struct Current;
};

}  // namespace corvane_rdp::session::server_name
