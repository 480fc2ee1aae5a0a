/*
 * Converts between the program's mDNS types and Avahi's and runs Avahi's event loop on its own
 * thread. A service record passes through Announcement::of(), which checks it before building the
 * names, address and TXT list to publish; rename() later replaces the names under the mutex their
 * readers take. ThreadedPoll is started once the objects on it exist, locked around calls from
 * other threads, and stopped before those objects are freed.
 */
#include "avahi_common.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>

#include <cstring>

#include "corvane_core/logging.h"
#include "corvane_core/thread_name.h"
#include "corvane_platform_linux/mdns.h"

namespace corvane_platform_linux::mdns::avahi {

// "_corvane._tcp.local." loses its final dot, then has dots at 8 and 13, giving "_corvane._tcp"
// and "local". "_corvane._tcp" has no second dot and gives nothing. Just the dots are checked, not
// the underscores.
std::optional<ServiceType> split_service_type(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  // "_name._proto" then the domain.
  const auto first = text.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find('.', first + 1);
  if (second == std::string_view::npos || second + 1 >= text.size()) return std::nullopt;
  return ServiceType{std::string(text.substr(0, second)), std::string(text.substr(second + 1))};
}

std::string join_name(const char* name, const char* type, const char* domain) {
  char buffer[AVAHI_DOMAIN_NAME_MAX];
  // The join escapes dots inside the instance name, so "Living.Room" stays one label. Names that
  // are to be compared must therefore all come through here.
  if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) return name != nullptr ? name : "";
  return buffer;
}

// Keeps an entry without "=" apart from one with an empty value: "key" gives no value, "key="
// gives an empty string. An entry Avahi cannot split is skipped.
std::vector<std::pair<std::string, std::optional<std::string>>> txt_of(AvahiStringList* list) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
    std::optional<std::string> v;
    // Built with its size because a TXT value may contain zero bytes.
    if (value != nullptr) v = std::string(value, size);
    out.emplace_back(key != nullptr ? key : "", std::move(v));
    avahi_free(key);
    avahi_free(value);
  }
  return out;
}

std::optional<corvane_core::ip::Address> address_of(const AvahiAddress* address) {
  if (address == nullptr) return std::nullopt;
  if (address->proto == AVAHI_PROTO_INET) {
    corvane_core::ip::Address::V4Bytes b{};
    std::memcpy(b.data(), &address->data.ipv4.address, 4);
    return corvane_core::ip::Address::v4(b);
  }
  if (address->proto == AVAHI_PROTO_INET6) {
    corvane_core::ip::Address::V6Bytes b{};
    std::memcpy(b.data(), address->data.ipv6.address, 16);
    return corvane_core::ip::Address::v6(b);
  }
  return std::nullopt;
}

// Refuses a bad record before anything is allocated. The host must have a label and a domain:
// "box.local." splits into "box" and "local", while "box", ".local" and "box." are refused.
std::expected<Announcement, std::string> Announcement::of(const pm::ServiceRecord& record) {
  auto type = split_service_type(record.service_type);
  if (!type) return std::unexpected("not a service type: " + record.service_type);
  if (!record.address.is_v4()) return std::unexpected(std::string("not an IPv4 address: ") + record.address.to_string());
  std::string_view host = record.host_name;
  if (host.ends_with('.')) host.remove_suffix(1);
  const auto dot = host.find('.');
  if (host.empty() || dot == 0 || dot == std::string_view::npos || dot + 1 >= host.size()) {
    return std::unexpected("not a host name with a domain: " + record.host_name);
  }
  if (record.instance.empty()) return std::unexpected(std::string("an empty instance name"));
  Announcement a;
  a.instance_ = record.instance;
  a.host_label_ = std::string(host.substr(0, dot));
  a.host_domain_ = std::string(host.substr(dot + 1));
  a.type_ = std::move(*type);
  a.address_.proto = AVAHI_PROTO_INET;
  const auto bytes = record.address.v4_bytes();
  std::memcpy(&a.address_.data.ipv4.address, bytes.data(), 4);
  a.port_ = record.port;
  for (const auto& [key, value] : record.txt) a.txt_ = avahi_string_list_add_pair(a.txt_, key.c_str(), value.c_str());
  // Adding puts each pair at the front, so a, b is built as b, a; reversing restores the record's
  // order.
  a.txt_ = avahi_string_list_reverse(a.txt_);
  return a;
}

Announcement::~Announcement() {
  if (txt_ != nullptr) avahi_string_list_free(txt_);
}

// The mutex is not moved: the new object has its own, and `other` is read unlocked, so a move must
// come before the object is shared. Emptying the other's txt_ keeps the list from being freed
// twice.
Announcement::Announcement(Announcement&& other) noexcept
    : instance_(std::move(other.instance_)),
      host_label_(std::move(other.host_label_)),
      host_domain_(std::move(other.host_domain_)),
      type_(std::move(other.type_)),
      address_(other.address_),
      port_(other.port_),
      txt_(std::exchange(other.txt_, nullptr)) {}

std::string Announcement::fullname() const {
  std::lock_guard lock(mu_);
  return join_name(instance_.c_str(), type_.type.c_str(), type_.domain.c_str());
}

std::string Announcement::instance() const {
  std::lock_guard lock(mu_);
  return instance_;
}

std::string Announcement::host() const {
  std::lock_guard lock(mu_);
  return host_label_ + "." + host_domain_;
}

// Both names change because Avahi's collision state does not say which record clashed. A name
// stays as it was if Avahi returns no alternative. The log call is outside the lock, so it does
// not hold up fullname().
void Announcement::rename() {
  std::string from;
  std::string to;
  {
    std::lock_guard lock(mu_);
    from = instance_;
    if (char* next = avahi_alternative_service_name(instance_.c_str())) {
      instance_ = next;
      avahi_free(next);
    }
    if (char* next = avahi_alternative_host_name(host_label_.c_str())) {
      host_label_ = next;
      avahi_free(next);
    }
    to = instance_;
  }
  corvane_core::logging::warn(LOG_TARGET, "mDNS name already taken on the network; announcing another",
                              {{"from", from}, {"to", to}});
}

namespace {
// The loop's first piece of work names its thread.
void name_loop_thread(AvahiTimeout* timeout, void* userdata) {
  corvane_core::thread_name::set_current(AVAHI_THREAD_NAME);
  const auto* api = static_cast<const AvahiPoll*>(userdata);
  // Freed inside its own callback, which makes it run once.
  api->timeout_free(timeout);
}
}  // namespace

ThreadedPoll::ThreadedPoll() : poll_(avahi_threaded_poll_new()) {}

ThreadedPoll::~ThreadedPoll() {
  stop();
  if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
}

// Needs a poll that was created; callers check valid() first.
const AvahiPoll* ThreadedPoll::api() const { return avahi_threaded_poll_get(poll_); }

bool ThreadedPoll::start() {
  if (poll_ == nullptr) return false;
  const AvahiPoll* poll_api = api();
  struct timeval now {};
  // Now plus zero milliseconds, so the timeout is due on the loop's first pass. It is added before
  // the thread starts and needs no lock.
  avahi_elapse_time(&now, 0, 0);
  poll_api->timeout_new(poll_api, &now, name_loop_thread, const_cast<AvahiPoll*>(poll_api));
  running_ = avahi_threaded_poll_start(poll_) == 0;
  return running_;
}

// Can be repeated: the destructor calls it again after a daemon has already stopped the loop.
void ThreadedPoll::stop() {
  if (!running_) return;
  avahi_threaded_poll_stop(poll_);
  running_ = false;
}

// Does nothing while the loop is not running, as there is no thread to keep out. The loop must not
// be started or stopped between lock() and unlock(), or the two would not pair up.
void ThreadedPoll::lock() {
  if (running_) avahi_threaded_poll_lock(poll_);
}

void ThreadedPoll::unlock() {
  if (running_) avahi_threaded_poll_unlock(poll_);
}

}  // namespace corvane_platform_linux::mdns::avahi
