/*
 * Starts a named thread whose body may throw: the exception is logged on that thread, and a
 * failure to start comes back as an error string.
 */
#include "corvane_core/thread.h"

#include <exception>
#include <system_error>
#include <utility>

#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"
#include "corvane_core/thread_name.h"

namespace corvane_core::thread {

std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body,
                                              PanicLine panic) {
  try {
    // Target and message are copied into strings the thread owns, because it can outlive the
    // caller's panic argument.
    return std::thread([name = std::move(name), body = std::move(body), target = std::string(panic.target),
                        message = std::string(panic.message)]() mutable {
      corvane_core::thread_name::set_current(name);
      // An exception leaving a thread's function would call std::terminate and end the process.
      try {
        body();
      } catch (...) {
        corvane_core::logging::error(target, message,
                                     {{"thread", name}, {"error", corvane_core::exception_text(std::current_exception())}});
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

}  // namespace corvane_core::thread
