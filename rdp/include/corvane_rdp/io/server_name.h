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

// The name sent for a host that is neither a DNS name nor an address.
inline constexpr std::string_view FALLBACK_NAME = "rdp-host";

// The name TLS carries for `host`: the host itself when it is a DNS name
// (letters, digits, hyphens and underscores in dot-separated labels of at
// most 63 bytes, 253 in all, a last dot allowed), none for an IPv4 or IPv6
// address literal (bracketed or not: TLS carries no address as a name),
// FALLBACK_NAME for anything else; none for an empty host.
std::optional<std::string> for_host(std::string_view host);

// What the TLS connection of a Guard's thread negotiated, as OpenSSL names
// it ("TLSv1.3", "TLS_AES_256_GCM_SHA384"); each absent when not known.
struct Negotiated {
  std::optional<std::string> version;
  std::optional<std::string> cipher_suite;
};

// While it lives, a TLS server name set on this thread is for_host(host),
// and the connection that set it is the one negotiated() reads. Guards
// nest; each restores the one before.
class Guard {
 public:
  explicit Guard(std::string_view host);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  // The protocol version and cipher suite of this thread's connection once
  // its handshake is done (while the connection lives).
  Negotiated negotiated() const;

 private:
  std::optional<std::string> name_;
  const Guard* previous_;
  mutable void* ssl_ = nullptr;  // the SSL of the connection that set the name
  friend struct Current;
};

}  // namespace corvane_rdp::session::server_name
