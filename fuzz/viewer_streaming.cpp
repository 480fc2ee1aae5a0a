// Frames from a host into a streaming viewer session's dispatch
// (Streaming::on_media). The input is a run of records; the first byte of
// each picks how the frame is made:
//   0: raw      [type][flags][u16 BE length][body]      fed as it is
//   1: sealed   [type][flags][u16 BE length][plaintext] sealed by the host
//   2: lost     one sealed message the viewer never sees (a nonce gap)
//   3: tick     the input drain and a receiver report
// so every control handler, the clipboard and file paths and the answers
// sealed from the dispatch are reached. Keys and ephemerals are fixed; the
// session's state files go to a scratch folder. Checks: no crash or throw,
// and every frame the viewer sends is sealed with flags 0x0c and counter 0
// and opens on the host side.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <vector>

#include <unistd.h>

#include "corvane_core/crypto.h"
#include "corvane_desktop/viewer_streaming.h"
#include "corvane_proto/frame.h"
#include "fixed_noise.h"
#include "quiet_logs.h"

namespace {
namespace vr = corvane_desktop::viewer_runtime;
namespace vt = corvane_viewer_core::traits;
using Bytes = std::vector<std::uint8_t>;

class Transport final : public vr::ViewerTransport {
 public:
  void send(vr::Source, Bytes frame) override { sent.push_back(std::move(frame)); }
  std::vector<Bytes> sent;
};

class Sink final : public vt::VideoDisplaySink {
 public:
  void enqueue_decoded(vt::DecodedSample) override {}
  std::uint64_t frame_count_snapshot() override { return frames; }
  bool has_received_decodable_frame() override { return frames > 0; }
  void set_remote_cursor(std::optional<std::pair<double, double>> p) override {
    if (p && (!(p->first >= 0 && p->first <= 1) || !(p->second >= 0 && p->second <= 1))) std::abort();
  }
  std::optional<corvane_viewer_core::display_trace::DisplayTraceSnapshot> take_media_trace_snapshot() override {
    return std::nullopt;
  }
  void request_renderer_metrics() override {}
  std::uint64_t frames = 0;
};

class Audio final : public vt::AudioOutput {
 public:
  vt::Status configure(vt::ByteView) override { return {}; }
  void play(vt::ByteView) override {}
};

class Clipboard final : public corvane_core::platform::ClipboardProvider {
 public:
  bool supports_images() override { return true; }
  std::optional<corvane_core::platform::MarkedItem> poll_change_marked() override { return std::nullopt; }
  std::optional<corvane_core::platform::MarkedItem> read_item_marked() override { return std::nullopt; }
  void write_text_marked(std::string_view, bool) override {}
  void write_image_png_marked(std::span<const std::uint8_t> png, bool) override {
    if (png.size() > corvane_desktop::blob_clipboard::IMAGE_CAP) std::abort();
  }
};

void scratch_state() {
  static const bool done = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("cv-fuzz-streaming-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  scratch_state();
  std::span<const std::uint8_t> input(data, size);
  auto [viewer, host] = fuzz_noise::fixed_session_pair();
  vr::StreamingInit init;
  init.noise = std::move(viewer);
  init.session_id = "fuzz-session";
  init.host_device_id = "fuzz-host";
  init.host_key = Bytes(32, 1);
  init.features = {true, true, true};
  init.host_file_caps = 0x07;
  init.reassembler_seed = 0x5eed;
  const auto t0 = vr::Instant{} + std::chrono::seconds(100);
  init.epoch = t0;
  Transport transport;
  init.transport = &transport;
  init.source = vr::Source::Lan;
  vr::Streaming s(std::move(init));
  Sink sink;
  Audio audio;
  Clipboard clipboard;
  auto [pump_tx, pump_rx] = corvane_viewer_core::pump::au_channel();
  auto cap_w = std::make_shared<corvane_viewer_linux::window::F64Cell>(1280.0);
  auto cap_h = std::make_shared<corvane_viewer_linux::window::F64Cell>(720.0);
  corvane_viewer_core::mailbox::InputMailbox mailbox;
  auto now = t0;
  while (!input.empty()) {
    const std::uint8_t op = input[0] % 4;
    input = input.subspan(1);
    now += std::chrono::milliseconds(7);
    if (op == 2) {
      (void)host.encrypt_v2(Bytes{0}).value();
      continue;
    }
    if (op == 3) {
      mailbox.enqueue(corvane_proto::MouseEvent{1, 2, corvane_proto::MouseEventType::Move, 0, 0, 0});
      s.drain_and_seal_input(mailbox, &sink, now);
      (void)s.send_receiver_report(sink.frames++, std::chrono::milliseconds(999));
      continue;
    }
    if (input.size() < 4) break;
    const std::uint8_t type = input[0];
    const std::uint8_t flags = input[1];
    const std::size_t len = std::min<std::size_t>((input[2] << 8) | input[3], input.size() - 4);
    const auto bytes = input.subspan(4, len);
    input = input.subspan(4 + len);
    Bytes body(bytes.begin(), bytes.end());
    if (op == 1) {
      auto sealed = host.encrypt_v2(bytes);
      if (!sealed) continue;
      body = std::move(*sealed);
    }
    const Bytes frame = corvane_proto::build_raw_message(type, flags, 0, body);
    (void)s.on_media(frame, pump_tx, &audio, &clipboard, &sink, cap_w, cap_h, now, now);
    while (pump_rx.try_recv()) {
    }
  }
  for (const auto& f : transport.sent) {
    if (f.size() < 8 || f[1] != 0x0c || f[2] != 0 || f[3] != 0) std::abort();
    if (!host.decrypt_v2(std::span(f).subspan(8))) std::abort();
  }
  return 0;
}
