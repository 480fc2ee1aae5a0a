// The viewer self test: whether this computer reaches a paired host as a
// viewer, step by step (the path refusal, the session build and its pinned
// key, the handshake, a decoded picture, one input event sent).
//
// It builds one session as a connect would, runs the session's message
// loop on it without a window and without taking the viewer slot, watches
// the display sink, sends one synthetic pointer move and tears the session
// down. It refuses to run while a viewer session is started, and stops at
// its next poll when a connect starts while it runs. Its teardown waits for
// its loop to end, then ends the file session that loop opened and, while
// no connect holds the slot, clears the status fields the loop wrote, so
// nothing of the test outlives it. Every problem is report text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"

namespace corvane_desktop::viewer_commands {

// What the report says of this machine.
inline constexpr std::string_view VIEWER_SELF_TEST_PLATFORM = "linux";
inline constexpr std::string_view SELF_TEST_SESSION_RUNNING =
    "FAIL viewer session already running \u2014 disconnect before running self-test";
inline constexpr std::string_view SELF_TEST_STOPPED_NOTE =
    "a viewer session started during the self-test \u2014 stopped early";

// Serialised with its keys in this order. Texts start empty, the two times
// null, the notes empty; each step overwrites only the fields it names.
struct ViewerSelfTestReport {
  std::string platform;
  std::string connect;
  std::string handshake;
  std::string pin_check;
  std::string video_decode;
  std::string input_roundtrip;
  std::optional<std::uint64_t> handshake_ms;     // start of the loop to the first decodable frame
  std::optional<std::uint64_t> first_decode_ms;  // start of the loop to the first displayed frame
  std::vector<std::string> notes;

  Json to_json() const;
  friend bool operator==(const ViewerSelfTestReport&, const ViewerSelfTestReport&) = default;
};

// The waits of the test. The product always runs with these values; tests
// may shorten or lengthen the waits (the failure texts name the wait in
// whole seconds).
struct ViewerSelfTestTimings {
  std::chrono::milliseconds first_wait{8000};   // for a decodable frame
  std::chrono::milliseconds second_wait{8000};  // for a displayed frame
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds input_settle{50};  // the loop's 4 ms drain sends the move meanwhile
};

// The report's fields after a failed session build: an error that names
// the pin, the pairing or the key goes under pin_check ("connect" is then
// "not-attempted"), any other under connect.
void note_build_failure(ViewerSelfTestReport& report, std::string_view error);

// The run_viewer_self_test command: `endpoint` is a direct URL to use. The
// waits are measured on `clock`.
boost::asio::awaitable<ViewerSelfTestReport> run_viewer_self_test(
    std::shared_ptr<app::App> app, std::string host_device_id, std::optional<std::string> endpoint,
    ViewerSelfTestTimings timings = {}, corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());

}  // namespace corvane_desktop::viewer_commands
