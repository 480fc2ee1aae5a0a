/*
 * Finds out whether the machine has what a test needs, and whether the test may be skipped when it
 * does not. A check gives no value when the resource is there, and otherwise a message that says
 * what is lacking. Whether skipping is allowed is a separate question, answered from the kind of
 * resource and the CI variable.
 */
#include "corvane_testkit/resources.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/wayland_session.h"
#include "corvane_testkit/pipewire_stack.h"

namespace corvane_testkit {

namespace {

// The program's path when it is an executable on PATH.
std::optional<std::filesystem::path> on_path(std::string_view program) {
  // An unset PATH falls back to the two usual folders, while one that is set but empty finds
  // nothing.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto end = dirs.find(':');
    const std::string_view dir = dirs.substr(0, end);
    // A shell reads an empty entry as the current folder; here it is passed over.
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string_view::npos) break;
    dirs.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> missing_program(std::string_view program, std::string_view package) {
  if (on_path(program)) return std::nullopt;
  return std::string(program) + " is not on PATH (Debian package " + std::string(package) +
         "; bash scripts/setup installs it)";
}

std::optional<std::string> missing_root(std::string_view what) {
  if (::geteuid() == 0) return std::nullopt;
  return std::string(what) + " needs root (effective uid " + std::to_string(::geteuid()) + ")";
}

}  // namespace

std::optional<std::string> missing_resource(Resource resource) {
  switch (resource) {
    case Resource::Root:
      return missing_root("this test");
    case Resource::Netns: {
      if (auto why = missing_root("a network namespace")) return why;
      if (auto why = missing_program("ip", "iproute2")) return why;
      const auto unshare = on_path("unshare");
      if (!unshare) return std::string("unshare is not on PATH (Debian package util-linux)");
      // Root rights do not settle it, since a container can still refuse a new namespace. So one
      // is really made, and it is gone again once true exits.
      ChildOptions options;
      options.timeout = std::chrono::seconds(10);
      const auto probe = run_child({unshare->string(), "-n", "true"}, options);
      // unshare's own words are used when it printed some, and otherwise the code, as in "unshare
      // -n: exit 1".
      if (probe.exit_code != 0) {
        return "cannot create a network namespace (unshare -n: " + (probe.err.empty() ? "exit " +
               std::to_string(probe.exit_code) : probe.err) + ")";
      }
      return std::nullopt;
    }
    case Resource::Xvfb:
      return missing_program("Xvfb", "xvfb");
    case Resource::PulseAudio:
      return missing_program("pulseaudio", "pulseaudio");
    case Resource::Wayland: {
      // Both the default session and the one with Sway and the portal have to be possible, and the
      // first reason found is given.
      if (auto why = WaylandSession::missing()) return why;
      return WaylandSession::missing({.compositor = WaylandSession::Compositor::Sway, .portal = true});
    }
    case Resource::PipeWire:
      // Asks for the PulseAudio part as well, because PulseServer starts its stack with it.
      return PipeWireStack::missing(true);
  }
  return "unknown resource";
}

// Unset, empty, "0" and "false" mean no. The comparison is exact, so "False" counts as yes.
bool on_ci() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value = ci;
  return !value.empty() && value != "0" && value != "false";
}

// On CI nothing may be skipped. Elsewhere only the two resources that need root may be.
bool may_skip_without(Resource resource) {
  return !on_ci() && (resource == Resource::Root || resource == Resource::Netns);
}

}  // namespace corvane_testkit
