/*
 * Decides which host name a TLS handshake announces and reads back what was negotiated. A Guard on
 * the connecting thread derives the name from the host; when the server name is set, the
 * replacement SSL_ctrl finds that Guard, swaps in its name and notes the SSL object.
 * Guard::negotiated later reads from that object, so it must run while the object still exists.
 */
#include "corvane_rdp/io/server_name.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

namespace corvane_rdp::session::server_name {

struct Current {
  static thread_local const Guard* guard;
  static const std::optional<std::string>& name(const Guard& g) { return g.name_; }
  static void seen(const Guard& g, SSL* ssl) { g.ssl_ = ssl; }
};
thread_local const Guard* Current::guard = nullptr;

namespace {

bool dns_name(std::string_view name) {
  // One trailing dot, which marks a fully qualified name, is accepted and not counted in the
  // length.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  char previous = '.';
  for (const char c : name) {
    if (c == '.') {
      // Refuses empty labels and labels ending in a hyphen: a..b and a-.b both fail here.
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else {
      const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!letter_or_digit && c != '-' && c != '_') return false;
      if (c == '-' && label == 0) return false;
      if (++label > 63) return false;
    }
    previous = c;
  }
  return previous != '-';
}

}  // namespace

std::optional<std::string> for_host(std::string_view host) {
  // Turns [::1] into ::1, the form inet_pton accepts.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  const std::string text(host);
  unsigned char address[16];
  // The TLS server name extension carries DNS names, not addresses, so an address yields no name.
  if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1) {
    return std::nullopt;
  }
  return dns_name(text) ? text : std::string(FALLBACK_NAME);
}

Guard::Guard(std::string_view host) : name_(for_host(host)), previous_(Current::guard) { Current::guard = this; }
Guard::~Guard() { Current::guard = previous_; }

Negotiated Guard::negotiated() const {
  Negotiated out;
  auto* ssl = static_cast<SSL*>(ssl_);
  // Until the handshake has finished, or if no server name was set under this Guard, the result
  // stays as constructed.
  if (ssl == nullptr || SSL_is_init_finished(ssl) != 1) return out;
  if (const char* version = SSL_get_version(ssl); version != nullptr && *version != '\0') out.version = version;
  if (const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl)) {
    if (const char* name = SSL_CIPHER_standard_name(cipher); name != nullptr) out.cipher_suite = name;
  }
  return out;
}

}  // namespace corvane_rdp::session::server_name

// Replaces OpenSSL's SSL_ctrl for the whole program (see server_name.h).
extern "C" long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  using Ctrl = long (*)(SSL*, int, long, void*);
  static const auto openssl_ctrl = reinterpret_cast<Ctrl>(::dlsym(RTLD_NEXT, "SSL_ctrl"));
  namespace sn = corvane_rdp::session::server_name;
  if (cmd == SSL_CTRL_SET_TLSEXT_HOSTNAME && larg == TLSEXT_NAMETYPE_host_name && sn::Current::guard != nullptr) {
    sn::Current::seen(*sn::Current::guard, ssl);
    const auto& name = sn::Current::name(*sn::Current::guard);
    // Null makes OpenSSL clear the server name, so an address or empty host announces none.
    parg = name ? const_cast<char*>(name->c_str()) : nullptr;
  }
  return openssl_ctrl(ssl, cmd, larg, parg);
}
