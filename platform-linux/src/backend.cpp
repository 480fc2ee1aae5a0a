/*
 * Keeps the latest backend picked for each capability in one process-wide map guarded by a mutex,
 * and turns the steps of a selection into log entries. record_choice fills the map and
 * latest_choice reads it, from whichever threads call them. The logging functions work from their
 * arguments alone and do not touch that map.
 */
#include "corvane_platform_linux/backend.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "corvane_core/env.h"
#include "corvane_core/logging.h"

namespace corvane_platform_linux::backend {

namespace logging = corvane_core::logging;

namespace {
constexpr std::string_view kTarget = "corvane_platform_linux::backend";

struct Choices {
  std::mutex mu;
  // The transparent comparator lets find() take a string_view without building a std::string for
  // each lookup.
  std::map<std::string, Choice, std::less<>> by_capability;
};
// The function-local static is built on the first call, and the language makes that first call
// thread-safe; the members still need mu.
Choices& choices() {
  static Choices c;
  return c;
}
}  // namespace

// Returns a copy made while the lock is held, so a later record_choice cannot change or invalidate
// what the caller has. A capability that was never recorded gives nullopt.
std::optional<Choice> latest_choice(std::string_view capability) {
  auto& c = choices();
  std::lock_guard lock(c.mu);
  auto it = c.by_capability.find(capability);
  if (it == c.by_capability.end()) return std::nullopt;
  return it->second;
}

std::string_view refusal_name(RefusalKind kind) noexcept {
  switch (kind) {
    case RefusalKind::NotBuilt: return "not built";
    case RefusalKind::Unavailable: return "unavailable";
    case RefusalKind::Failed: return "failed";
    case RefusalKind::Overridden: return "overridden";
  }
  // Reached only by a value outside the enumerators above; it is reported as a plain failure so
  // the log entry still has a reason.
  return "failed";
}

std::optional<std::string> process_environment(std::string_view variable) {
  auto value = corvane_core::env::raw(variable);
  if (!value) return std::nullopt;
  return std::string(*value);
}

namespace detail {

void record_choice(std::string_view capability, std::string_view backend, bool overridden) {
  auto& c = choices();
  std::lock_guard lock(c.mu);
  // A repeated choice for a capability replaces the earlier one, so no history is kept.
  c.by_capability.insert_or_assign(std::string(capability),
                                   Choice{std::string(backend), overridden ? "override" : "probe"});
}

void log_chosen(std::string_view capability, std::string_view backend, std::string_view variable, bool overridden) {
  if (overridden) {
    logging::info(kTarget, "[CV-PLATFORM] backend chosen",
                  {{"capability", capability}, {"backend", backend}, {"by", variable}});
  } else {
    logging::info(kTarget, "[CV-PLATFORM] backend chosen",
                  {{"capability", capability}, {"backend", backend}, {"by", "order"}});
  }
}

void log_refused(std::string_view capability, std::string_view backend, const Refusal& refusal) {
  logging::info(kTarget, "[CV-PLATFORM] backend refused",
                {{"capability", capability},
                 {"backend", backend},
                 {"reason", refusal_name(refusal.kind)},
                 {"detail", refusal.detail}});
}

void log_none(std::string_view capability, std::size_t refused) {
  logging::warn(kTarget, "[CV-PLATFORM] no backend", {{"capability", capability}, {"refused", refused}});
}

void log_unknown_override(std::string_view capability, std::string_view variable, std::string_view value,
                          const std::vector<std::string_view>& known) {
  std::string names;
  for (auto name : known) {
    // The comma goes before every name but the first: "a" and "b" give "a,b", and an empty list
    // gives an empty string.
    if (!names.empty()) names += ",";
    names += name;
  }
  logging::warn(kTarget, "[CV-PLATFORM] unknown backend override; probing in order",
                {{"capability", capability}, {"variable", variable}, {"value", value}, {"known", names}});
}

}  // namespace detail

}  // namespace corvane_platform_linux::backend
