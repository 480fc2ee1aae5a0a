// A stand-in for the process's mDNS daemon: publications are recorded and
// kept in a list while they live (dropping one withdraws it from the list),
// browses hand out a channel the test feeds, and either can be told to
// refuse. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_core/channel_sync.h"
#include "corvane_core/platform/mdns.h"

namespace corvane_testkit {

class FakeMdnsDaemon final : public corvane_core::platform::mdns::MdnsDaemon {
 public:
  using ServiceRecord = corvane_core::platform::mdns::ServiceRecord;

  std::string_view backend() const override { return "fake"; }

  std::expected<corvane_core::platform::mdns::BrowseEvents, std::string> browse(std::string_view) override {
    std::lock_guard lock(state_->mu);
    if (state_->refuse_browse) return std::unexpected(*state_->refuse_browse);
    auto [tx, rx] = corvane_core::channel::unbounded<corvane_core::platform::mdns::BrowseEvent>();
    state_->browse_senders.push_back(std::move(tx));
    return std::move(rx);
  }

  std::expected<std::unique_ptr<corvane_core::platform::mdns::Publication>, std::string> publish(
      const ServiceRecord& record) override {
    std::lock_guard lock(state_->mu);
    state_->published.push_back(record);
    if (state_->refuse_publish) return std::unexpected(*state_->refuse_publish);
    state_->live.push_back(record);
    return std::unique_ptr<corvane_core::platform::mdns::Publication>(new FakePublication(state_, record));
  }

  // What publish refuses with (none: it accepts).
  void refuse_publish(std::optional<std::string> text) {
    std::lock_guard lock(state_->mu);
    state_->refuse_publish = std::move(text);
  }
  void refuse_browse(std::optional<std::string> text) {
    std::lock_guard lock(state_->mu);
    state_->refuse_browse = std::move(text);
  }
  // Every publish asked for, refused ones included, in order.
  std::vector<ServiceRecord> published() const {
    std::lock_guard lock(state_->mu);
    return state_->published;
  }
  // The publications alive now.
  std::vector<ServiceRecord> live() const {
    std::lock_guard lock(state_->mu);
    return state_->live;
  }
  // Sends an event to every browse.
  void announce(const corvane_core::platform::mdns::BrowseEvent& event) {
    std::lock_guard lock(state_->mu);
    for (auto& tx : state_->browse_senders) (void)tx.send(event);
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::optional<std::string> refuse_publish;
    std::optional<std::string> refuse_browse;
    std::vector<ServiceRecord> published;
    std::vector<ServiceRecord> live;
    std::vector<corvane_core::channel::Sender<corvane_core::platform::mdns::BrowseEvent>> browse_senders;
  };

  class FakePublication final : public corvane_core::platform::mdns::Publication {
   public:
    FakePublication(std::shared_ptr<State> state, ServiceRecord record)
        : state_(std::move(state)), record_(std::move(record)) {}
    ~FakePublication() override {
      std::lock_guard lock(state_->mu);
      for (auto it = state_->live.begin(); it != state_->live.end(); ++it) {
        if (*it == record_) {
          state_->live.erase(it);
          break;
        }
      }
    }
    std::string fullname() const override {
      std::string type = record_.service_type;
      if (type.ends_with('.')) type.pop_back();
      return record_.instance + "." + type;
    }

   private:
    std::shared_ptr<State> state_;
    ServiceRecord record_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace corvane_testkit
