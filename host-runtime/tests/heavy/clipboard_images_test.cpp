// Clipboard images end to end on a real X server: an image xclip copied is
// found by the GTK clipboard's poll, offered by the image exchange, carried
// to the blob engine's receiver over a link that loses frames, sent back the
// same way and written to the clipboard, where xclip reads the same bytes.
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane_host_runtime/blob_clipboard.h"
#include "corvane_platform_linux/clipboard.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace clipboard_images_test {
namespace {

corvane_testkit::ChildOptions quick_child() {
  corvane_testkit::ChildOptions o;
  o.timeout = std::chrono::seconds(10);
  return o;
}

namespace bc = corvane_host_runtime::blob_clipboard;
namespace be = corvane_proto::blob_engine;
namespace blob = corvane_proto::blob;
namespace cb = corvane_platform_linux::clipboard;
namespace mt = corvane_proto::msg_type;
using corvane_core::platform::ClipboardImage;
using corvane_proto::Bytes;
using namespace std::chrono_literals;


// The instant the tests count from.
constexpr be::Instant T0{};

// Carries one image from `host` to a blob-engine receiver; 15 % of the
// frames each way are lost.
std::optional<Bytes> carry_to_viewer(bc::ClipboardBlobs& host, const std::pair<std::uint8_t, Bytes>& offer,
                                     std::mt19937& rng) {
  auto lost = [&] { return std::uniform_int_distribution<int>(0, 99)(rng) < 15; };
  auto verdict = be::BlobReceiver::on_offer(blob::decode_offer(offer.second).value(), bc::image_limits(true), T0);
  auto* acc = std::get_if<be::BlobReceiver::Accept>(&verdict);
  if (!acc) return std::nullopt;
  be::BlobReceiver viewer = std::move(acc->receiver);
  (void)host.on_frame(acc->accept, T0);
  for (auto t = T0 + 10ms; t < T0 + 120'000ms; t += 10ms) {
    for (auto& [type, body] : host.tick(t)) {
      if (type != mt::BLOB_CHUNK || lost()) continue;
      auto ack = viewer.on_chunk(blob::decode_chunk(body).value(), t);
      if (!ack) return std::nullopt;
      if (viewer.held() == viewer.total()) {
        auto png = viewer.finish([](corvane_proto::ByteView b) { return bc::sha256(b); });
        (void)host.on_frame(viewer.done(png.has_value(), ""), t);
        if (!png) return std::nullopt;
        return std::move(*png);
      }
      if (*ack && !lost()) (void)host.on_frame(**ack, t);
    }
    if (!lost()) (void)host.on_frame(viewer.ack(), t);
  }
  return std::nullopt;
}

// Sends `png` from a blob-engine sender to `host`; what the host received.
std::optional<Bytes> carry_to_host(bc::ClipboardBlobs& host, const Bytes& png, std::mt19937& rng) {
  auto lost = [&] { return std::uniform_int_distribution<int>(0, 99)(rng) < 15; };
  auto sender = be::VecSender::create(1, host.session_id(), 9, blob::BlobKind::ClipboardPng, "clipboard.png",
                                      "image/png", png, bc::sha256(png), 64'000, T0);
  if (!sender) return std::nullopt;
  auto accepted = host.on_frame(sender->offer(), T0);
  if (accepted.out.empty() || !sender->on_accept(blob::decode_accept(accepted.out[0].second).value(), T0)) {
    return std::nullopt;
  }
  for (auto t = T0 + 10ms; t < T0 + 120'000ms; t += 10ms) {
    (void)host.tick(t);
    (void)sender->on_tick(t);
    while (auto c = sender->next_chunk(t)) {
      if (lost()) continue;
      auto r = host.on_frame(*c, t);
      if (r.png) return std::move(r.png);
      for (auto& [type, body] : r.out) {
        if (type == mt::BLOB_ACK && !lost()) (void)sender->on_ack(blob::decode_ack(body).value(), t);
      }
    }
  }
  return std::nullopt;
}

TEST(ClipboardImagesOnXvfb, AnImageGoesToTheViewerAndBackUnchanged) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ASSERT_FALSE(corvane_testkit::XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  corvane_testkit::TempDir dir;
  Bytes png{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::mt19937 rng(42);
  while (png.size() < 1'200'000) png.push_back(static_cast<std::uint8_t>(rng()));
  corvane_testkit::write_file(dir.path() / "copied.png", std::string(png.begin(), png.end()));

  corvane_testkit::XvfbGtk::run_on_worker([&] {
    cb::Timeouts timeouts;
    timeouts.read = 2s;  // the selection transfer of 1.2 MB may take longer on a loaded machine
    auto made = cb::make_gtk_clipboard(timeouts);
    ASSERT_TRUE(made.has_value());
    auto& provider = **made;
    (void)provider.poll_change_marked();
    corvane_testkit::BackgroundChild owner({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-t", "image/png",
                                            "-i", (dir.path() / "copied.png").string()});
    std::optional<corvane_core::platform::MarkedItem> local;
    for (int i = 0; i < 200 && !local; ++i) {
      local = provider.poll_change_marked();
      if (!local) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(local);
    ASSERT_TRUE(std::holds_alternative<ClipboardImage>(local->item));

    bc::ClipboardBlobs host("sess-x", bc::image_limits(provider.supports_images()));
    auto offer = host.begin_send_marked(true, std::get<ClipboardImage>(local->item).png, local->sensitive, 64'000, T0);
    ASSERT_TRUE(offer);
    auto at_viewer = carry_to_viewer(host, *offer, rng);
    ASSERT_TRUE(at_viewer);
    EXPECT_EQ(*at_viewer, png);

    auto back = carry_to_host(host, *at_viewer, rng);
    ASSERT_TRUE(back);
    provider.write_image_png_marked(*back, host.last_received_sensitive());
    auto read = corvane_testkit::run_child(
        {"/usr/bin/xclip", "-selection", "clipboard", "-o", "-t", "image/png"}, quick_child());
    EXPECT_EQ(read.exit_code, 0);
    EXPECT_TRUE(read.out == std::string(png.begin(), png.end()));
    // Our own write is not a local change.
    EXPECT_FALSE(provider.poll_change_marked());
  });
}

}  // namespace
}  // namespace clipboard_images_test
