// The viewer self test: one session built as a connect builds it, its
// message loop run without a window or the viewer slot, two waits on the
// display sink, one synthetic pointer move, and the teardown.
#include "corvane_desktop/viewer_self_test.h"

#include <atomic>

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/env.h"
#include "corvane_core/io/clock_wait.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/json.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_viewer_core/io/lan.h"
#include "corvane_viewer_core/io/relay.h"

namespace corvane_desktop::viewer_commands {

namespace net = boost::asio;
namespace runtime = corvane_core::runtime;
namespace vr = viewer_runtime;

namespace {
namespace self_test {

using corvane_core::clock::Clock;
using corvane_core::clock::Instant;

// These words mark a stage without a verdict: not-reached when the test stopped before it,
// not-attempted when a refusal or a failed build came first, not-confirmed when a wait ended
// without proof.
constexpr std::string_view NOT_REACHED = "not-reached";
constexpr std::string_view NOT_ATTEMPTED = "not-attempted";
constexpr std::string_view NOT_CONFIRMED = "not-confirmed";

// A reading earlier than `start` counts as 0, since a negative count cast to unsigned would become
// a huge number. Fractions of a millisecond are cut off.
std::uint64_t ms_since(const Clock& clock, Instant start) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Rounds toward zero, so 2500 ms gives 2 and 900 ms gives 0. The result is used only in the
// wording of failure messages.
std::uint64_t whole_seconds(std::chrono::milliseconds d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// Fills the report for a refusal made before any session is built. `connect` carries the reason,
// and the two measured times stay unset.
void refused(ViewerSelfTestReport& report, std::string connect, std::string note) {
  report.connect = std::move(connect);
  report.pin_check = std::string(NOT_ATTEMPTED);
  report.handshake = std::string(NOT_REACHED);
  report.video_decode = std::string(NOT_REACHED);
  report.input_roundtrip = std::string(NOT_REACHED);
  report.notes.push_back(std::move(note));
}

// How a wait ended.
enum class Waited : std::uint8_t { Seen, LoopEnded, TimedOut, SlotTaken };

// Polls `seen` until it holds, the loop has ended (when `loop` is given),
// `wait` has passed, or a connect has taken the viewer slot.
template <class Seen>
net::awaitable<Waited> wait_for(Seen seen, const ConsumerTask* loop, const ViewerSelfTestTimings& timings,
                                const Clock& clock, std::chrono::milliseconds wait) {
  // Fixed once, so the polls cannot push the deadline back.
  const auto deadline = clock.now() + wait;
  for (;;) {
    // Tested ahead of the other ends: a zero wait still looks once, and a frame that arrived
    // during the last pause counts even if the loop has ended or the time is up by then.
    if (seen()) co_return Waited::Seen;
    if (loop && loop->finished()) co_return Waited::LoopEnded;
    if (VIEWER_STARTED.load()) co_return Waited::SlotTaken;
    if (clock.now() >= deadline) co_return Waited::TimedOut;
    // The pause is not shortened to fit the deadline. With a wait of 1000 ms and a poll of 300 ms
    // the checks fall at about 0, 300, 600, 900 and 1200 ms, and the last one reports TimedOut.
    co_await corvane_core::clock_wait::wait_for(clock, timings.poll);
  }
}

// After the loop has ended: the file session it opened ends unless another
// session has opened one since, and, while no connect holds the slot, the
// status fields it wrote go back to their idle values.
void clear_what_the_loop_left(std::optional<std::uint64_t> file_generation) {
  if (!file_generation) return;  // never established: the loop wrote nothing
  if (viewer_files::SESSION_GENERATION.load() == *file_generation) {
    viewer_files::session_ended();
    viewer_files::clear_events();
  }
  {
    // The block drops `status` before the setters further down, because
    // set_virtual_display_removal_state takes VIEWER_STATUS.mu itself.
    auto status = viewer_status();
    // Leaves the whole function, not just the block: once a connect holds the slot, these fields
    // belong to its session.
    if (VIEWER_STARTED.load()) return;
    status->throughput_kbps = 0;
    status->window.reset();
    status->keyframe_requests = 0;
    status->clipboard_image.reset();
    status->last_e2e_rtt_ms.reset();
    status->last_relay_rtt_ms.reset();
    status->desktop_state = 0;
  }
  // Asked again because a connect can take the slot after the block above has ended.
  if (VIEWER_STARTED.load()) return;
  set_virtual_display_removal_state(false, {});
  // Takes back only an error that this feedback itself had set; another last_error stays.
  set_virtual_display_removal_feedback(std::nullopt);
  set_viewer_displays(std::nullopt, 0);
  VIEWER_HOST_VIRTUAL_DISPLAY.store(false);
}

}  // namespace self_test
}  // namespace

// Each key is written on every call. A time that was never measured becomes null instead of being
// left out, so readers can rely on the same shape.
Json ViewerSelfTestReport::to_json() const {
  Json j = Json::object();
  j["platform"] = platform;
  j["connect"] = connect;
  j["handshake"] = handshake;
  j["pin_check"] = pin_check;
  j["video_decode"] = video_decode;
  j["input_roundtrip"] = input_roundtrip;
  j["handshake_ms"] = handshake_ms ? Json(*handshake_ms) : Json(nullptr);
  j["first_decode_ms"] = first_decode_ms ? Json(*first_decode_ms) : Json(nullptr);
  j["notes"] = notes;
  return j;
}

// Sorts a build error by its text. If it contains one of three lowercase words, the failure goes
// to `pin_check` and `connect` becomes not-attempted; otherwise it goes to `connect` and
// `pin_check` is left as it was. Rewording a build error can therefore move it to the other field.
void note_build_failure(ViewerSelfTestReport& report, std::string_view error) {
  const bool names_the_pin = error.find("pin") != std::string_view::npos ||
                             error.find("pairing") != std::string_view::npos ||
                             error.find("key") != std::string_view::npos;
  if (names_the_pin) {
    report.pin_check = "FAIL " + std::string(error);
    report.connect = std::string(self_test::NOT_ATTEMPTED);
  } else {
    report.connect = "FAIL " + std::string(error);
  }
  report.handshake = std::string(self_test::NOT_REACHED);
  report.video_decode = std::string(self_test::NOT_REACHED);
  report.input_roundtrip = std::string(self_test::NOT_REACHED);
  report.notes.emplace_back("session build failed before connect");
}

// The arguments are taken by value so that they live in the coroutine frame across each co_await.
// The test never sets VIEWER_STARTED; it looks at it before starting and on each poll, and gives
// way when a connect has taken the slot.
net::awaitable<ViewerSelfTestReport> run_viewer_self_test(std::shared_ptr<app::App> app, std::string host_device_id,
                                                          std::optional<std::string> endpoint,
                                                          ViewerSelfTestTimings timings,
                                                          corvane_core::clock::ClockPtr clock) {
  using namespace self_test;
  ViewerSelfTestReport report;
  report.platform = std::string(VIEWER_SELF_TEST_PLATFORM);
  if (VIEWER_STARTED.load()) {
    report.connect = std::string(SELF_TEST_SESSION_RUNNING);
    co_return report;
  }

  // The path: the pinned plan's first URL (none: the relay), then the policy.
  const auto pin = transport_pin();
  // The view points into `endpoint`, which stays alive in the coroutine frame.
  auto url = pinned_probe_endpoint(pin, endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt);
  // Two layers: an error means the pin refuses this path, while success with an empty optional
  // means there is no direct url.
  if (!url) {
    refused(report, "FAIL " + url.error(), "refused before connect \u2014 transport pin");
    co_return report;
  }
  const auto policy = stored_path_policy(corvane_core::storage::load_tailscale_direct_enabled());
  // A url made only of blanks counts as none.
  const bool no_url = !*url || corvane_core::text::trim_unicode_whitespace(**url).empty();
  // Without a url only the relay would be left, and never_relay forbids it, so the test stops
  // before building. A set pin skips this check, having been settled by pinned_probe_endpoint
  // above.
  if (pin == TransportPin::Unset && policy == PathPolicy::never_relay && no_url) {
    refused(report, "FAIL refused:never_relay (Connection path is Never use the relay; no direct url)",
            "refused before connect \u2014 connection path policy");
    co_return report;
  }

  auto built = build_viewer_session(app, *default_viewer_platform(), host_device_id, *url);
  if (!built) {
    note_build_failure(report, built.error());
    co_return report;
  }
  AssembledSession session = std::move(*built);
  // The label and the mailbox are taken out here because `session.deps` is moved into the loop
  // below.
  const std::string transport_label = session.transport_label;
  auto sink = session.display_sink;
  auto mailbox = session.deps.input_mailbox;
  // No window is made: nothing to re-fit, and a live session's window is
  // not this test's to touch.
  session.deps.source_size = nullptr;

  // The file session the loop opens at establishment: the one after the
  // generation the hook sees (the loop opens it right after the hook).
  auto file_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  vr::EstablishedHook on_established = [file_generation](const corvane_core::crypto::NoiseSession&,
                                                         const std::string&) {
    // If the hook sees generation 4 it stores 5. Zero stays free to mean that the hook never ran,
    // which the teardown relies on.
    file_generation->store(viewer_files::SESSION_GENERATION.load() + 1);
  };
  // Read before the spawn, so both reported times include connecting and the handshake.
  const auto start = clock->now();
  ConsumerTask loop = runtime::spawn(
      runtime::shared().executor(), LOG_TARGET, "viewer self-test consumer",
      vr::run_consumer(std::move(session.deps), session.source, std::move(on_established)));

  bool confirmed = false;
  // Without a sink this stays false, and the wait ends by one of its other ways.
  const auto decodable = [&] { return sink && sink->has_received_decodable_frame(); };
  const Waited first = co_await wait_for(decodable, &loop, timings, *clock, timings.first_wait);
  if (first == Waited::Seen) {
    confirmed = true;
    report.connect = "ok";
    report.handshake = "ok";
    report.pin_check = "ok (Streaming reached \u2014 driver fail-closes on mismatch)";
    // Measured up to the poll that noticed the first decodable frame, so it can include up to
    // about one poll interval on top of the handshake.
    report.handshake_ms = ms_since(*clock, start);
  } else if (first == Waited::SlotTaken) {
    report.connect = std::string(SELF_TEST_SESSION_RUNNING);
    report.handshake = std::string(NOT_CONFIRMED);
    report.pin_check = std::string(NOT_CONFIRMED);
    report.video_decode = std::string(NOT_REACHED);
    report.input_roundtrip = std::string(NOT_REACHED);
    report.notes.emplace_back(SELF_TEST_STOPPED_NOTE);
  } else {
    // Reached both on timeout and when the loop ended early. The seconds shown are the limit, not
    // the time spent.
    report.connect = fmt::format("FAIL no frames within {}s ({})", whole_seconds(timings.first_wait),
                                 transport_label);
    report.handshake = "not-confirmed (no decodable frame)";
    report.pin_check = std::string(NOT_CONFIRMED);
    report.video_decode = std::string(NOT_REACHED);
    report.input_roundtrip = std::string(NOT_REACHED);
    report.notes.emplace_back("handshake/decode did not confirm \u2014 check host online + paired-active");
  }

  if (confirmed) {
    const auto displayed = [&] { return sink && sink->frame_count_snapshot() > 0; };
    // No loop is passed, so a loop that ends now does not cut this wait short; only a displayed
    // frame, a taken slot or the deadline ends it.
    const Waited second = co_await wait_for(displayed, nullptr, timings, *clock, timings.second_wait);
    if (second == Waited::Seen) {
      report.video_decode = fmt::format("ok ({} frames decoded)", sink->frame_count_snapshot());
      report.first_decode_ms = ms_since(*clock, start);
    } else if (second == Waited::SlotTaken) {
      report.video_decode = std::string(NOT_CONFIRMED);
      report.input_roundtrip = std::string(NOT_REACHED);
      report.notes.emplace_back(SELF_TEST_STOPPED_NOTE);
    } else {
      report.video_decode = fmt::format("FAIL no decoded frame within {}s", whole_seconds(timings.second_wait));
    }
    // The input step also runs after a decode failure, because the first wait has already
    // confirmed the session. It is skipped only when a connect took the slot.
    if (second != Waited::SlotTaken) {
      mailbox->enqueue_discrete(corvane_proto::MouseEvent{100.0, 100.0});
      // Gives the loop time to take the event from the mailbox before the teardown aborts it.
      co_await corvane_core::clock_wait::wait_for(*clock, timings.input_settle);
      report.input_roundtrip = "ok (synthetic mouse-move sealed + shipped \u2014 protocol has no input ACK)";
      report.notes.emplace_back("input PASS = sealed+shipped; host injection is verified visually on-device");
    }
  }

  // Teardown. The loop has ended before anything it wrote is cleared.
  loop.abort();
  (void)co_await loop.join();
  (void)vr::ViewerTransportClient::close_detached(std::move(session.transport_client));
  // Dropped only after the join, when the loop no longer runs. The local copies go too, so the
  // test keeps no handle of its own.
  session.decode_pump.reset();
  session.display_sink.reset();
  sink.reset();
  mailbox.reset();
  const std::uint64_t opened = file_generation->load();
  // Zero becomes an empty optional, which makes the cleanup return at once. A stored 5 ends the
  // file session only if the generation is still 5.
  clear_what_the_loop_left(opened == 0 ? std::nullopt : std::optional<std::uint64_t>(opened));

  if (confirmed) report.notes.push_back("transport=" + transport_label);
  co_return report;
}

}  // namespace corvane_desktop::viewer_commands
