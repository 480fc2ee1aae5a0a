// The mDNS daemon as an embedded responder (libavahi-core) that publishes
// nothing of its own: no host name, address, HINFO, workstation or domain
// records; it only browses and resolves.
#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>

#include <list>

#include "avahi_backends.h"
#include "avahi_common.h"
#include "corvane_core/logging.h"
#include "corvane_platform_linux/mdns.h"

namespace corvane_platform_linux::mdns::avahi {

namespace {

namespace logging = corvane_core::logging;

// Avahi's own lines, under this module's target.
void route_avahi_log(AvahiLogLevel level, const char* text) {
  logging::Level ours = logging::Level::Trace;
  switch (level) {
    case AVAHI_LOG_ERROR: ours = logging::Level::Error; break;
    case AVAHI_LOG_WARN: ours = logging::Level::Warn; break;
    case AVAHI_LOG_NOTICE: ours = logging::Level::Info; break;
    case AVAHI_LOG_INFO: ours = logging::Level::Debug; break;
    default: ours = logging::Level::Trace; break;
  }
  logging::log(ours, LOG_TARGET, "avahi", {{"line", text != nullptr ? text : ""}});
}

class CoreDaemon;

struct CoreBrowse {
  CoreBrowse(CoreDaemon* d, ServiceType t, corvane_core::channel::Sender<pm::BrowseEvent> events,
             std::string service_type)
      : daemon(d), type(std::move(t)), book(std::move(events), std::move(service_type), &free_resolver) {}
  ~CoreBrowse() {
    book.end();
    if (browser != nullptr) avahi_s_service_browser_free(browser);
  }
  static void free_resolver(AvahiSServiceResolver* r) { avahi_s_service_resolver_free(r); }

  CoreDaemon* daemon;
  ServiceType type;
  AvahiSServiceBrowser* browser = nullptr;
  Book<AvahiSServiceResolver> book;
};

class CoreDaemon final : public pm::MdnsDaemon {
 public:
  ~CoreDaemon() override {
    poll_.stop();
    browses_.clear();
    if (server_ != nullptr) avahi_server_free(server_);
  }

  std::expected<void, backend::Refusal> start() {
    if (!poll_.valid()) return std::unexpected(backend::Refusal{backend::RefusalKind::Failed, "avahi_threaded_poll_new failed"});
    avahi_set_log_function(&route_avahi_log);
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;  // another responder on this machine keeps working
    int error = 0;
    server_ = avahi_server_new(poll_.api(), &config, &CoreDaemon::on_state, this, &error);
    avahi_server_config_free(&config);
    if (server_ == nullptr) {
      return std::unexpected(backend::Refusal{backend::RefusalKind::Failed, std::string("avahi_server_new: ") + avahi_strerror(error)});
    }
    if (!poll_.start()) return std::unexpected(backend::Refusal{backend::RefusalKind::Failed, "avahi_threaded_poll_start failed"});
    return {};
  }

  std::string_view backend() const override { return "avahi-core"; }

  std::expected<pm::BrowseEvents, std::string> browse(std::string_view service_type) override {
    auto type = split_service_type(service_type);
    if (!type) return std::unexpected("not a service type: " + std::string(service_type));
    auto [tx, rx] = corvane_core::channel::unbounded<pm::BrowseEvent>();
    poll_.lock();
    auto& b = browses_.emplace_back(this, *type, std::move(tx), std::string(service_type));
    b.browser = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.type.c_str(),
                                            b.type.domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                            &CoreDaemon::on_browse, &b);
    std::string failure;
    if (b.browser == nullptr) {
      failure = std::string("avahi_s_service_browser_new: ") + avahi_strerror(avahi_server_errno(server_));
      browses_.pop_back();
    }
    poll_.unlock();
    if (!failure.empty()) return std::unexpected(failure);
    return std::move(rx);
  }

 private:
  static void on_state(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto* self = static_cast<CoreDaemon*>(userdata);
    if (state != AVAHI_SERVER_FAILURE) return;
    logging::warn(LOG_TARGET, "embedded mDNS responder failed; browses end",
                  {{"error", avahi_strerror(avahi_server_errno(server))}});
    for (auto& b : self->browses_) b.book.end();
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto* b = static_cast<CoreBrowse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const std::string fullname = join_name(name, type, domain);
        if (b->book.knows(fullname, iface, proto)) return;
        AvahiSServiceResolver* r =
            avahi_s_service_resolver_new(b->daemon->server_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                         static_cast<AvahiLookupFlags>(0), &CoreDaemon::on_resolve, b);
        b->book.seen(fullname, iface, proto, r);
        return;
      }
      case AVAHI_BROWSER_REMOVE:
        b->book.gone(join_name(name, type, domain), iface, proto);
        return;
      case AVAHI_BROWSER_FAILURE:
        logging::warn(LOG_TARGET, "mDNS browse failed",
                      {{"error", avahi_strerror(avahi_server_errno(b->daemon->server_))}});
        return;
      default:
        return;
    }
  }

  static void on_resolve(AvahiSServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* userdata) {
    auto* b = static_cast<CoreBrowse*>(userdata);
    const std::string fullname = join_name(name, type, domain);
    if (event != AVAHI_RESOLVER_FOUND) {
      b->book.resolver_failed(fullname, iface, proto, r);
      return;
    }
    pm::ServiceResolved e;
    e.fullname = fullname;
    e.port = port;
    if (auto a = address_of(address)) e.addresses.push_back(*a);
    e.txt = txt_of(txt);
    b->book.resolved(std::move(e));
  }

  ThreadedPoll poll_;
  AvahiServer* server_ = nullptr;
  std::list<CoreBrowse> browses_;
};

}  // namespace

Made make_core_daemon() {
  auto daemon = std::make_unique<CoreDaemon>();
  if (auto started = daemon->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<pm::MdnsDaemon>(std::move(daemon));
}

}  // namespace corvane_platform_linux::mdns::avahi
