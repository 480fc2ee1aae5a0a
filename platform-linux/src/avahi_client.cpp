// The mDNS daemon as a client of the system's avahi-daemon (D-Bus).
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>

#include <list>

#include "avahi_backends.h"
#include "avahi_common.h"
#include "corvane_core/logging.h"
#include "corvane_platform_linux/mdns.h"

namespace corvane_platform_linux::mdns::avahi {

namespace {

namespace logging = corvane_core::logging;

class ClientDaemon;

// The userdata of one browser and its resolvers: the callbacks come back to it by address, so it
// must not move while they exist.
struct ClientBrowse {
  ClientBrowse(ClientDaemon* d, ServiceType t, corvane_core::channel::Sender<pm::BrowseEvent> events,
               std::string service_type)
      : daemon(d), type(std::move(t)), book(std::move(events), std::move(service_type), &free_resolver) {}
  static void free_resolver(AvahiServiceResolver* r) { avahi_service_resolver_free(r); }

  ClientDaemon* daemon;
  ServiceType type;
  // Not freed by this struct: avahi_client_free() releases the browsers still attached to the
  // client.
  AvahiServiceBrowser* browser = nullptr;
  Book<AvahiServiceResolver> book;
};

// One entry group of the system daemon: the service and its host's address
// record.
class ClientPublication final : public pm::Publication {
 public:
  // The loop and the client are borrowed from the daemon, so a publication has to be destroyed
  // before the daemon that made it.
  ClientPublication(ThreadedPoll& poll, AvahiClient* client, Announcement announcement)
      : poll_(poll), client_(client), announcement_(std::move(announcement)) {}
  ~ClientPublication() override {
    // Freeing the group withdraws its records. The lock keeps on_group() from running on this
    // object meanwhile, so the destructor must not be entered with the lock already held.
    poll_.lock();
    if (group_ != nullptr) avahi_entry_group_free(group_);
    poll_.unlock();
  }
  std::string fullname() const override { return announcement_.fullname(); }

  // Makes the group and commits it; the loop lock is held. An error text.
  std::string start() {
    group_ = avahi_entry_group_new(client_, &ClientPublication::on_group, this);
    if (group_ == nullptr) return std::string("avahi_entry_group_new: ") + avahi_strerror(avahi_client_errno(client_));
    return add_and_commit();
  }

 private:
  // Fills the empty group from the names now in force, for start() and again after a rename.
  // Nothing is announced before the commit. On an error the group stays as it is until the
  // publication is destroyed.
  std::string add_and_commit() {
    const std::string host = announcement_.host();
    const std::string instance = announcement_.instance();
    AvahiAddress address = *announcement_.address();
    int rc = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, ADDRESS_FLAGS, host.c_str(),
                                           &address);
    if (rc < 0) return std::string("avahi_entry_group_add_address: ") + avahi_strerror(rc);
    // The host is named explicitly so that the service points at the address record added above,
    // not at the machine's own host name.
    rc = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, SERVICE_FLAGS,
                                              instance.c_str(), announcement_.type().type.c_str(),
                                              announcement_.type().domain.c_str(), host.c_str(),
                                              announcement_.port(), announcement_.txt());
    if (rc < 0) return std::string("avahi_entry_group_add_service: ") + avahi_strerror(rc);
    rc = avahi_entry_group_commit(group_);
    if (rc < 0) return std::string("avahi_entry_group_commit: ") + avahi_strerror(rc);
    return {};
  }

  // Called first from inside avahi_entry_group_new (group_ not set yet).
  static void on_group(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<ClientPublication*>(userdata);
    // While avahi_entry_group_new() is still running, group_ is null and the comparison fails, so
    // no records are added to a group that start() has not stored yet.
    if (state == AVAHI_ENTRY_GROUP_COLLISION && group == self->group_) {
      self->announcement_.rename();
      // Empties the group but keeps it and its callback. The old records would otherwise stay
      // beside the renamed ones. If the new name is taken too, this branch runs again with the
      // next alternative.
      avahi_entry_group_reset(group);
      if (auto failed = self->add_and_commit(); !failed.empty()) {
        logging::warn(LOG_TARGET, "mDNS announcement could not be renamed", {{"error", failed}});
      }
    } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
      logging::warn(LOG_TARGET, "mDNS announcement failed",
                    {{"error", avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))}});
    }
  }

  ThreadedPoll& poll_;
  AvahiClient* client_;
  Announcement announcement_;
  AvahiEntryGroup* group_ = nullptr;
};

class ClientDaemon final : public pm::MdnsDaemon {
 public:
  ClientDaemon() = default;
  ~ClientDaemon() override {
    // With the loop thread joined, no callback can touch the browses or the client while they are
    // taken down, and no lock is needed.
    poll_.stop();
    browses_.clear();  // the resolvers go before the client that owns them
    if (client_ != nullptr) avahi_client_free(client_);
  }

  // The client is made before the loop thread starts, so this runs without the lock. After a
  // failure the object is fit just for destruction, which copes with a null client and a loop that
  // never ran.
  std::expected<void, backend::Refusal> start() {
    if (!poll_.valid()) return std::unexpected(backend::Refusal{backend::RefusalKind::Failed, "avahi_threaded_poll_new failed"});
    int error = 0;
    client_ = avahi_client_new(poll_.api(), static_cast<AvahiClientFlags>(0), &ClientDaemon::on_state, this, &error);
    if (client_ == nullptr) {
      // A missing avahi-daemon is told apart from other errors, so the caller can treat it as a
      // backend that is not there instead of one that broke.
      const auto kind = error == AVAHI_ERR_NO_DAEMON ? backend::RefusalKind::Unavailable : backend::RefusalKind::Failed;
      return std::unexpected(backend::Refusal{kind, std::string("avahi_client_new: ") + avahi_strerror(error)});
    }
    if (!poll_.start()) return std::unexpected(backend::Refusal{backend::RefusalKind::Failed, "avahi_threaded_poll_start failed"});
    return {};
  }

  std::string_view backend() const override { return "avahi-client"; }

  std::expected<pm::BrowseEvents, std::string> browse(std::string_view service_type) override {
    auto type = split_service_type(service_type);
    if (!type) return std::unexpected("not a service type: " + std::string(service_type));
    auto [tx, rx] = corvane_core::channel::unbounded<pm::BrowseEvent>();
    // Held until the browser pointer is checked: on_browse() cannot run on a half-made entry, and
    // pop_back() is sure to remove the entry added here.
    poll_.lock();
    auto& b = browses_.emplace_back(this, *type, std::move(tx), std::string(service_type));
    // Both protocols are browsed on every interface, so one instance can be sighted several times:
    // two interfaces with IPv4 and IPv6 give up to four sightings, which the book merges into one
    // Found event.
    b.browser = avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, b.type.type.c_str(),
                                          b.type.domain.c_str(), static_cast<AvahiLookupFlags>(0),
                                          &ClientDaemon::on_browse, &b);
    std::string failure;
    if (b.browser == nullptr) {
      failure = std::string("avahi_service_browser_new: ") + avahi_strerror(avahi_client_errno(client_));
      browses_.pop_back();
    }
    poll_.unlock();
    if (!failure.empty()) return std::unexpected(failure);
    // A structured binding is not moved implicitly on return, hence the explicit move.
    return std::move(rx);
  }

  std::expected<std::unique_ptr<pm::Publication>, std::string> publish(const pm::ServiceRecord& record) override {
    auto announcement = Announcement::of(record);
    if (!announcement) return std::unexpected(announcement.error());
    auto publication = std::make_unique<ClientPublication>(poll_, client_, std::move(*announcement));
    poll_.lock();
    const std::string failure = publication->start();
    // Released before the failure return below: that return destroys the publication, whose
    // destructor takes the same lock.
    poll_.unlock();
    if (!failure.empty()) return std::unexpected(failure);
    return std::unique_ptr<pm::Publication>(std::move(publication));
  }

 private:
  // Avahi calls this from inside avahi_client_new() as well, before client_ is assigned, so the
  // error is read from the `client` argument.
  static void on_state(AvahiClient* client, AvahiClientState state, void* userdata) {
    auto* self = static_cast<ClientDaemon*>(userdata);
    if (state != AVAHI_CLIENT_FAILURE) return;
    logging::warn(LOG_TARGET, "avahi-daemon connection lost; browses end",
                  {{"error", avahi_strerror(avahi_client_errno(client))}});
    // On the loop thread: the streams end, the objects stay until the
    // daemon object goes.
    for (auto& b : self->browses_) b.book.end();
  }

  static void on_browse(AvahiServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags,
                        void* userdata) {
    auto* b = static_cast<ClientBrowse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        const std::string fullname = join_name(name, type, domain);
        // A repeated report of the same link would otherwise create a second resolver for it.
        if (b->book.knows(fullname, iface, proto)) return;
        // Asks for an IPv4 address whichever protocol the sighting came over. A null result is
        // still recorded, so that Found, and later Removed, are reported for an instance that
        // cannot be resolved.
        AvahiServiceResolver* r =
            avahi_service_resolver_new(b->daemon->client_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                       static_cast<AvahiLookupFlags>(0), &ClientDaemon::on_resolve, b);
        b->book.seen(fullname, iface, proto, r);
        return;
      }
      case AVAHI_BROWSER_REMOVE:
        b->book.gone(join_name(name, type, domain), iface, proto);
        return;
      // Logged and nothing more: the event stream stays open and the sightings are kept.
      case AVAHI_BROWSER_FAILURE:
        logging::warn(LOG_TARGET, "mDNS browse failed",
                      {{"error", avahi_strerror(avahi_client_errno(b->daemon->client_))}});
        return;
      default:
        return;
    }
  }

  // A resolver stays active after its first answer, so changed data arrives as further Resolved
  // events. The address and TXT list belong to Avahi and are valid during the call; the book
  // copies what it reports.
  static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                         const char* name, const char* type, const char* domain, const char*,
                         const AvahiAddress* address, uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                         void* userdata) {
    auto* b = static_cast<ClientBrowse*>(userdata);
    b->book.answer(r, iface, proto, event, name, type, domain, address, port, txt);
  }

  ThreadedPoll poll_;
  AvahiClient* client_ = nullptr;
  // A list, because Avahi holds the address of each entry and adding another must not move it.
  std::list<ClientBrowse> browses_;
};

}  // namespace

Made make_client_daemon() {
  auto daemon = std::make_unique<ClientDaemon>();
  if (auto started = daemon->start(); !started) return std::unexpected(started.error());
  return std::unique_ptr<pm::MdnsDaemon>(std::move(daemon));
}

}  // namespace corvane_platform_linux::mdns::avahi
