// What the two Avahi backends (avahi_client.cpp, avahi_core.cpp) share: the
// threaded event loop, the conversions from Avahi's types and the book a
// browse keeps of the instances it has seen. Private to the platform layer.
#pragma once

#include <avahi-common/address.h>
#include <avahi-common/defs.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/ip_address.h"
#include "corvane_core/platform/mdns.h"

namespace corvane_platform_linux::mdns::avahi {

namespace pm = corvane_core::platform::mdns;

// "_corvane._tcp.local." as Avahi takes it: the type ("_corvane._tcp") and
// the domain ("local"). Nothing for a text without both.
struct ServiceType {
  std::string type;
  std::string domain;
};
std::optional<ServiceType> split_service_type(std::string_view text);

// avahi_service_name_join of the three parts (the raw name when it fails).
std::string join_name(const char* name, const char* type, const char* domain);
std::vector<std::pair<std::string, std::optional<std::string>>> txt_of(AvahiStringList* list);
std::optional<corvane_core::ip::Address> address_of(const AvahiAddress* address);

// What one publication announces, as Avahi takes it: the instance and host
// names in force (renamed after a conflict), the type, the address, the
// port and the TXT list. Names are read under its own lock (fullname()
// from any thread); everything else only under the daemon's loop lock.
class Announcement {
 public:
  static std::expected<Announcement, std::string> of(const pm::ServiceRecord& record);
  ~Announcement();
  Announcement(Announcement&& other) noexcept;
  Announcement(const Announcement&) = delete;
  Announcement& operator=(const Announcement&) = delete;
  Announcement& operator=(Announcement&&) = delete;

  std::string fullname() const;
  // After a conflict: the instance becomes avahi_alternative_service_name
  // of itself ("name #2"), the host label avahi_alternative_host_name
  // ("name-2"); logged.
  void rename();

  std::string instance() const;
  std::string host() const;  // without the final dot
  const ServiceType& type() const { return type_; }
  const AvahiAddress* address() const { return &address_; }
  std::uint16_t port() const { return port_; }
  AvahiStringList* txt() const { return txt_; }

 private:
  Announcement() = default;
  mutable std::mutex mu_;
  std::string instance_;
  std::string host_label_;   // the host name's first label
  std::string host_domain_;  // the rest ("local")
  ServiceType type_;
  AvahiAddress address_{};
  std::uint16_t port_ = 0;
  AvahiStringList* txt_ = nullptr;
};

// The flags both backends publish with: no reverse (PTR) record for the
// address (the address may be the machine's own, which has one), no
// Avahi cookie in the TXT record.
inline constexpr AvahiPublishFlags ADDRESS_FLAGS = AVAHI_PUBLISH_NO_REVERSE;
inline constexpr AvahiPublishFlags SERVICE_FLAGS = AVAHI_PUBLISH_NO_COOKIE;

// Avahi's threaded event loop, its thread named AVAHI_THREAD_NAME.
class ThreadedPoll {
 public:
  ThreadedPoll();
  ~ThreadedPoll();
  ThreadedPoll(const ThreadedPoll&) = delete;
  ThreadedPoll& operator=(const ThreadedPoll&) = delete;

  bool valid() const noexcept { return poll_ != nullptr; }
  const AvahiPoll* api() const;
  // Starts the loop thread; false when it could not.
  bool start();
  // Stops and joins it (never from the loop thread).
  void stop();
  void lock();
  void unlock();

 private:
  AvahiThreadedPoll* poll_ = nullptr;
  bool running_ = false;
};

// One browse's record of what it has seen, touched on the loop thread
// only. `R` is the backend's resolver type; `free_resolver` releases one.
template <class R>
class Book {
 public:
  using FreeResolver = void (*)(R*);
  Book(corvane_core::channel::Sender<pm::BrowseEvent> events, std::string service_type, FreeResolver free_resolver)
      : events_(std::move(events)), service_type_(std::move(service_type)), free_(free_resolver) {}
  ~Book() { end(); }
  Book(const Book&) = delete;
  Book& operator=(const Book&) = delete;

  // A new (interface, protocol) sighting of `fullname`, with its resolver
  // (null when none could be made). The first sighting reports Found.
  void seen(const std::string& fullname, int iface, int proto, R* resolver) {
    auto& links = names_[fullname];
    const bool first = links.empty();
    auto& slot = links[{iface, proto}];
    if (slot != nullptr && slot != resolver) free_(slot);
    slot = resolver;
    if (first) events_.send(pm::ServiceFound{fullname});
  }
  bool knows(const std::string& fullname, int iface, int proto) const {
    auto it = names_.find(fullname);
    return it != names_.end() && it->second.contains({iface, proto});
  }
  // The sighting is gone; the last one reports Removed.
  void gone(const std::string& fullname, int iface, int proto) {
    auto it = names_.find(fullname);
    if (it == names_.end()) return;
    auto link = it->second.find({iface, proto});
    if (link == it->second.end()) return;
    if (link->second != nullptr) free_(link->second);
    it->second.erase(link);
    if (!it->second.empty()) return;
    names_.erase(it);
    events_.send(pm::ServiceRemoved{service_type_, fullname});
  }
  // A resolver's answer: a found service is reported; on a failure the
  // resolver is released and the sighting kept.
  void answer(R* resolver, int iface, int proto, AvahiResolverEvent event, const char* name, const char* type,
              const char* domain, const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt) {
    const std::string fullname = join_name(name, type, domain);
    if (event != AVAHI_RESOLVER_FOUND) {
      resolver_failed(fullname, iface, proto, resolver);
      return;
    }
    pm::ServiceResolved e;
    e.fullname = fullname;
    e.port = port;
    if (auto a = address_of(address)) e.addresses.push_back(*a);
    e.txt = txt_of(txt);
    events_.send(std::move(e));
  }

 private:
  void resolver_failed(const std::string& fullname, int iface, int proto, R* resolver) {
    auto it = names_.find(fullname);
    if (it != names_.end()) {
      auto link = it->second.find({iface, proto});
      if (link != it->second.end() && link->second == resolver) link->second = nullptr;
    }
    free_(resolver);
  }

 public:
  // Releases every resolver and ends the event stream.
  void end() {
    for (auto& [name, links] : names_) {
      for (auto& [key, r] : links) {
        if (r != nullptr) free_(r);
      }
    }
    names_.clear();
    events_ = corvane_core::channel::Sender<pm::BrowseEvent>();
  }

 private:
  corvane_core::channel::Sender<pm::BrowseEvent> events_;
  std::string service_type_;
  FreeResolver free_;
  std::map<std::string, std::map<std::pair<int, int>, R*>> names_;
};

}  // namespace corvane_platform_linux::mdns::avahi
