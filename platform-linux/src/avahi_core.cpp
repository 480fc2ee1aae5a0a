// The mDNS daemon as an embedded responder (libavahi-core) that publishes
// nothing of its own (no host name, address, HINFO, workstation or domain
// records): it browses, resolves and announces what it is asked to.
//
// libavahi-core is loaded privately (dlopen with RTLD_LOCAL and
// RTLD_DEEPBIND) and called through a table of its functions: it exports a
// function of the same name as one of libavahi-client's
// (avahi_entry_group_free), and with both libraries in the process's global
// scope one library's internal calls would land in the other's.
#include <avahi-common/error.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <dlfcn.h>

#include <list>
#include <mutex>

#include "avahi_backends.h"
#include "avahi_common.h"
#include "corvane_core/logging.h"
#include "corvane_platform_linux/mdns.h"

namespace corvane_platform_linux::mdns::avahi {

namespace {

namespace logging = corvane_core::logging;

// One pointer for each library function used here, null until load_core_lib() fills it. A new
// function needs an entry here and a resolve() line there.
struct CoreLib {
// decltype takes the exact signature from the Avahi headers, so calls through the table are
// type-checked like direct ones.
#define CORVANE_AVAHI_CORE_FN(name) decltype(&::name) name = nullptr;
  CORVANE_AVAHI_CORE_FN(avahi_set_log_function)
  CORVANE_AVAHI_CORE_FN(avahi_server_config_init)
  CORVANE_AVAHI_CORE_FN(avahi_server_config_free)
  CORVANE_AVAHI_CORE_FN(avahi_server_new)
  CORVANE_AVAHI_CORE_FN(avahi_server_free)
  CORVANE_AVAHI_CORE_FN(avahi_server_errno)
  CORVANE_AVAHI_CORE_FN(avahi_s_service_browser_new)
  CORVANE_AVAHI_CORE_FN(avahi_s_service_browser_free)
  CORVANE_AVAHI_CORE_FN(avahi_s_service_resolver_new)
  CORVANE_AVAHI_CORE_FN(avahi_s_service_resolver_free)
  CORVANE_AVAHI_CORE_FN(avahi_s_entry_group_new)
  CORVANE_AVAHI_CORE_FN(avahi_s_entry_group_free)
  CORVANE_AVAHI_CORE_FN(avahi_s_entry_group_commit)
  CORVANE_AVAHI_CORE_FN(avahi_s_entry_group_reset)
  CORVANE_AVAHI_CORE_FN(avahi_server_add_address)
  CORVANE_AVAHI_CORE_FN(avahi_server_add_service_strlst)
#undef CORVANE_AVAHI_CORE_FN
};

// Written inside the call_once below and just read afterwards, so daemons share it without a lock.
CoreLib g_core_lib;

// Loads the library once; why it could not be loaded, or nothing.
std::optional<std::string> load_core_lib() {
  // Concurrent callers wait for the first to finish, and later ones get the stored result: a
  // failed load is not tried again in this process.
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    // RTLD_NOW makes an unresolved function symbol show up here as a load failure, not at some
    // later call.
    void* handle = ::dlopen(CORVANE_AVAHI_CORE_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      failure = std::string(CORVANE_AVAHI_CORE_SONAME) + ": " + (why != nullptr ? why : "cannot be loaded");
      return;
    }
    // The handle stays open for the process.
    auto resolve = [&](const char* name, auto& slot) {
      // The cast accepts any pair, so the string and the slot must name the same function.
      // decltype(slot) is a reference type, which has to be stripped before casting.
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(::dlsym(handle, name));
      // Keeps the first missing name. One missing function is enough to refuse the whole backend,
      // so callers need not test single pointers.
      if (slot == nullptr && !failure) failure = std::string(CORVANE_AVAHI_CORE_SONAME) + " lacks " + name;
    };
    resolve("avahi_set_log_function", g_core_lib.avahi_set_log_function);
    resolve("avahi_server_config_init", g_core_lib.avahi_server_config_init);
    resolve("avahi_server_config_free", g_core_lib.avahi_server_config_free);
    resolve("avahi_server_new", g_core_lib.avahi_server_new);
    resolve("avahi_server_free", g_core_lib.avahi_server_free);
    resolve("avahi_server_errno", g_core_lib.avahi_server_errno);
    resolve("avahi_s_service_browser_new", g_core_lib.avahi_s_service_browser_new);
    resolve("avahi_s_service_browser_free", g_core_lib.avahi_s_service_browser_free);
    resolve("avahi_s_service_resolver_new", g_core_lib.avahi_s_service_resolver_new);
    resolve("avahi_s_service_resolver_free", g_core_lib.avahi_s_service_resolver_free);
    resolve("avahi_s_entry_group_new", g_core_lib.avahi_s_entry_group_new);
    resolve("avahi_s_entry_group_free", g_core_lib.avahi_s_entry_group_free);
    resolve("avahi_s_entry_group_commit", g_core_lib.avahi_s_entry_group_commit);
    resolve("avahi_s_entry_group_reset", g_core_lib.avahi_s_entry_group_reset);
    resolve("avahi_server_add_address", g_core_lib.avahi_server_add_address);
    resolve("avahi_server_add_service_strlst", g_core_lib.avahi_server_add_service_strlst);
  });
  return failure;
}

// Usable once load_core_lib() has returned nothing; make_core_daemon() checks that before it
// creates a daemon.
const CoreLib& api() { return g_core_lib; }

// Avahi's own lines, under this module's target.
void route_avahi_log(AvahiLogLevel level, const char* text) {
  // Avahi's notices and infos are each logged one step lower, as Info and Debug; its debug lines
  // and unknown levels become Trace.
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

// What one browse owns: its browser, and through the book its resolvers. Avahi keeps its address
// as userdata, so it must stay in place.
struct CoreBrowse {
  CoreBrowse(CoreDaemon* d, ServiceType t, corvane_core::channel::Sender<pm::BrowseEvent> events,
             std::string service_type)
      : daemon(d), type(std::move(t)), book(std::move(events), std::move(service_type), &free_resolver) {}
  // The resolvers are released before the browser. Left to the book's own destructor they would go
  // after it, since members are destroyed after this body; that destructor then finds the book
  // empty. It runs with the loop stopped or its lock held.
  ~CoreBrowse() {
    book.end();
    if (browser != nullptr) api().avahi_s_service_browser_free(browser);
  }
  // Gives the book a plain function pointer while the table is read at the time of the call.
  static void free_resolver(AvahiSServiceResolver* r) { api().avahi_s_service_resolver_free(r); }

  CoreDaemon* daemon;
  ServiceType type;
  AvahiSServiceBrowser* browser = nullptr;
  Book<AvahiSServiceResolver> book;
};

// One entry group on the embedded server: the service and its host's
// address record.
class CorePublication final : public pm::Publication {
 public:
  // Neither the loop nor the server is owned here: both must still exist when the publication is
  // destroyed.
  CorePublication(ThreadedPoll& poll, AvahiServer* server, Announcement announcement)
      : poll_(poll), server_(server), announcement_(std::move(announcement)) {}
  ~CorePublication() override {
    // Keeps the loop thread out of on_group() and the server while the group and its records are
    // removed.
    poll_.lock();
    if (group_ != nullptr) api().avahi_s_entry_group_free(group_);
    poll_.unlock();
  }
  std::string fullname() const override { return announcement_.fullname(); }

  // Makes the group and commits it; the loop lock is held. An error text.
  std::string start() {
    // Made empty, with this object as userdata. The publication is heap-allocated by publish(), so
    // moving its unique_ptr to the caller leaves that address valid.
    group_ = api().avahi_s_entry_group_new(server_, &CorePublication::on_group, this);
    if (group_ == nullptr) return std::string("avahi_s_entry_group_new: ") + avahi_strerror(api().avahi_server_errno(server_));
    return add_and_commit();
  }

 private:
  // Adds the records to the group through the server, then commits. It reads the names afresh, so
  // after rename() the same steps announce the new ones. It expects an empty group: a new one or
  // one just reset.
  std::string add_and_commit() {
    const std::string host = announcement_.host();
    const std::string instance = announcement_.instance();
    AvahiAddress address = *announcement_.address();
    // Offered on all interfaces, over IPv4. The record belongs to the group, so a reset or free of
    // the group removes it along with the service.
    int rc = api().avahi_server_add_address(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, ADDRESS_FLAGS,
                                      host.c_str(), &address);
    if (rc < 0) return std::string("avahi_server_add_address: ") + avahi_strerror(rc);
    rc = api().avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, SERVICE_FLAGS,
                                         instance.c_str(), announcement_.type().type.c_str(),
                                         announcement_.type().domain.c_str(), host.c_str(), announcement_.port(),
                                         announcement_.txt());
    if (rc < 0) return std::string("avahi_server_add_service: ") + avahi_strerror(rc);
    // Starts the probing for the names. Success means the probe has begun; a name already taken on
    // the network is reported later through on_group().
    rc = api().avahi_s_entry_group_commit(group_);
    if (rc < 0) return std::string("avahi_s_entry_group_commit: ") + avahi_strerror(rc);
    return {};
  }

  static void on_group(AvahiServer* server, AvahiSEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<CorePublication*>(userdata);
    if (state == AVAHI_ENTRY_GROUP_COLLISION && group == self->group_) {
      // The order matters: new names first, then the old records out, then the records built from
      // the new names. Another clash comes back here, so "name" can go on to "name #2" and then
      // "name #3".
      self->announcement_.rename();
      api().avahi_s_entry_group_reset(group);
      if (auto failed = self->add_and_commit(); !failed.empty()) {
        logging::warn(LOG_TARGET, "mDNS announcement could not be renamed", {{"error", failed}});
      }
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      // Just logged: the publication object stays with its owner and fullname() keeps answering.
      logging::warn(LOG_TARGET, "mDNS announcement failed", {{"error", avahi_strerror(api().avahi_server_errno(server))}});
    }
  }

  ThreadedPoll& poll_;
  AvahiServer* server_;
  Announcement announcement_;
  AvahiSEntryGroup* group_ = nullptr;
};

class CoreDaemon final : public pm::MdnsDaemon {
 public:
  // The thread is joined first so that no callback is running. The browses go next, because their
  // browsers and resolvers are released through the server, which is freed last.
  ~CoreDaemon() override {
    poll_.stop();
    browses_.clear();
    if (server_ != nullptr) api().avahi_server_free(server_);
  }

  // Sets up logging, then the server, then the loop thread. An early return leaves the rest to the
  // destructor, which skips a null server and a loop that is not running.
  std::expected<void, backend::Refusal> start() {
    if (!poll_.valid()) return std::unexpected(backend::Refusal{backend::RefusalKind::Failed, "avahi_threaded_poll_new failed"});
    // The log function is global to the library, not tied to a server. Setting it first also
    // catches the lines written while the server is created.
    api().avahi_set_log_function(&route_avahi_log);
    AvahiServerConfig config;
    // Fills in the defaults, so the fields below are changed after it and the rest keep Avahi's
    // values.
    api().avahi_server_config_init(&config);
    config.publish_hinfo = 0;
    config.publish_addresses = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.publish_a_on_ipv6 = 0;
    config.publish_aaaa_on_ipv4 = 0;
    // Keeps lookups on multicast, without asking unicast DNS servers.
    config.enable_wide_area = 0;
    config.disallow_other_stacks = 0;  // another responder on this machine keeps working
    int error = 0;
    // The server attaches its watches and timeouts to the loop before the thread runs, so no lock
    // is needed yet.
    server_ = api().avahi_server_new(poll_.api(), &config, &CoreDaemon::on_state, this, &error);
    // The server works from its own copy, so the configuration is released here whether or not the
    // server was made.
    api().avahi_server_config_free(&config);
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
    // The entry is built in place and `b` stays valid as the list grows; its address is the
    // browser's userdata.
    auto& b = browses_.emplace_back(this, *type, std::move(tx), std::string(service_type));
    b.browser = api().avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.type.c_str(),
                                            b.type.domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                            &CoreDaemon::on_browse, &b);
    std::string failure;
    if (b.browser == nullptr) {
      failure = std::string("avahi_s_service_browser_new: ") + avahi_strerror(api().avahi_server_errno(server_));
      // Destroys the new entry under the lock. Its browser is null and is skipped, and its sender
      // goes with it.
      browses_.pop_back();
    }
    poll_.unlock();
    if (!failure.empty()) return std::unexpected(failure);
    return std::move(rx);
  }

  std::expected<std::unique_ptr<pm::Publication>, std::string> publish(const pm::ServiceRecord& record) override {
    // A record that is refused here never reaches the server, and the error text goes straight to
    // the caller.
    auto announcement = Announcement::of(record);
    if (!announcement) return std::unexpected(announcement.error());
    auto publication = std::make_unique<CorePublication>(poll_, server_, std::move(*announcement));
    poll_.lock();
    const std::string failure = publication->start();
    // Must come before the failure return: destroying the publication there locks the loop again
    // to free its group.
    poll_.unlock();
    if (!failure.empty()) return std::unexpected(failure);
    return std::unique_ptr<pm::Publication>(std::move(publication));
  }

 private:
  // Can be called while avahi_server_new() is still running and server_ is unset, so the error is
  // read from the `server` argument.
  static void on_state(AvahiServer* server, AvahiServerState state, void* userdata) {
    auto* self = static_cast<CoreDaemon*>(userdata);
    // The other states need no action: the server announces no host name of its own that would
    // have to be registered or renamed.
    if (state != AVAHI_SERVER_FAILURE) return;
    logging::warn(LOG_TARGET, "embedded mDNS responder failed; browses end",
                  {{"error", avahi_strerror(api().avahi_server_errno(server))}});
    // Releases the resolvers and closes each stream, so receivers learn that no more events will
    // come. The browsers stay until the daemon is destroyed.
    for (auto& b : self->browses_) b.book.end();
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto* b = static_cast<CoreBrowse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const std::string fullname = join_name(name, type, domain);
        // The same name on another interface or protocol is not known yet and gets its own
        // resolver; an exact repeat is dropped.
        if (b->book.knows(fullname, iface, proto)) return;
        AvahiSServiceResolver* r =
            api().avahi_s_service_resolver_new(b->daemon->server_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                         static_cast<AvahiLookupFlags>(0), &CoreDaemon::on_resolve, b);
        // The book takes over the resolver, null or not. It frees it when the link disappears,
        // when resolving fails or when the browse ends.
        b->book.seen(fullname, iface, proto, r);
        return;
      }
      case AVAHI_BROWSER_REMOVE:
        // The name is joined the same way as on arrival, so it matches the book's key. Removed is
        // sent when the last link is gone: with two links, the first removal is silent.
        b->book.gone(join_name(name, type, domain), iface, proto);
        return;
      case AVAHI_BROWSER_FAILURE:
        logging::warn(LOG_TARGET, "mDNS browse failed",
                      {{"error", avahi_strerror(api().avahi_server_errno(b->daemon->server_))}});
        return;
      // The remaining events say that the cache is used up or that nothing more is expected for
      // now; neither changes the set of instances.
      default:
        return;
    }
  }

  static void on_resolve(AvahiSServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* userdata) {
    auto* b = static_cast<CoreBrowse*>(userdata);
    // On a failed lookup the book frees `r` inside this call, so it must not be used afterwards.
    // The instance stays listed as found, without resolved data.
    b->book.answer(r, iface, proto, event, name, type, domain, address, port, txt);
  }

  ThreadedPoll poll_;
  AvahiServer* server_ = nullptr;
  // Grows with each successful browse() and is emptied by the destructor. From browse() it is
  // changed under the loop lock, since on_state() walks it on the loop thread.
  std::list<CoreBrowse> browses_;
};

}  // namespace

Made make_core_daemon() {
  // Comes before the daemon is made, because the daemon calls through the table even in its
  // destructor. A library that cannot be loaded counts as Unavailable; errors after that point are
  // reported as Failed.
  if (auto failure = load_core_lib()) return std::unexpected(backend::Refusal{backend::RefusalKind::Unavailable, *failure});
  auto daemon = std::make_unique<CoreDaemon>();
  // Returning here destroys the half-started daemon, so the caller gets either a running one or
  // the reason.
  if (auto started = daemon->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<pm::MdnsDaemon>(std::move(daemon));
}

}  // namespace corvane_platform_linux::mdns::avahi
