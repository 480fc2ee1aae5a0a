/*
 * Builds the list of mDNS backends, avahi-client before avahi-core, and hands out one daemon for
 * the process to share. A weak pointer remembers the daemon, so it ends when its last user lets go
 * and the next caller makes a new one.
 */
#include "corvane_platform_linux/mdns.h"

#include <mutex>

#if HAVE_AVAHI_CLIENT || HAVE_AVAHI_CORE
#include "avahi_backends.h"
#endif

namespace corvane_platform_linux::mdns {

MdnsCapability mdns_backends() {
  MdnsCapability c{"mDNS", MDNS_BACKEND_ENV, {}};
#if HAVE_AVAHI_CLIENT
  c.candidates.push_back({"avahi-client", [] { return avahi::make_client_daemon(); }});
#else
  c.candidates.push_back(backend::not_built<MdnsDaemon>("avahi-client", "libavahi-client"));
#endif
#if HAVE_AVAHI_CORE
  c.candidates.push_back({"avahi-core", [] { return avahi::make_core_daemon(); }});
#else
  c.candidates.push_back(backend::not_built<MdnsDaemon>("avahi-core", "libavahi-core"));
#endif
  return c;
}

namespace {
std::mutex g_daemon_mu;
std::weak_ptr<MdnsDaemon> g_daemon;
}  // namespace

std::expected<std::shared_ptr<MdnsDaemon>, std::string> shared_daemon(const backend::Environment& env) {
  // Held while the backend is made, so two first callers cannot each start a daemon.
  std::lock_guard lock(g_daemon_mu);
  if (auto running = g_daemon.lock()) return running;
  std::shared_ptr<MdnsDaemon> made = backend::make(mdns_backends(), env);
  if (!made) return std::unexpected(std::string("no mDNS backend came up (see the mDNS backend log lines)"));
  g_daemon = made;
  return made;
}

}  // namespace corvane_platform_linux::mdns
