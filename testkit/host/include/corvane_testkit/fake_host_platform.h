// The host platform for tests: one fake per platform interface, set up by
// the test and recording what the runtime asked of it.
//
//   auto& platform = corvane_testkit::fake_host_platform();   // installed as the runtime's default
//   platform.reset();                                          // a test starts from the defaults
//   platform.set_injector_refusal("XTEST missing");
//
// The runtime's default platform is installed once per process (the first
// install wins), so every test of a process shares this one: start each
// test with reset(). Its calls come from the runtime's threads; every
// setter and reader takes the fake's lock.
//
// Threads: spawn_thread runs each body on a thread of its own, handed to
// the caller to join (the runtime joins its media threads at its end),
// unless the test told it to refuse that name (the system's refusal) or to
// hold it (the body is kept unrun, so whatever it captured, a channel's
// sending end for instance, stays alive until drop_held()).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane_host_core/host_platform.h"
#include "corvane_testkit/fake_mdns_daemon.h"
#include "corvane_testkit/fake_tailnet_verifier.h"
#include "corvane_testkit/host_platform_fakes.h"
#include "corvane_testkit/host_system_fakes.h"
#include "corvane_testkit/recording_injector.h"

namespace corvane_testkit {

// What the fake platform's screen capturers play while started: frames of
// one size at a steady rate (their pixels are 16 bytes: a frame counter,
// then a fill), with starts that fail and faults after some frames.
struct FakeCaptureSetup {
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  std::uint32_t fps = 0;  // 0: no frames
  int start_failures = 0;  // the next starts fail with start_error
  std::string start_error = "the fake display is gone";
  // Each started stream dies with this text after this many frames.
  std::optional<std::uint64_t> fault_after_frames;
  std::string fault = "the fake display closed";
  std::optional<std::uint32_t> refuse_display;
  // Every encoded packet's payload is padded to this many bytes (0: the
  // fake encoder's own few bytes), for a stream heavy enough to fill a
  // socket.
  std::size_t payload_bytes = 0;
};

// What the runtime's capturers and encoders were asked, across all of them.
struct FakeMediaRecord {
  mutable std::mutex mu;
  int capturers = 0;
  int starts = 0;
  int failed_starts = 0;
  int stops = 0;
  std::uint64_t frames = 0;
  std::vector<std::uint32_t> selected_displays;
  std::vector<bool> cursor_visible;
  std::vector<std::uint32_t> frame_rate_ceilings;
  std::vector<bool> codecs;  // every set_codec of every encoder, true for HEVC
  std::vector<std::uint32_t> bitrates;
  std::uint64_t encoded = 0;
  std::uint64_t forced_keyframes = 0;
};

class FakeHostPlatform final : public corvane_host_core::host_platform::HostPlatform {
 public:
  using Notifier = corvane_host_core::host_platform::Notifier;
  using VideoEncoderSettings = corvane_host_core::host_platform::VideoEncoderSettings;

  FakeHostPlatform();

  // Back to the defaults: everything available, nothing recorded, no
  // thread refused or held (held bodies are dropped).
  void reset();

  // ---- set up by the test
  // input_injector() fails with this text.
  void set_injector_refusal(std::optional<std::string> refusal);
  // Displays made before and after see the list as it is at each call.
  void set_displays(std::vector<htraits::DisplayEntry> displays);
  void set_cursor(std::optional<std::pair<double, double>> position);
  // Capturers made from now on play this.
  void set_capture(FakeCaptureSetup setup);
  void set_power_refusal(std::optional<std::string> refusal);
  void set_display_notifier_refusal(std::optional<std::string> refusal);
  void set_audio_unsupported(std::optional<std::string> reason);
  // The audio backends the runtime's audio thread makes from now on (none:
  // the fakes, a capturer that yields nothing).
  using AudioCapturerFactory = std::function<std::unique_ptr<htraits::AudioCapturer>()>;
  using AudioEncoderFactory = std::function<std::unique_ptr<corvane_host_core::audio::AudioEncoder>()>;
  void set_audio_backends(AudioCapturerFactory capturer, AudioEncoderFactory encoder);
  void set_screen_locked(std::optional<bool> locked);
  // A fake one, or a live one over a fake local API.
  void set_tailnet_verifier(std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> verifier);
  // What network_interfaces() answers (loopback only at first: nothing to
  // advertise).
  void set_network_addresses(std::vector<htraits::InterfaceAddress> addresses);
  // mdns_daemon() fails with this text.
  void set_mdns_refusal(std::optional<std::string> refusal);
  // What tailscale_ipv4() answers (by default none), so a test can put the
  // discovery responder on a loopback address of its own.
  void set_tailscale_ipv4(std::optional<corvane_core::ip::Address> address);
  void refuse_thread(const std::string& name);
  void hold_thread(const std::string& name);
  // What file_provider() and clipboard() make from now on (by default a
  // FakeFileProvider and a FakeClipboardProvider); null: the default.
  using FileProviderFactory = std::function<std::unique_ptr<htraits::FileProvider>()>;
  using ClipboardFactory = std::function<std::unique_ptr<corvane_core::platform::ClipboardProvider>()>;
  void set_file_provider(FileProviderFactory factory);
  // What wake_readers() answers from now on (by default no interfaces).
  void set_wake_readers(const FakeWakeReaders& readers);
  void set_clipboard(ClipboardFactory factory);

  // ---- what the runtime did
  // The injector every injector the runtime made forwards to.
  std::shared_ptr<RecordingInjector> injector() const;
  // The daemon mdns_daemon() hands out (a fresh one after reset()).
  std::shared_ptr<FakeMdnsDaemon> mdns() const;
  std::shared_ptr<FakeKeepAwakeBackend::Record> keep_awake_record() const;
  // What every wol_sender() recorded (a fresh record after reset()).
  std::shared_ptr<FakeWolSender::Record> wol_record() const;
  std::shared_ptr<FakeMediaRecord> media_record() const;
  // Threads started (not refused), held ones included, in order.
  std::vector<std::string> spawned_threads() const;
  // Held bodies of that name not yet dropped.
  std::size_t held_count(const std::string& name) const;
  // Destroys the held bodies of that name, unrun.
  void drop_held(const std::string& name);
  // Notifiers made and not yet released.
  int live_power_notifiers() const;
  int live_display_notifiers() const;
  // Runs the callbacks of the newest live power notifier, or of the display
  // notifier; false when none lives.
  bool fire_sleep();
  bool fire_full_wake();
  bool fire_display_change();
  int user_activity_declarations() const;

  // ---- HostPlatform
  std::unique_ptr<htraits::ScreenCapturer> screen_capturer() override;
  std::unique_ptr<htraits::VideoEncoder> video_encoder(const VideoEncoderSettings& settings) override;
  std::unique_ptr<htraits::AudioCapturer> audio_capturer() override;
  std::unique_ptr<corvane_host_core::audio::AudioEncoder> audio_encoder() override;
  std::optional<std::string> audio_capture_unsupported() override;
  bool raise_current_thread_priority() override { return false; }
  std::expected<std::unique_ptr<htraits::InputInjector>, std::string> input_injector() override;
  std::unique_ptr<corvane_core::platform::ClipboardProvider> clipboard() override;
  std::unique_ptr<htraits::FileProvider> file_provider() override;
  std::unique_ptr<htraits::Displays> displays() override;
  std::unique_ptr<htraits::NetworkInterfaces> network_interfaces() override;
  std::expected<std::unique_ptr<Notifier>, std::string> spawn_power_notifier(Callback on_sleep,
                                                                             Callback on_full_wake) override;
  std::expected<std::unique_ptr<Notifier>, std::string> spawn_display_notifier(Callback on_change) override;
  std::unique_ptr<htraits::KeepAwakeBackend> keep_awake() override;
  std::optional<bool> screen_locked() override;
  corvane_host_core::permissions::PermissionState permissions() override;
  std::unique_ptr<htraits::WakeReaders> wake_readers() override;
  std::unique_ptr<htraits::WolSender> wol_sender() override;
  std::unique_ptr<htraits::HostFacts> host_facts() override;
  std::expected<void, std::string> declare_user_activity() override;
  std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> tailnet_verifier() override;
  std::expected<std::shared_ptr<corvane_core::platform::mdns::MdnsDaemon>, std::string> mdns_daemon() override;
  std::optional<corvane_core::ip::Address> tailscale_ipv4() override;
  std::expected<std::unique_ptr<corvane_host_core::host_platform::Thread>, std::string> spawn_thread(
      std::string name, std::function<void()> body) override;

  struct Live;  // the notifiers' shared count and callbacks
  // The display list and cursor, as they are at each query.
  std::vector<htraits::DisplayEntry> current_displays() const;
  std::optional<std::pair<double, double>> current_cursor() const;

 private:
  void reset_locked();

  mutable std::mutex mu_;
  std::optional<std::string> injector_refusal_;
  std::vector<htraits::DisplayEntry> displays_;
  std::optional<std::pair<double, double>> cursor_;
  std::shared_ptr<FakeCaptureSetup> capture_;  // shared with the capturers made under it
  std::shared_ptr<FakeMediaRecord> media_;
  std::optional<std::string> power_refusal_;
  std::optional<std::string> display_refusal_;
  std::optional<std::string> audio_unsupported_;
  AudioCapturerFactory audio_capturer_factory_;
  AudioEncoderFactory audio_encoder_factory_;
  std::optional<bool> screen_locked_;
  std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> verifier_;
  std::shared_ptr<FakeMdnsDaemon> mdns_;
  std::vector<htraits::InterfaceAddress> network_addresses_;
  std::optional<std::string> mdns_refusal_;
  std::optional<corvane_core::ip::Address> tailscale_ipv4_;
  std::set<std::string> refused_threads_;
  std::set<std::string> held_threads_;
  std::shared_ptr<RecordingInjector> injector_;
  FileProviderFactory file_provider_;
  std::optional<FakeWakeReaders> wake_readers_;
  std::shared_ptr<FakeWolSender::Record> wol_;
  ClipboardFactory clipboard_;
  std::shared_ptr<FakeKeepAwakeBackend::Record> keep_awake_record_;
  std::vector<std::string> spawned_;
  std::multimap<std::string, std::function<void()>> held_;
  std::shared_ptr<Live> live_;
  int activity_ = 0;
};

// The process's fake, installed as the host runtime's default platform at
// the first call. Call reset() on it at the start of a test.
FakeHostPlatform& fake_host_platform();

}  // namespace corvane_testkit
