// The host self test.
#include "corvane_desktop/host_self_test.h"

#include <thread>

#include "corvane_core/json.h"
#include "corvane_host_linux/platform_factory.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_proto/input_event.h"

namespace corvane_desktop::host_commands {

namespace hp = corvane_host_core::host_platform;
namespace htraits = corvane_host_core::traits;

namespace {

// Turns a null backend into an error with the given text, so run_self_test handles a missing
// backend and a failing one in the same way.
template <class T>
SelfTestBackends::Made<T> made_or(std::unique_ptr<T> made, std::string_view refusal) {
  if (!made) return std::unexpected(std::string(refusal));
  return made;
}

std::string err(std::string_view what) { return "ERR " + std::string(what); }

}  // namespace

// Keeps the shape of the object steady for its readers: "frame" is present even when nothing was
// captured, as null, and "notes" is an array even when empty. If the text cannot be produced the
// answer is "{}".
std::string self_test_json(const SelfTestReport& report) {
  using corvane_core::json::Json;
  Json j = Json::object();
  j["platform"] = report.platform;
  j["capture_start"] = report.capture_start;
  if (report.frame) {
    Json frame = Json::object();
    frame["width"] = report.frame->width;
    frame["height"] = report.frame->height;
    frame["bytes"] = report.frame->bytes;
    frame["pts_micros"] = report.frame->pts_micros;
    j["frame"] = std::move(frame);
  } else {
    j["frame"] = nullptr;
  }
  j["encode"] = report.encode;
  j["audio_start"] = report.audio_start;
  j["input_inject"] = report.input_inject;
  j["notes"] = Json::array();
  for (const auto& note : report.notes) j["notes"].push_back(note);
  auto text = corvane_core::json::dump_compact(j);
  return text ? *text : std::string("{}");
}

// Each factory that needs the platform holds its own share of it, so the returned set can outlive
// the caller's pointer. Nothing is built until run_self_test calls a factory.
SelfTestBackends self_test_backends(std::shared_ptr<hp::HostPlatform> platform) {
  SelfTestBackends b;
  b.capturer = [platform]() {
    return made_or(platform->screen_capturer(), "no screen capture backend came up on this machine");
  };
  b.encoder = [platform](const hp::VideoEncoderSettings& settings) {
    return made_or(platform->video_encoder(settings), "no video encoder backend came up on this machine");
  };
  // The return type is spelled out because the two returns have different types, which a lambda
  // cannot deduce.
  b.audio_capturer = [platform]() -> SelfTestBackends::Made<htraits::AudioCapturer> {
    // Asked before anything is built, so a platform that knows why audio cannot work gives its own
    // reason instead of the general text.
    if (auto reason = platform->audio_capture_unsupported()) return std::unexpected(std::move(*reason));
    return made_or(platform->audio_capturer(), "no system audio capture backend came up on this machine");
  };
  // Needs no made_or, as the platform's answer already carries an error text of its own.
  b.injector = [platform]() { return platform->input_injector(); };
  b.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return b;
}

// Tries capture with encoding, then audio, then input. A failure in one part is written to its
// field and the later parts still run, so a single report can show several faults.
SelfTestReport run_self_test(const SelfTestBackends& backends) {
  SelfTestReport report;
  report.platform = std::string(SELF_TEST_PLATFORM);

  // Capture, and the first frame encoded.
  auto capturer = backends.capturer();
  // A capturer that could not be made and one that would not start end up in the same error,
  // reported as capture_start.
  std::expected<void, std::string> started =
      capturer ? (*capturer)->start() : std::expected<void, std::string>(std::unexpect, capturer.error());
  if (!started) {
    report.capture_start = err(started.error());
  } else {
    report.capture_start = "ok";
    auto& capture = **capturer;
    std::optional<htraits::CapturedFrame> frame;
    // Sleeps after each empty poll. A frame on the third poll has cost two sleeps; with no frame
    // at all the wait is SELF_TEST_FRAME_POLLS times SELF_TEST_POLL_SLEEP.
    for (int poll = 0; poll < SELF_TEST_FRAME_POLLS; ++poll) {
      frame = capture.next_frame();
      if (frame) break;
      backends.sleep(SELF_TEST_POLL_SLEEP);
    }
    if (frame) {
      // `bytes` is the size of the captured pixel buffer; the encoded size appears in the encode
      // text instead.
      report.frame = FrameInfo{frame->width, frame->height, frame->pixels.size(), frame->timestamp_us};
      auto encoder = backends.encoder(SELF_TEST_ENCODER);
      if (!encoder) {
        report.encode = err(encoder.error());
      } else {
        auto packet = (*encoder)->encode(*frame, true);
        // The keyframe word is read back from the packet. A keyframe of 5120 bytes reads "ok
        // keyframe=true 5120 bytes".
        report.encode = packet ? "ok keyframe=" + std::string(packet->keyframe ? "true" : "false") + " " +
                                     std::to_string(packet->payload.size()) + " bytes"
                               : err(packet.error());
      }
    } else {
      report.notes.emplace_back(NO_FRAME_NOTE);
    }
    // Reached whether or not a frame came or the encoder worked, so a capture that started is
    // stopped again.
    capture.stop();
  }

  // System audio.
  auto audio = backends.audio_capturer();
  std::expected<void, std::string> audio_started =
      audio ? (*audio)->start() : std::expected<void, std::string>(std::unexpect, audio.error());
  report.audio_start = audio_started ? std::string("ok") : err(audio_started.error());
  // Depends on the capturer having been made, not on start() having succeeded.
  if (audio) (*audio)->stop();

  // One pointer move.
  auto injector = backends.injector();
  if (!injector) {
    // The word "construct" separates an injector that could not be made from one that refused the
    // event, which reads "ERR " and its message.
    report.input_inject = "ERR construct " + injector.error();
  } else {
    // Button and scroll stay at zero so that the event is a move and nothing else. With the
    // backends of self_test_backends it goes to the platform's real injector.
    corvane_proto::MouseEvent move;
    move.x = 200.0;
    move.y = 200.0;
    move.event_type = corvane_proto::MouseEventType::Move;
    move.button = 0;
    move.scroll_delta_x = 0;
    move.scroll_delta_y = 0;
    auto injected = (*injector)->inject_mouse(move);
    report.input_inject = injected ? std::string("ok") : err(injected.error().message());
  }
  return report;
}

// Runs the test on the default platform and puts the background of the result in front of it.
SelfTestReport run_host_self_test() {
  auto report = run_self_test(self_test_backends(corvane_host_runtime::host_runtime::default_platform()));
  // Which backends served, and why: the session they were chosen from.
  std::vector<std::string> notes = {"session: " + corvane_host_linux::platform_factory::session_description()};
  for (std::string_view capability : {"screen capture", "input injector"}) {
    // Asked after the run, because the test itself is what makes the backends get chosen. A
    // capability with no recorded choice adds no line.
    if (auto choice = corvane_platform_linux::backend::latest_choice(capability)) {
      notes.push_back(std::string(capability) + ": " + choice->backend + " (" + choice->source + ")");
    }
  }
  // Placed in front, so the session line comes first, then the choices, then notes from the run
  // such as NO_FRAME_NOTE.
  report.notes.insert(report.notes.begin(), notes.begin(), notes.end());
  return report;
}

}  // namespace corvane_desktop::host_commands
