/*
 * Runs one desktop command through the registry and blocks the calling thread until its responder
 * has answered, with a text form of the answer for comparisons.
 */
#include "corvane_testkit/command_call.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace corvane_testkit {

namespace reg = corvane_desktop::registry;
namespace bridge = corvane_desktop::command_bridge;

reg::Answer invoke_command(std::string name, corvane_core::json::Json args,
                           std::shared_ptr<corvane_desktop::app::App> app) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<reg::Answer> answer;
  {
    bridge::Call call{std::move(name), std::move(args), bridge::Responder::for_callback([&](reg::Answer a) {
                        std::lock_guard lock(mu);
                        answer = std::move(a);
                        cv.notify_all();
                      }),
                      std::move(app), "main"};
    if (!reg::dispatch(call)) return std::unexpected(std::string("<declined>"));
  }
  // The lock is taken only after dispatch, so a command that answers inside dispatch can run the
  // callback on this thread without deadlock; the predicate then holds already and the wait
  // returns at once.
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer.has_value(); });
  return answer.value_or(std::unexpected(std::string("<no answer>")));
}

std::string answer_text(const reg::Answer& a) {
  return a ? "ok " + corvane_core::json::dump_compact(*a).value_or("?") : "error " + a.error();
}

}  // namespace corvane_testkit
