// What a heavy test needs of the machine: root, network namespaces, an X
// server (Xvfb), a sound server (PulseAudio, PipeWire) or a Wayland desktop.
//
// A heavy test is registered with corvane_heavy_tests() or a library's
// HEAVY_RESOURCES (cmake/CorvaneLibrary.cmake), which gives it the CTest
// labels "heavy" and one per resource and a lock so that no two heavy tests
// run at once; its body starts with the check:
//
//   TEST(XcbCapture, GrabsTheRootWindow) {
//     CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
//     ...
//   }
//
// A missing resource fails the test with a message saying what is missing.
// Off CI (the CI environment variable empty or unset), a test that needs root
// or network namespaces is skipped with that message instead, so a developer
// machine without root still runs the rest; programs that scripts/setup
// installs or unpacks (Xvfb, PulseAudio, PipeWire) are never skipped for.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace corvane_testkit {

enum class Resource {
  Root,        // effective uid 0
  Netns,       // root, `ip` and `unshare -n` working
  Xvfb,        // the Xvfb program
  PulseAudio,  // the pulseaudio program
  Wayland,     // headless mutter and sway, PipeWire and the unpacked WirePlumber and portals (wayland_session.h)
  PipeWire,    // pipewire and the unpacked WirePlumber and pipewire-pulse (pipewire_stack.h)
};

// Why `resource` is not available here, or nullopt when it is.
std::optional<std::string> missing_resource(Resource resource);

// True when the CI environment variable is set (non-empty, not "0" or
// "false"): missing resources then fail rather than skip.
bool on_ci();

// Whether a missing `resource` may skip the test here (root-only resources,
// off CI).
bool may_skip_without(Resource resource);

}  // namespace corvane_testkit

// Fails (or, where may_skip_without allows, skips) the current test when the
// resource is missing. Use at the top of a test body or SetUp().
#define CORVANE_REQUIRE_RESOURCE(resource)                                                  \
  do {                                                                                      \
    if (const auto corvane_missing_ = ::corvane_testkit::missing_resource(resource)) {      \
      if (::corvane_testkit::may_skip_without(resource)) {                                  \
        GTEST_SKIP() << *corvane_missing_ << " (skipped off CI; CI=1 makes this a failure)"; \
      }                                                                                     \
      FAIL() << *corvane_missing_;                                                          \
    }                                                                                       \
  } while (false)
