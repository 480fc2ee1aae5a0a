// The tray's update facts as a test sets them, and the installs asked of it.
//
//   auto source = std::make_shared<corvane_testkit::FakeUpdateSource>();
//   source->phase_now = corvane_desktop::tray::UpdatePhase::Available;
//   corvane_desktop::tray::set_update_source(source);
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "corvane_desktop/tray.h"

namespace corvane_testkit {

class FakeUpdateSource final : public corvane_desktop::tray::UpdateSource {
 public:
  std::atomic<corvane_desktop::tray::UpdatePhase> phase_now{corvane_desktop::tray::UpdatePhase::Idle};
  std::atomic<bool> queued_now{false};
  // The installs' answer: success, or this error text.
  std::optional<std::string> install_error;

  corvane_desktop::tray::UpdatePhase phase() override { return phase_now.load(); }
  std::optional<std::uint32_t> countdown_s() override {
    std::lock_guard lock(mu_);
    return countdown_;
  }
  void set_countdown(std::optional<std::uint32_t> seconds) {
    std::lock_guard lock(mu_);
    countdown_ = seconds;
  }
  bool queued() override { return queued_now.load(); }
  void set_queued() override { queued_now.store(true); }
  boost::asio::awaitable<std::expected<void, std::string>> install(corvane_desktop::app::App&) override {
    installs.fetch_add(1);
    if (install_error) co_return std::unexpected(*install_error);
    co_return std::expected<void, std::string>{};
  }

  std::atomic<int> installs{0};

 private:
  std::mutex mu_;
  std::optional<std::uint32_t> countdown_;
};

}  // namespace corvane_testkit
