// A clipboard stand-in for the sensitive-item wipe: a change token and some
// contents, shared between the test and the wipe targets it hands out.
// Header-only; include it from tests that link corvane_proto.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "corvane_proto/clipboard_sensitive.h"

namespace corvane_testkit {

class FakeClipboard {
 public:
  explicit FakeClipboard(std::int64_t change_count = 0) : change_count_(change_count) {}

  // A write by anyone: new contents and a new change token, returned.
  std::int64_t write(std::string contents) {
    std::lock_guard lock(mu_);
    contents_ = std::move(contents);
    return ++change_count_;
  }
  std::string contents() const {
    std::lock_guard lock(mu_);
    return contents_;
  }
  std::int64_t change_count() const {
    std::lock_guard lock(mu_);
    return change_count_;
  }
  // While set, checks answer Unavailable (the clipboard did not answer).
  void set_unreachable(bool unreachable) {
    std::lock_guard lock(mu_);
    unreachable_ = unreachable;
  }
  int checks() const {
    std::lock_guard lock(mu_);
    return checks_;
  }
  // The name of the thread that ran the latest check.
  std::string last_check_thread() const {
    std::lock_guard lock(mu_);
    return last_thread_;
  }
  // Waits until `n` checks have run; false on time-out.
  bool wait_for_checks(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return checks_ >= n; });
  }

  corvane_proto::clipboard_sensitive::WipeOutcome check_and_clear(std::int64_t token) {
    using corvane_proto::clipboard_sensitive::WipeOutcome;
    char name[32] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(mu_);
    ++checks_;
    last_thread_ = name;
    WipeOutcome outcome;
    if (unreachable_) {
      outcome = WipeOutcome::Unavailable;
    } else if (change_count_ == token) {
      contents_.clear();
      ++change_count_;  // clearing is a change too
      outcome = WipeOutcome::Wiped;
    } else {
      outcome = WipeOutcome::Superseded;
    }
    cv_.notify_all();
    return outcome;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t change_count_;
  std::string contents_;
  bool unreachable_ = false;
  int checks_ = 0;
  std::string last_thread_;
};

class FakeWipeTarget final : public corvane_proto::clipboard_sensitive::WipeTarget {
 public:
  explicit FakeWipeTarget(std::shared_ptr<FakeClipboard> clipboard) : clipboard_(std::move(clipboard)) {}
  corvane_proto::clipboard_sensitive::WipeOutcome wipe_if_token(std::int64_t token) override {
    return clipboard_->check_and_clear(token);
  }

 private:
  std::shared_ptr<FakeClipboard> clipboard_;
};

}  // namespace corvane_testkit
