#include "corvane_proto/clipboard_sensitive.h"

#include <pthread.h>

#include <exception>
#include <string>
#include <system_error>

#include "corvane_core/logging.h"

namespace corvane_proto::clipboard_sensitive {

namespace {
constexpr std::string_view kTarget = "corvane_proto::clipboard_sensitive";
}  // namespace

std::string_view outcome_name(WipeOutcome outcome) noexcept {
  switch (outcome) {
    case WipeOutcome::Wiped: return "Wiped";
    case WipeOutcome::Superseded: return "Superseded";
    case WipeOutcome::Unavailable: return "Unavailable";
  }
  return "Unknown";
}

WipeHandle& WipeHandle::operator=(WipeHandle&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

WipeHandle::~WipeHandle() {
  if (thread_.joinable()) thread_.detach();
}

WipeOutcome WipeHandle::join() {
  if (thread_.joinable()) thread_.join();
  if (!outcome_.valid()) return WipeOutcome::Unavailable;
  return outcome_.get();
}

WipeHandle schedule_wipe(std::unique_ptr<WipeTarget> target, std::int64_t token, std::chrono::milliseconds delay) {
  std::promise<WipeOutcome> promise;
  auto outcome = promise.get_future();
  try {
    std::thread thread([target = std::move(target), token, delay, promise = std::move(promise)]() mutable {
      // The name is cosmetic: a refused rename does not stop the wipe.
      (void)pthread_setname_np(pthread_self(), std::string(WIPE_THREAD_NAME).c_str());
      std::this_thread::sleep_for(delay);
      WipeOutcome result = WipeOutcome::Unavailable;
      try {
        result = target ? target->wipe_if_token(token) : WipeOutcome::Unavailable;
      } catch (const std::exception& e) {
        corvane_core::logging::error(kTarget, "clipboard wipe thread panicked", {{"error", e.what()}});
      } catch (...) {
        corvane_core::logging::error(kTarget, "clipboard wipe thread panicked", {{"error", "unknown exception"}});
      }
      promise.set_value(result);
    });
    return WipeHandle(std::move(thread), std::move(outcome));
  } catch (const std::system_error& e) {
    corvane_core::logging::error(kTarget, "spawn clipboard wipe thread", {{"error", e.what()}});
    return WipeHandle();
  }
}

}  // namespace corvane_proto::clipboard_sensitive
