#include "avahi_common.h"

#include <avahi-common/domain.h>
#include <avahi-common/malloc.h>
#include <avahi-common/timeval.h>

#include <cstring>

#include "corvane_core/thread_name.h"
#include "corvane_platform_linux/mdns.h"

namespace corvane_platform_linux::mdns::avahi {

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
  if (avahi_service_name_join(buffer, sizeof buffer, name, type, domain) < 0) return name != nullptr ? name : "";
  return buffer;
}

std::vector<std::pair<std::string, std::optional<std::string>>> txt_of(AvahiStringList* list) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (AvahiStringList* l = list; l != nullptr; l = avahi_string_list_get_next(l)) {
    char* key = nullptr;
    char* value = nullptr;
    size_t size = 0;
    if (avahi_string_list_get_pair(l, &key, &value, &size) < 0) continue;
    std::optional<std::string> v;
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

namespace {
// The loop's first piece of work names its thread.
void name_loop_thread(AvahiTimeout* timeout, void* userdata) {
  corvane_core::thread_name::set_current(AVAHI_THREAD_NAME);
  const auto* api = static_cast<const AvahiPoll*>(userdata);
  api->timeout_free(timeout);
}
}  // namespace

ThreadedPoll::ThreadedPoll() : poll_(avahi_threaded_poll_new()) {}

ThreadedPoll::~ThreadedPoll() {
  stop();
  if (poll_ != nullptr) avahi_threaded_poll_free(poll_);
}

const AvahiPoll* ThreadedPoll::api() const { return avahi_threaded_poll_get(poll_); }

bool ThreadedPoll::start() {
  if (poll_ == nullptr) return false;
  const AvahiPoll* poll_api = api();
  struct timeval now {};
  avahi_elapse_time(&now, 0, 0);
  poll_api->timeout_new(poll_api, &now, name_loop_thread, const_cast<AvahiPoll*>(poll_api));
  running_ = avahi_threaded_poll_start(poll_) == 0;
  return running_;
}

void ThreadedPoll::stop() {
  if (!running_) return;
  avahi_threaded_poll_stop(poll_);
  running_ = false;
}

void ThreadedPoll::lock() {
  if (running_) avahi_threaded_poll_lock(poll_);
}

void ThreadedPoll::unlock() {
  if (running_) avahi_threaded_poll_unlock(poll_);
}

}  // namespace corvane_platform_linux::mdns::avahi
