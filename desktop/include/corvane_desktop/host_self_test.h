// The host self test: whether the pieces a host needs work on this machine,
// without a viewer and whether or not hosting runs. It makes its own
// capturer, encoder, audio capturer and injector (never a running host's),
// captures one frame and encodes it, starts and stops audio capture, and
// moves the pointer to (200, 200). Every problem is written into the report;
// the test itself never fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_host_core/host_platform.h"

namespace corvane_desktop::host_commands {

inline constexpr std::string_view SELF_TEST_PLATFORM = "linux";
inline constexpr std::string_view NO_FRAME_NOTE = "no frame within 2s (grant? display?)";
// How often, and how far apart, the capture is asked for its first frame.
inline constexpr int SELF_TEST_FRAME_POLLS = 120;
inline constexpr std::chrono::milliseconds SELF_TEST_POLL_SLEEP{16};
// The encoder the captured frame is encoded with.
inline constexpr corvane_host_core::host_platform::VideoEncoderSettings SELF_TEST_ENCODER{8'000'000, 30, 30};

// The first captured frame.
struct FrameInfo {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;       // length of its pixel data
  std::uint64_t pts_micros = 0;  // its capture time
  friend bool operator==(const FrameInfo&, const FrameInfo&) = default;
};

// Serialised with its keys in this order.
struct SelfTestReport {
  std::string platform;
  std::string capture_start;  // "ok" or "ERR {}"
  std::optional<FrameInfo> frame;
  std::string encode;  // "ok keyframe={} {} bytes", "ERR {}", or empty without a frame
  std::string audio_start;   // "ok" or "ERR {}"
  std::string input_inject;  // "ok", "ERR construct {}" or "ERR {}"
  std::vector<std::string> notes;
  friend bool operator==(const SelfTestReport&, const SelfTestReport&) = default;
};

std::string self_test_json(const SelfTestReport& report);

// What the test makes its instances with: each factory answers a new
// object or why it cannot make one; `sleep` waits between empty polls.
struct SelfTestBackends {
  template <class T>
  using Made = std::expected<std::unique_ptr<T>, std::string>;
  using VideoEncoderSettings = corvane_host_core::host_platform::VideoEncoderSettings;

  std::function<Made<corvane_host_core::traits::ScreenCapturer>()> capturer;
  std::function<Made<corvane_host_core::traits::VideoEncoder>(const VideoEncoderSettings&)> encoder;
  std::function<Made<corvane_host_core::traits::AudioCapturer>()> audio_capturer;
  std::function<Made<corvane_host_core::traits::InputInjector>()> injector;
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The factories of a host platform (a capability the platform does not
// offer is that refusal), sleeping on the calling thread.
SelfTestBackends self_test_backends(std::shared_ptr<corvane_host_core::host_platform::HostPlatform> platform);

// The test over these backends.
SelfTestReport run_self_test(const SelfTestBackends& backends);

// The command: the test over the host runtime's platform, answered as JSON.
// It runs on the calling thread and takes about 2 s when no frame comes.
SelfTestReport run_host_self_test();

}  // namespace corvane_desktop::host_commands
