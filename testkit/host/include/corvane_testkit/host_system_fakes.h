// Fakes of the host's system-service interfaces (platform/keep_awake.h,
// platform/wake_readers.h, platform/wol_sender.h, platform/host_facts.h): each answers what the
// test set up and records what it was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_host_core/platform/host_facts.h"
#include "corvane_host_core/platform/keep_awake.h"
#include "corvane_host_core/platform/wake_readers.h"
#include "corvane_host_core/platform/wol_sender.h"

namespace corvane_testkit {

// A keep-awake backend whose calls the test counts. KeepAwake's owner
// thread calls it, so the counts live in a shared record the test keeps
// after handing the backend over.
class FakeKeepAwakeBackend final : public corvane_host_core::traits::KeepAwakeBackend {
 public:
  struct Record {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    int creates = 0;
    std::vector<std::uint32_t> released;
    // The next creations fail with this code while it is set.
    std::optional<std::int32_t> fail_with;
    bool destroyed = false;  // the owner thread let go of the backend

    // Waits until the backend is destroyed (its owner is done with it).
    bool wait_destroyed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

    int create_count() const;
    std::size_t release_count() const;
    // Waits until `creates` calls happened (true) or the time-out passed.
    bool wait_creates(int creates, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
    bool wait_releases(std::size_t releases, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  };

  FakeKeepAwakeBackend() : record_(std::make_shared<Record>()) {}
  ~FakeKeepAwakeBackend() override;
  FakeKeepAwakeBackend(const FakeKeepAwakeBackend&) = delete;
  FakeKeepAwakeBackend& operator=(const FakeKeepAwakeBackend&) = delete;
  std::shared_ptr<Record> record() const { return record_; }

  std::expected<std::uint32_t, std::int32_t> create_hold() override;
  void release_hold(std::uint32_t id) override;

 private:
  std::shared_ptr<Record> record_;
};

// Wake facts as the test set them; counts the readers' calls.
class FakeWakeReaders final : public corvane_host_core::traits::WakeReaders {
 public:
  std::vector<corvane_host_core::wake::Nic> nics;
  std::optional<std::uint32_t> route;
  std::optional<std::string> gateway;
  std::map<std::string, bool> wake_on;  // interface -> setting; absent: unknown
  std::vector<std::string> magic_packet_asked;

  std::vector<corvane_host_core::wake::Nic> enumerate_nics() override { return nics; }
  std::optional<std::uint32_t> default_route_ipv4() override { return route; }
  std::optional<std::string> gateway_mac() override { return gateway; }
  std::optional<bool> magic_packet(std::string_view interface) override {
    magic_packet_asked.emplace_back(interface);
    const auto it = wake_on.find(std::string(interface));
    if (it == wake_on.end()) return std::nullopt;
    return it->second;
  }
};

// Wake-on-LAN sends recorded, not sent. The record is shared by every
// sender made from it (the sends run on a blocking pool).
class FakeWolSender final : public corvane_host_core::traits::WolSender {
 public:
  struct Send {
    std::uint32_t ipv4 = 0;
    std::uint16_t port = 0;
    std::vector<std::uint8_t> packet;
    std::chrono::steady_clock::time_point at;
  };
  struct Record {
    mutable std::mutex mu;
    std::vector<Send> sends;
    std::optional<std::string> open_refusal;  // open_broadcast fails with it
    // Sends to this address fail from the n-th one on (1 = the first).
    std::optional<std::pair<std::uint32_t, std::size_t>> fail_to;
    std::size_t sockets_open = 0;
    std::vector<Send> taken() const;
  };

  explicit FakeWolSender(std::shared_ptr<Record> record) : record_(std::move(record)) {}
  std::expected<std::unique_ptr<corvane_host_core::traits::WolSocket>, std::string> open_broadcast() override;

 private:
  std::shared_ptr<Record> record_;
};

class FakeHostFacts final : public corvane_host_core::traits::HostFacts {
 public:
  std::string name = "Linux";
  std::string version;
  std::string model;
  std::string cpu;
  std::string path;

  std::string os_name() override { return name; }
  std::string os_version() override { return version; }
  std::string hardware_model() override { return model; }
  std::string chip() override { return cpu; }
  std::string install_path() override { return path; }
};

}  // namespace corvane_testkit
