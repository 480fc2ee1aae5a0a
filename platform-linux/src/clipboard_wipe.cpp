/*
 * Runs delayed clipboard wipes on a worker. Each job asks its target to wipe if the token still
 * matches, then passes the outcome to the optional callback, and process_wipes gives the process
 * one shared scheduler.
 */
#include "corvane_platform_linux/clipboard_wipe.h"

#include <exception>
#include <string>
#include <utility>

#include "corvane_core/logging.h"

namespace corvane_platform_linux::clipboard_wipe {

namespace {
constexpr std::string_view LOG_TARGET = "corvane_platform_linux::clipboard_wipe";
}  // namespace

WipeScheduler::WipeScheduler() : worker_(std::string(WIPE_THREAD_NAME)) {}

WipeScheduler::~WipeScheduler() { stop(); }

void WipeScheduler::stop() { worker_.stop(); }

bool WipeScheduler::schedule(std::shared_ptr<WipeTarget> target, std::int64_t token, std::chrono::milliseconds delay,
                             Done done) {
  return worker_.post_after(delay, [target = std::move(target), token, done = std::move(done)] {
    // Stays Unavailable if the target throws, so done still gets an outcome after a failure.
    WipeOutcome result = WipeOutcome::Unavailable;
    try {
      result = target ? target->wipe_if_token(token) : WipeOutcome::Unavailable;
    } catch (const std::exception& e) {
      corvane_core::logging::error(LOG_TARGET, "clipboard wipe thread panicked", {{"error", e.what()}});
    } catch (...) {
      corvane_core::logging::error(LOG_TARGET, "clipboard wipe thread panicked", {{"error", "unknown exception"}});
    }
    if (done) done(result);
  });
}

WipeScheduler& process_wipes() {
  // Built on first use, so no worker exists before then; its destructor stops the worker at exit.
  static WipeScheduler scheduler;
  return scheduler;
}

}  // namespace corvane_platform_linux::clipboard_wipe
