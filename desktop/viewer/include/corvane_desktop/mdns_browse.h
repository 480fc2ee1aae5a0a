// The viewer's LAN discovery: one mDNS browse of "_corvane._tcp.local." for
// the life of the process, on a thread of its own ("corvane-mdns"), and the
// process-wide table from a host's device id (its TXT property `d`) to its
// LAN WebSocket URL, "ws://<IPv4>:<port>/ws".
//
// The browse runs on the process's mDNS daemon (corvane_platform_linux::mdns),
// which the host's advertiser shares. Setting CORVANE_TEST_DISABLE_MDNS_BROWSE
// (to any value) keeps it off; every start then logs a warning.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_core/platform/mdns.h"

namespace corvane_desktop::mdns_browse {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::mdns_browse";
inline constexpr std::string_view SERVICE_TYPE = "_corvane._tcp.local.";
inline constexpr std::string_view DISABLE_ENV = "CORVANE_TEST_DISABLE_MDNS_BROWSE";
inline constexpr std::string_view THREAD_NAME = "corvane-mdns";
// At most this many instance names, and as many devices, are remembered;
// later ones are dropped (with a warning now and then).
inline constexpr std::size_t MAX_ENTRIES = 1024;

// Device id to LAN URL; written only by the browse thread.
struct Discovered {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> urls;
};

// DISCOVERED: created empty on first use, never cleared.
std::shared_ptr<Discovered> discovered();

// Starts the browse unless it runs or is switched off; never fails (a
// failure is logged and the next call tries again). Any thread, any number
// of times.
void start();

// The URL found for `device_id` (exact text), or none.
std::optional<std::string> discovered_lan_url_for(std::string_view device_id);

// The browse thread's bookkeeping: instance names to their device and URL.
class BrowseState {
 public:
  // What a removal means for the device the name stood for.
  struct Removal {
    std::string device_id;
    // Another name still stands for the device: its URL, which the device
    // keeps. None: the device's last name went, its URL is dropped.
    std::optional<std::string> remaining_url;
  };

  // Records name -> (device, URL) and device -> URL, replacing earlier
  // values of the same keys. False (nothing recorded) when the name is new
  // and MAX_ENTRIES names are held, or the device is new and MAX_ENTRIES
  // devices are.
  bool resolved(const std::string& fullname, const std::string& device_id, const std::string& url);
  // Forgets the name; none when it was not known.
  std::optional<Removal> removed(const std::string& fullname);

  std::optional<std::string> url_of(std::string_view device_id) const;
  std::size_t names() const noexcept { return names_.size(); }
  std::size_t devices() const noexcept { return urls_.size(); }

 private:
  struct Name {
    std::string device_id;
    std::string url;
  };
  std::map<std::string, Name> names_;
  std::map<std::string, std::string, std::less<>> urls_;
};

// What the browse thread does with one event (the thread calls it for
// every event it receives).
void handle_event(BrowseState& state, Discovered& table, const corvane_core::platform::mdns::BrowseEvent& event);

}  // namespace corvane_desktop::mdns_browse
