/*
 * Stands in for the operating system behind the host: it hands out scripted capturers, encoders,
 * injectors, notifiers and threads, and records what the host does with them. Tests set the script
 * through the setters, which take mu_, and the host then calls the factory methods, which read it
 * under the same mutex. Most of the objects handed out hold shared records, so a test can look at
 * the results while the host runs or after it has let go. Notifier callbacks live apart under
 * their own mutex, and the fire methods call them with no lock held. Threads are real unless a
 * test refuses or holds them by name.
 */
#include "corvane_testkit/fake_host_platform.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "corvane_core/clock.h"

#include "corvane_host_core/io/spawned_thread.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/fake_file_provider.h"

namespace corvane_testkit {

namespace hp = corvane_host_core::host_platform;

// Registry of the notifiers now alive. It is shared with them, so a notifier destroyed after the
// platform still has a valid place to unregister from. It has its own mutex, so ending a notifier
// does not need the platform's.
struct FakeHostPlatform::Live {
  std::mutex mu;
  int power = 0;
  int display = 0;
  // The callbacks of each live notifier, newest last.
  std::vector<std::pair<std::uint64_t, std::pair<Callback, Callback>>> power_callbacks;
  std::vector<std::pair<std::uint64_t, Callback>> display_callbacks;
  // One sequence serves both kinds of notifier. Ids are not reused, so a destructor removes
  // exactly its own entry whatever the order of destruction.
  std::uint64_t next_id = 1;
};

namespace {

// Forwards to the fake's one recording injector, so the test sees every call.
class ForwardingInjector final : public htraits::InputInjector {
 public:
  using Result = std::expected<void, corvane_host_core::Error>;
  // Keeps the recorder it was made with. After a platform reset, an injector from before goes on
  // writing to the old recorder and leaves the new one untouched.
  explicit ForwardingInjector(std::shared_ptr<RecordingInjector> to) : to_(std::move(to)) {}
  Result inject_key(const corvane_proto::KeyEvent& key) override { return to_->inject_key(key); }
  Result inject_mouse(const corvane_proto::MouseEvent& pointer) override { return to_->inject_mouse(pointer); }
  Result release_held_input() override { return to_->release_held_input(); }
  std::optional<htraits::InputReleaseEvidence> input_release_evidence() override {
    return to_->input_release_evidence();
  }
  Result wake_display() override { return to_->wake_display(); }

 private:
  std::shared_ptr<RecordingInjector> to_;
};

// Plays the platform's capture setup: one frame per 1/fps while started.
class ScriptedCapturer final : public htraits::ScreenCapturer {
 public:
  ScriptedCapturer(std::shared_ptr<FakeCaptureSetup> setup, std::shared_ptr<FakeMediaRecord> record)
      : setup_(std::move(setup)), record_(std::move(record)) {
    std::lock_guard lock(record_->mu);
    ++record_->capturers;
  }

  std::expected<void, std::string> start() override {
    std::lock_guard lock(record_->mu);
    ++record_->starts;
    // Consumes the scripted failures one per call: with start_failures at 2, the first two starts
    // fail and the third succeeds. A refused start counts in both starts and failed_starts.
    if (setup_->start_failures > 0) {
      --setup_->start_failures;
      ++record_->failed_starts;
      return std::unexpected(setup_->start_error);
    }
    running_ = true;
    // A new start clears the fault and the per-stream frame count, so fault_after_frames applies
    // afresh to each stream. total_ is left alone on purpose of numbering: it carries on across
    // restarts.
    faulted_ = false;
    fault_taken_ = false;
    stream_frames_ = 0;
    // Makes the first frame due at once instead of one interval after the start.
    next_due_ = std::chrono::steady_clock::now();
    return {};
  }
  void stop() override {
    // Stopping twice, or before a successful start, is not counted, so stops matches streams that
    // really ran.
    if (!running_) return;
    running_ = false;
    std::lock_guard lock(record_->mu);
    ++record_->stops;
  }
  // With a zero timeout this returns a frame if one is already due and otherwise nothing, without
  // waiting for the next.
  std::optional<htraits::CapturedFrame> next_frame() override { return next_frame_timeout({}); }
  std::optional<htraits::CapturedFrame> next_frame_timeout(std::chrono::nanoseconds timeout) override {
    std::uint32_t fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<std::uint64_t> fault_after;
    {
      // The setup is copied under the record's mutex and the lock dropped, so the sleeps below do
      // not block the encoder or a test reading the record.
      std::lock_guard lock(record_->mu);
      fps = setup_->fps;
      width = setup_->width;
      height = setup_->height;
      fault_after = setup_->fault_after_frames;
    }
    if (!running_ || fps == 0 || faulted_) {
      // Nothing can arrive here, so the wait is cut to 20 ms: a 500 ms timeout returns after about
      // 20 ms, which lets the caller notice a stop or fault soon, while a polling loop still does
      // not spin.
      std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(timeout, std::chrono::milliseconds(20)));
      return std::nullopt;
    }
    // The fault comes in place of a frame: with a limit of 3, three frames are delivered and the
    // fourth call returns nothing. The caller then learns the reason from fatal_error.
    if (fault_after && stream_frames_ >= *fault_after) {
      faulted_ = true;
      return std::nullopt;
    }
    const auto now = std::chrono::steady_clock::now();
    // The next frame falls outside the caller's timeout, so the whole timeout is slept and
    // next_due_ is kept for a later call.
    if (next_due_ > now + timeout) {
      std::this_thread::sleep_for(timeout);
      return std::nullopt;
    }
    if (next_due_ > now) std::this_thread::sleep_until(next_due_);
    // Keeps a steady pace without bursts after a stall. At 50 fps the step is 20 ms: a frame due
    // at 100 ms and taken at 105 sets the next to 120, but one taken at 150 sets it to 150, so
    // missed frames are skipped and not made up.
    next_due_ = std::max(next_due_ + std::chrono::nanoseconds(1'000'000'000 / fps), std::chrono::steady_clock::now());
    ++stream_frames_;
    htraits::CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.timestamp_us = corvane_core::clock::monotonic_us();
    frame.pixels.assign(16, 0x5a);
    // Writes the running frame number into the first 8 bytes, lowest byte first, so frames can be
    // told apart: number 258 starts with 2, 1, 0. The buffer is 16 bytes whatever the width and
    // height say.
    for (int i = 0; i < 8; ++i) frame.pixels[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(total_ >> (8 * i));
    ++total_;
    std::lock_guard lock(record_->mu);
    ++record_->frames;
    return frame;
  }
  bool select_display(std::uint32_t display_id) override {
    std::lock_guard lock(record_->mu);
    // Recorded before the refusal check, so a test also sees refused requests. A refusal leaves
    // the earlier selection in place.
    record_->selected_displays.push_back(display_id);
    if (setup_->refuse_display == display_id) return false;
    display_ = display_id;
    return true;
  }
  void set_cursor_visible(bool visible) override {
    std::lock_guard lock(record_->mu);
    record_->cursor_visible.push_back(visible);
  }
  void set_frame_rate_ceiling(std::uint32_t fps) override {
    std::lock_guard lock(record_->mu);
    record_->frame_rate_ceilings.push_back(fps);
  }
  std::optional<std::string> fatal_error() override {
    // The fault is handed over once per stream; further calls return nothing until a new start
    // faults again.
    if (!faulted_ || fault_taken_) return std::nullopt;
    fault_taken_ = true;
    std::lock_guard lock(record_->mu);
    return setup_->fault;
  }
  std::optional<std::uint32_t> current_display() const override {
    // Display 1 is reported when none was selected, and nothing at all while stopped.
    return running_ ? std::optional<std::uint32_t>(display_.value_or(1)) : std::nullopt;
  }

 private:
  std::shared_ptr<FakeCaptureSetup> setup_;
  std::shared_ptr<FakeMediaRecord> record_;
  bool running_ = false;
  bool faulted_ = false;
  bool fault_taken_ = false;
  std::uint64_t stream_frames_ = 0;
  std::uint64_t total_ = 0;
  std::optional<std::uint32_t> display_;
  std::chrono::steady_clock::time_point next_due_{};
};

// FakeVideoEncoder, with what it is asked copied into the platform's record.
class RecordedEncoder final : public htraits::VideoEncoder {
 public:
  RecordedEncoder(std::shared_ptr<FakeCaptureSetup> setup, std::shared_ptr<FakeMediaRecord> record)
      : setup_(std::move(setup)), record_(std::move(record)) {}

  std::expected<htraits::EncodedPacket, std::string> encode(const htraits::CapturedFrame& frame,
                                                            bool force_keyframe) override {
    auto packet = inner_.encode(frame, force_keyframe);
    std::lock_guard lock(record_->mu);
    // Pads a small packet up to the scripted size but never cuts one: with payload_bytes at 1000,
    // a 40-byte packet grows to 1000 and a 1200-byte one stays. Errors and empty payloads pass
    // through unchanged.
    if (packet && !packet->payload.empty() && packet->payload.size() < setup_->payload_bytes) {
      packet->payload.resize(setup_->payload_bytes, 0x5a);
    }
    // Counts calls and not successes, so an encode that returned an error is included.
    ++record_->encoded;
    if (force_keyframe) ++record_->forced_keyframes;
    return packet;
  }
  void set_bitrate(std::uint32_t bits_per_second) override {
    inner_.set_bitrate(bits_per_second);
    std::lock_guard lock(record_->mu);
    record_->bitrates.push_back(bits_per_second);
  }
  void set_codec(bool hevc) override {
    inner_.set_codec(hevc);
    std::lock_guard lock(record_->mu);
    record_->codecs.push_back(hevc);
  }
  void resend_codec_config() override { inner_.resend_codec_config(); }

 private:
  FakeVideoEncoder inner_;
  std::shared_ptr<FakeCaptureSetup> setup_;
  std::shared_ptr<FakeMediaRecord> record_;
};

// The platform's display list and cursor, read at each call.
class LiveDisplays final : public htraits::Displays {
 public:
  // Holds a plain reference, so unlike the capturer and injector this object must not outlive the
  // platform.
  explicit LiveDisplays(const FakeHostPlatform& platform) : platform_(platform) {}
  std::vector<htraits::DisplayEntry> enumerate_displays() override { return snapshot().enumerate_displays(); }
  htraits::DisplayGeometry display_geometry(std::uint32_t id, std::uint32_t w, std::uint32_t h) override {
    return snapshot().display_geometry(id, w, h);
  }
  htraits::DisplayGeometry main_display_geometry(std::uint32_t w, std::uint32_t h) override {
    return snapshot().main_display_geometry(w, h);
  }
  std::optional<std::pair<double, double>> cursor_position() override { return platform_.current_cursor(); }

 private:
  // Built afresh for each query, so a change made with set_displays shows at the next call on an
  // object already handed out.
  FakeDisplays snapshot() const {
    FakeDisplays d;
    d.displays = platform_.current_displays();
    return d;
  }
  const FakeHostPlatform& platform_;
};

class FakePowerNotifier final : public hp::Notifier {
 public:
  FakePowerNotifier(std::shared_ptr<FakeHostPlatform::Live> live, std::uint64_t id) : live_(std::move(live)), id_(id) {}
  ~FakePowerNotifier() override {
    std::lock_guard lock(live_->mu);
    --live_->power;
    // Once this has run, a fire method cannot pick the callbacks any more, though a copy it took
    // just before may still be running.
    std::erase_if(live_->power_callbacks, [&](const auto& entry) { return entry.first == id_; });
  }

 private:
  std::shared_ptr<FakeHostPlatform::Live> live_;
  std::uint64_t id_;
};

class FakeDisplayNotifier final : public hp::Notifier {
 public:
  FakeDisplayNotifier(std::shared_ptr<FakeHostPlatform::Live> live, std::uint64_t id)
      : live_(std::move(live)), id_(id) {}
  ~FakeDisplayNotifier() override {
    std::lock_guard lock(live_->mu);
    --live_->display;
    std::erase_if(live_->display_callbacks, [&](const auto& entry) { return entry.first == id_; });
  }

 private:
  std::shared_ptr<FakeHostPlatform::Live> live_;
  std::uint64_t id_;
};

}  // namespace

// No lock is needed, since no other thread can know the object while it is being constructed.
FakeHostPlatform::FakeHostPlatform() : live_(std::make_shared<Live>()) { reset_locked(); }

void FakeHostPlatform::reset() {
  // Declared outside the locked block so the held bodies are destroyed after mu_ is released; what
  // they captured may call back into the platform as it goes.
  std::multimap<std::string, std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(held_);
    reset_locked();
  }
}

// The caller holds mu_, except in the constructor. Shared records are replaced and not cleared, so
// objects from before the reset keep writing to their old ones and cannot disturb the next test.
// The notifier registry is not touched: live notifiers stay registered until they are destroyed.
void FakeHostPlatform::reset_locked() {
  injector_refusal_.reset();
  displays_ = {{"Display 1 (1920x1080)", 1, 1920, 1080, true}};
  power_refusal_.reset();
  display_refusal_.reset();
  audio_unsupported_.reset();
  audio_capturer_factory_ = nullptr;
  audio_encoder_factory_ = nullptr;
  screen_locked_ = false;
  verifier_.reset();
  mdns_ = std::make_shared<FakeMdnsDaemon>();
  network_addresses_ = {{*corvane_core::ip::Address::parse("127.0.0.1"), true}};
  mdns_refusal_.reset();
  tailscale_ipv4_.reset();
  refused_threads_.clear();
  held_threads_.clear();
  injector_ = std::make_shared<RecordingInjector>();
  file_provider_ = nullptr;
  clipboard_ = nullptr;
  wake_readers_.reset();
  wol_ = std::make_shared<FakeWolSender::Record>();
  keep_awake_record_.reset();
  cursor_.reset();
  capture_ = std::make_shared<FakeCaptureSetup>();
  media_ = std::make_shared<FakeMediaRecord>();
  spawned_.clear();
  activity_ = 0;
}

void FakeHostPlatform::set_network_addresses(std::vector<htraits::InterfaceAddress> addresses) {
  std::lock_guard lock(mu_);
  network_addresses_ = std::move(addresses);
}

void FakeHostPlatform::set_mdns_refusal(std::optional<std::string> refusal) {
  std::lock_guard lock(mu_);
  mdns_refusal_ = std::move(refusal);
}

std::shared_ptr<FakeMdnsDaemon> FakeHostPlatform::mdns() const {
  std::lock_guard lock(mu_);
  return mdns_;
}

// Returns the same daemon that mdns() gives the test, so what the host does with it can be
// inspected there. A refusal applies to later calls and does not affect a daemon already handed
// out.
std::expected<std::shared_ptr<corvane_core::platform::mdns::MdnsDaemon>, std::string> FakeHostPlatform::mdns_daemon() {
  std::lock_guard lock(mu_);
  if (mdns_refusal_) return std::unexpected(*mdns_refusal_);
  return mdns_;
}

void FakeHostPlatform::set_injector_refusal(std::optional<std::string> refusal) {
  std::lock_guard lock(mu_);
  injector_refusal_ = std::move(refusal);
}
void FakeHostPlatform::set_displays(std::vector<htraits::DisplayEntry> displays) {
  std::lock_guard lock(mu_);
  displays_ = std::move(displays);
}
void FakeHostPlatform::set_cursor(std::optional<std::pair<double, double>> position) {
  std::lock_guard lock(mu_);
  cursor_ = position;
}
void FakeHostPlatform::set_capture(FakeCaptureSetup setup) {
  std::lock_guard lock(mu_);
  // Capturers already made keep playing the setup they were made with.
  capture_ = std::make_shared<FakeCaptureSetup>(std::move(setup));
}
std::shared_ptr<FakeMediaRecord> FakeHostPlatform::media_record() const {
  std::lock_guard lock(mu_);
  return media_;
}
std::vector<htraits::DisplayEntry> FakeHostPlatform::current_displays() const {
  std::lock_guard lock(mu_);
  return displays_;
}
std::optional<std::pair<double, double>> FakeHostPlatform::current_cursor() const {
  std::lock_guard lock(mu_);
  return cursor_;
}
void FakeHostPlatform::set_power_refusal(std::optional<std::string> refusal) {
  std::lock_guard lock(mu_);
  power_refusal_ = std::move(refusal);
}
void FakeHostPlatform::set_display_notifier_refusal(std::optional<std::string> refusal) {
  std::lock_guard lock(mu_);
  display_refusal_ = std::move(refusal);
}
void FakeHostPlatform::set_audio_unsupported(std::optional<std::string> reason) {
  std::lock_guard lock(mu_);
  audio_unsupported_ = std::move(reason);
}
void FakeHostPlatform::set_audio_backends(AudioCapturerFactory capturer, AudioEncoderFactory encoder) {
  std::lock_guard lock(mu_);
  audio_capturer_factory_ = std::move(capturer);
  audio_encoder_factory_ = std::move(encoder);
}
void FakeHostPlatform::set_screen_locked(std::optional<bool> locked) {
  std::lock_guard lock(mu_);
  screen_locked_ = locked;
}
void FakeHostPlatform::set_tailnet_verifier(
    std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> verifier) {
  std::lock_guard lock(mu_);
  verifier_ = std::move(verifier);
}
void FakeHostPlatform::set_tailscale_ipv4(std::optional<corvane_core::ip::Address> address) {
  std::lock_guard lock(mu_);
  tailscale_ipv4_ = address;
}
// Applies to later spawns of this name and lasts until reset.
void FakeHostPlatform::refuse_thread(const std::string& name) {
  std::lock_guard lock(mu_);
  refused_threads_.insert(name);
}
// Later spawns of this name appear to succeed, but their body is stored and never run. A thread
// already started is not affected.
void FakeHostPlatform::hold_thread(const std::string& name) {
  std::lock_guard lock(mu_);
  held_threads_.insert(name);
}

std::shared_ptr<RecordingInjector> FakeHostPlatform::injector() const {
  std::lock_guard lock(mu_);
  return injector_;
}
std::shared_ptr<FakeKeepAwakeBackend::Record> FakeHostPlatform::keep_awake_record() const {
  std::lock_guard lock(mu_);
  return keep_awake_record_;
}
std::vector<std::string> FakeHostPlatform::spawned_threads() const {
  std::lock_guard lock(mu_);
  return spawned_;
}
std::size_t FakeHostPlatform::held_count(const std::string& name) const {
  std::lock_guard lock(mu_);
  return held_.count(name);
}
// Destroys the stored bodies without running them, which releases whatever they captured. The name
// itself stays held, so a later spawn of it is stored again.
void FakeHostPlatform::drop_held(const std::string& name) {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    auto [first, last] = held_.equal_range(name);
    for (auto it = first; it != last; ++it) dropped.push_back(std::move(it->second));
    held_.erase(first, last);
  }
  // Destroyed here, outside the lock.
}
int FakeHostPlatform::live_power_notifiers() const {
  std::lock_guard lock(live_->mu);
  return live_->power;
}
int FakeHostPlatform::live_display_notifiers() const {
  std::lock_guard lock(live_->mu);
  return live_->display;
}
// Calls the newest live power notifier alone, and returns false when there is none. The callback
// is copied and called with the lock released, because it may end its own notifier, whose
// destructor takes the same mutex.
bool FakeHostPlatform::fire_sleep() {
  Callback cb;
  {
    std::lock_guard lock(live_->mu);
    if (live_->power_callbacks.empty()) return false;
    cb = live_->power_callbacks.back().second.first;
  }
  if (cb) cb();
  return true;
}
bool FakeHostPlatform::fire_full_wake() {
  Callback cb;
  {
    std::lock_guard lock(live_->mu);
    if (live_->power_callbacks.empty()) return false;
    // In the stored pair the first callback is for sleep and the second for full wake, in the
    // order spawn_power_notifier takes them.
    cb = live_->power_callbacks.back().second.second;
  }
  if (cb) cb();
  return true;
}
bool FakeHostPlatform::fire_display_change() {
  Callback cb;
  {
    std::lock_guard lock(live_->mu);
    if (live_->display_callbacks.empty()) return false;
    cb = live_->display_callbacks.back().second;
  }
  // An empty callback is skipped, yet the result is still true: it tells that a notifier was
  // registered, not that something ran.
  if (cb) cb();
  return true;
}
int FakeHostPlatform::user_activity_declarations() const {
  std::lock_guard lock(mu_);
  return activity_;
}

std::unique_ptr<htraits::ScreenCapturer> FakeHostPlatform::screen_capturer() {
  std::lock_guard lock(mu_);
  // Capturers and encoders made between two resets share one media record, so its counts are sums
  // over all of them.
  return std::make_unique<ScriptedCapturer>(capture_, media_);
}
std::unique_ptr<htraits::VideoEncoder> FakeHostPlatform::video_encoder(const VideoEncoderSettings&) {
  std::lock_guard lock(mu_);
  return std::make_unique<RecordedEncoder>(capture_, media_);
}
std::unique_ptr<htraits::AudioCapturer> FakeHostPlatform::audio_capturer() {
  std::lock_guard lock(mu_);
  // The factory runs while mu_ is held, so it should not call platform methods that take mu_. The
  // encoder factory below is under the same rule.
  if (audio_capturer_factory_) return audio_capturer_factory_();
  return std::make_unique<FakeAudioCapturer>();
}
std::unique_ptr<corvane_host_core::audio::AudioEncoder> FakeHostPlatform::audio_encoder() {
  std::lock_guard lock(mu_);
  if (audio_encoder_factory_) return audio_encoder_factory_();
  return std::make_unique<FakeAudioEncoder>();
}
std::optional<std::string> FakeHostPlatform::audio_capture_unsupported() {
  std::lock_guard lock(mu_);
  return audio_unsupported_;
}

std::expected<std::unique_ptr<htraits::InputInjector>, std::string> FakeHostPlatform::input_injector() {
  std::lock_guard lock(mu_);
  if (injector_refusal_) return std::unexpected(*injector_refusal_);
  // Each call makes a new wrapper around the one recorder, so input sent through several injectors
  // ends up in a single list.
  return std::make_unique<ForwardingInjector>(injector_);
}
std::unique_ptr<corvane_core::platform::ClipboardProvider> FakeHostPlatform::clipboard() {
  ClipboardFactory factory;
  {
    std::lock_guard lock(mu_);
    // Copied out so the factory runs with the lock released and may itself use the platform.
    // file_provider does the same.
    factory = clipboard_;
  }
  if (factory) return factory();
  return std::make_unique<FakeClipboardProvider>();
}
std::unique_ptr<htraits::FileProvider> FakeHostPlatform::file_provider() {
  FileProviderFactory factory;
  {
    std::lock_guard lock(mu_);
    factory = file_provider_;
  }
  if (factory) return factory();
  return std::make_unique<FakeFileProvider>();
}
void FakeHostPlatform::set_file_provider(FileProviderFactory factory) {
  std::lock_guard lock(mu_);
  file_provider_ = std::move(factory);
}
void FakeHostPlatform::set_clipboard(ClipboardFactory factory) {
  std::lock_guard lock(mu_);
  clipboard_ = std::move(factory);
}
std::unique_ptr<htraits::Displays> FakeHostPlatform::displays() { return std::make_unique<LiveDisplays>(*this); }
std::unique_ptr<htraits::NetworkInterfaces> FakeHostPlatform::network_interfaces() {
  auto n = std::make_unique<FakeNetworkInterfaces>();
  std::lock_guard lock(mu_);
  // A copy, so a later set_network_addresses reaches only objects made after it, unlike the
  // display list.
  n->addresses = network_addresses_;
  return n;
}

// The refusal is guarded by mu_ and the registry by its own mutex. They are taken one after the
// other and never together, so no lock order has to be kept. A refused spawn registers nothing and
// uses no id.
std::expected<std::unique_ptr<hp::Notifier>, std::string> FakeHostPlatform::spawn_power_notifier(Callback on_sleep,
                                                                                               Callback on_full_wake) {
  {
    std::lock_guard lock(mu_);
    if (power_refusal_) return std::unexpected(*power_refusal_);
  }
  std::lock_guard lock(live_->mu);
  const auto id = live_->next_id++;
  ++live_->power;
  // Appended at the end, which makes this the notifier the fire methods pick until a newer one
  // appears or it is destroyed.
  live_->power_callbacks.push_back({id, {std::move(on_sleep), std::move(on_full_wake)}});
  return std::make_unique<FakePowerNotifier>(live_, id);
}

std::expected<std::unique_ptr<hp::Notifier>, std::string> FakeHostPlatform::spawn_display_notifier(Callback on_change) {
  {
    std::lock_guard lock(mu_);
    if (display_refusal_) return std::unexpected(*display_refusal_);
  }
  std::lock_guard lock(live_->mu);
  const auto id = live_->next_id++;
  ++live_->display;
  live_->display_callbacks.push_back({id, std::move(on_change)});
  return std::make_unique<FakeDisplayNotifier>(live_, id);
}

std::unique_ptr<htraits::KeepAwakeBackend> FakeHostPlatform::keep_awake() {
  auto backend = std::make_unique<FakeKeepAwakeBackend>();
  std::lock_guard lock(mu_);
  // Just the latest backend's record is kept, so a test that wants an earlier one must fetch it
  // before the host asks again. It is null until the first request after a reset.
  keep_awake_record_ = backend->record();
  return backend;
}
std::optional<bool> FakeHostPlatform::screen_locked() {
  std::lock_guard lock(mu_);
  return screen_locked_;
}
corvane_host_core::permissions::PermissionState FakeHostPlatform::permissions() {
  using corvane_host_core::permissions::PermissionStatus;
  return {PermissionStatus::NotRequired, PermissionStatus::NotRequired};
}
std::unique_ptr<htraits::WakeReaders> FakeHostPlatform::wake_readers() {
  std::lock_guard lock(mu_);
  // Each caller gets its own copy of the scripted readers, so setting new ones does not change
  // those already handed out.
  if (wake_readers_) return std::make_unique<FakeWakeReaders>(*wake_readers_);
  return std::make_unique<FakeWakeReaders>();
}
void FakeHostPlatform::set_wake_readers(const FakeWakeReaders& readers) {
  std::lock_guard lock(mu_);
  wake_readers_ = readers;
}
std::unique_ptr<htraits::WolSender> FakeHostPlatform::wol_sender() {
  std::lock_guard lock(mu_);
  return std::make_unique<FakeWolSender>(wol_);
}
std::shared_ptr<FakeWolSender::Record> FakeHostPlatform::wol_record() const {
  std::lock_guard lock(mu_);
  return wol_;
}
std::unique_ptr<htraits::HostFacts> FakeHostPlatform::host_facts() { return std::make_unique<FakeHostFacts>(); }
std::expected<void, std::string> FakeHostPlatform::declare_user_activity() {
  std::lock_guard lock(mu_);
  ++activity_;
  return {};
}
std::shared_ptr<corvane_host_core::tailscale_whois::TailnetVerifier> FakeHostPlatform::tailnet_verifier() {
  std::lock_guard lock(mu_);
  return verifier_;
}

std::optional<corvane_core::ip::Address> FakeHostPlatform::tailscale_ipv4() {
  std::lock_guard lock(mu_);
  return tailscale_ipv4_;
}

// The checks run in a fixed order: a refused name fails and is not listed in spawned_, while a
// held one is listed like a started one. A name both refused and held is refused.
std::expected<std::unique_ptr<corvane_host_core::host_platform::Thread>, std::string> FakeHostPlatform::spawn_thread(
    std::string name, std::function<void()> body) {
  {
    std::lock_guard lock(mu_);
    if (refused_threads_.contains(name)) return std::unexpected(std::string("Resource temporarily unavailable"));
    spawned_.push_back(name);
    if (held_threads_.contains(name)) {
      // The body is moved into held_ and keeps its captures alive until drop_held or reset. The
      // caller gets a thread object that stands for one that never began.
      held_.emplace(name, std::move(body));
      return corvane_host_core::spawned_thread::never_started();
    }
  }
  // Reached with mu_ released, so starting the real thread does not hold up other users of the
  // platform.
  return corvane_host_core::spawned_thread::spawn(std::move(name), std::move(body));
}

// The first call creates the platform and installs it as the runtime's default, so it must come
// before host code that relies on that default. Later calls return the same object, and its state
// carries over between tests in a process unless reset is called.
FakeHostPlatform& fake_host_platform() {
  static const std::shared_ptr<FakeHostPlatform> platform = [] {
    auto p = std::make_shared<FakeHostPlatform>();
    corvane_host_runtime::host_runtime::set_default_platform(p);
    return p;
  }();
  return *platform;
}

}  // namespace corvane_testkit
