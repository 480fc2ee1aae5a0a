#include "corvane_viewer_core/io/pump.h"

#include <exception>
#include <system_error>

#include "corvane_core/logging.h"
#include "corvane_core/thread.h"

namespace corvane_viewer_core::pump {

namespace logging = corvane_core::logging;

namespace {

constexpr std::string_view kTarget = "corvane_viewer_core::pump";

}  // namespace

namespace detail {

std::expected<std::thread, std::string> spawn(PumpParts parts) {
  auto thread = corvane_core::thread::spawn(std::string(THREAD_NAME), [owned = std::make_shared<PumpParts>(
                                                                          std::move(parts))]() mutable {
      try {
        // The loop takes the parts and drops the decoder, the sink handle
        // and the channels on this thread when it ends.
        run_loop(std::move(*owned));
      } catch (const std::exception& e) {
        logging::error(kTarget, "decode pump thread ended by an exception", {{"error", std::string_view(e.what())}});
      } catch (...) {
        logging::error(kTarget, "decode pump thread ended by an exception", {{"error", "unknown"}});
      }
      owned.reset();
    });
  if (!thread) return std::unexpected(std::string(SPAWN_ERROR));
  return std::move(*thread);
}

}  // namespace detail

VideoDecodePump& VideoDecodePump::operator=(VideoDecodePump&& other) noexcept {
  if (this != &other) {
    if (thread_ && thread_->joinable()) thread_->detach();
    thread_ = std::move(other.thread_);
    other.thread_.reset();
  }
  return *this;
}

VideoDecodePump::~VideoDecodePump() {
  if (thread_ && thread_->joinable()) thread_->detach();
}

void VideoDecodePump::join() {
  if (thread_ && thread_->joinable() && thread_->get_id() != std::this_thread::get_id()) thread_->join();
}

}  // namespace corvane_viewer_core::pump
