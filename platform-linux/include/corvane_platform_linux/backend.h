// How the Linux layer picks the backend of a platform capability (screen
// capture, video decoding, the clipboard...), the same way for every
// capability of both roles.
//
// A capability lists its backends in order of preference. Each role's
// factory (corvane_host_linux::platform_factory,
// corvane_viewer_linux::platform_factory, and shared_backends.h here for what
// both roles share) builds these lists; a backend whose library the build
// did not find is listed as not built, and those `#if HAVE_*` lines are the
// only ones in the tree. choose() probes the list in order and takes the
// first backend that comes up; one environment variable per capability
// names a backend to use instead. Every choice is logged, and so is the
// typed reason each other backend was refused, so a log shows why a machine
// runs on the backend it does.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_platform_linux::backend {

// Why a backend was not taken.
enum class RefusalKind : std::uint8_t {
  NotBuilt,     // the build did not find its library
  Unavailable,  // this machine lacks what it needs (no display, no server, no device)
  Failed,       // it tried to come up and failed
  Overridden,   // the capability's override variable names another backend
};

// "not built", "unavailable", "failed", "overridden".
std::string_view refusal_name(RefusalKind kind) noexcept;

struct Refusal {
  RefusalKind kind = RefusalKind::Failed;
  std::string detail;  // for the log: which library, device or call, and the system's error
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

// One backend of a capability: its name (what the override variable
// names) and its probe, which builds the backend from the arguments of the
// factory call or says why it cannot.
template <class I, class... Args>
struct Candidate {
  std::string_view name;
  std::function<std::expected<std::unique_ptr<I>, Refusal>(Args&...)> probe;
};

// A backend the build left out because its library was not found.
template <class I, class... Args>
Candidate<I, Args...> not_built(std::string_view name, std::string_view library) {
  return {name, [library](Args&...) -> std::expected<std::unique_ptr<I>, Refusal> {
            return std::unexpected(Refusal{RefusalKind::NotBuilt, std::string(library) + " not found at build time"});
          }};
}

template <class I, class... Args>
struct Capability {
  std::string_view name;               // for the log: "screen capture"
  std::string_view override_variable;  // "CORVANE_SCREEN_CAPTURE_BACKEND"
  std::vector<Candidate<I, Args...>> candidates;
};

template <class I>
struct Chosen {
  std::unique_ptr<I> instance;
  std::string_view backend;
};

// Where a factory reads the override variables: the value of a variable,
// absent when unset. Tests hand in a table.
using Environment = std::function<std::optional<std::string>(std::string_view variable)>;
// The process's environment (getenv).
std::optional<std::string> process_environment(std::string_view variable);

// This process's latest choice for a capability (by its name, "screen
// capture"): the backend taken and how, "override" when the capability's
// variable named it, "probe" when it was the first in order to come up.
// None while no choice of that capability took a backend.
struct Choice {
  std::string backend;
  std::string source;
  friend bool operator==(const Choice&, const Choice&) = default;
};
std::optional<Choice> latest_choice(std::string_view capability);

namespace detail {

// Keeps the choice for latest_choice.
void record_choice(std::string_view capability, std::string_view backend, bool overridden);

// The log lines of a choice, each with the capability's name.
void log_chosen(std::string_view capability, std::string_view backend, std::string_view variable, bool overridden);
void log_refused(std::string_view capability, std::string_view backend, const Refusal& refusal);
void log_none(std::string_view capability, std::size_t refused);
void log_unknown_override(std::string_view capability, std::string_view variable, std::string_view value,
                          const std::vector<std::string_view>& known);

}  // namespace detail

// Probes the capability's backends in order and returns the first that
// comes up, or nothing when none does. With `override_value` naming one of
// them, only that one is probed (the others are refused as overridden), and
// when it fails the capability has no backend: an explicit choice is not
// replaced behind the user's back. A value that names no backend is logged
// and the list is probed as usual. A probe that throws counts as failed.
template <class I, class... Args>
std::optional<Chosen<I>> choose(const Capability<I, Args...>& capability, std::optional<std::string_view> override_value,
                                Args&... args) {
  const Candidate<I, Args...>* forced = nullptr;
  if (override_value && !override_value->empty()) {
    for (const auto& c : capability.candidates) {
      if (c.name == *override_value) forced = &c;
    }
    if (forced == nullptr) {
      std::vector<std::string_view> known;
      for (const auto& c : capability.candidates) known.push_back(c.name);
      detail::log_unknown_override(capability.name, capability.override_variable, *override_value, known);
    }
  }
  std::size_t refused = 0;
  for (const auto& c : capability.candidates) {
    if (forced != nullptr && &c != forced) {
      detail::log_refused(capability.name, c.name,
                          {RefusalKind::Overridden, std::string(capability.override_variable) + "=" +
                                                        std::string(forced->name)});
      ++refused;
      continue;
    }
    std::expected<std::unique_ptr<I>, Refusal> made = std::unexpected(Refusal{RefusalKind::Failed, "no probe"});
    try {
      if (c.probe) made = c.probe(args...);
    } catch (const std::exception& e) {
      made = std::unexpected(Refusal{RefusalKind::Failed, e.what()});
    } catch (...) {
      made = std::unexpected(Refusal{RefusalKind::Failed, "unknown exception"});
    }
    if (made && *made) {
      detail::log_chosen(capability.name, c.name, capability.override_variable, forced != nullptr);
      detail::record_choice(capability.name, c.name, forced != nullptr);
      return Chosen<I>{std::move(*made), c.name};
    }
    detail::log_refused(capability.name, c.name,
                        made ? Refusal{RefusalKind::Failed, "the probe built nothing"} : made.error());
    ++refused;
  }
  detail::log_none(capability.name, refused);
  return std::nullopt;
}

// choose() with the override read from `env`: the chosen backend's
// instance, or null when none came up.
template <class I, class... Args>
std::unique_ptr<I> make(const Capability<I, Args...>& capability, const Environment& env, Args&... args) {
  const std::optional<std::string> value = env ? env(capability.override_variable) : std::nullopt;
  std::optional<std::string_view> override_value;
  if (value) override_value = *value;
  auto chosen = choose(capability, override_value, args...);
  if (!chosen) return nullptr;
  return std::move(chosen->instance);
}

}  // namespace corvane_platform_linux::backend
