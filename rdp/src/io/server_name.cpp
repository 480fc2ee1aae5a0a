#include "corvane_rdp/io/server_name.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <openssl/ssl.h>

namespace corvane_rdp::session::server_name {

struct Current {
  static thread_local const Guard* guard;
  static const std::optional<std::string>& name(const Guard& g) { return g.name_; }
};
thread_local const Guard* Current::guard = nullptr;

std::optional<std::string> for_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return std::nullopt;
  const std::string text(host);
  unsigned char address[16];
  if (::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1) {
    return std::nullopt;
  }
  return text;
}

Guard::Guard(std::string_view host) : name_(for_host(host)), previous_(Current::guard) { Current::guard = this; }
Guard::~Guard() { Current::guard = previous_; }

}  // namespace corvane_rdp::session::server_name

// Replaces OpenSSL's SSL_ctrl for the whole program (see server_name.h).
extern "C" long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  using Ctrl = long (*)(SSL*, int, long, void*);
  static const auto openssl_ctrl = reinterpret_cast<Ctrl>(::dlsym(RTLD_NEXT, "SSL_ctrl"));
  namespace sn = corvane_rdp::session::server_name;
  if (cmd == SSL_CTRL_SET_TLSEXT_HOSTNAME && larg == TLSEXT_NAMETYPE_host_name && sn::Current::guard != nullptr) {
    const auto& name = sn::Current::name(*sn::Current::guard);
    parg = name ? const_cast<char*>(name->c_str()) : nullptr;
  }
  return openssl_ctrl(ssl, cmd, larg, parg);
}
