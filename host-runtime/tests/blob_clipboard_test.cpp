/*
 * Drives the clipboard image transfer in both directions by calling it directly with decoded
 * frames and made-up instants, so no socket or real waiting is involved. An outgoing image starts
 * with an offer from begin_send_marked and goes on through tick. An incoming one starts with a
 * viewer's offer to on_frame and ends with the image in the result's png. The helpers build the
 * viewer's frames with the same session id and 64,000-byte chunks. The last test joins the object
 * to the blob engine over a link that drops frames, where only resends and repeated acks can
 * complete an image.
 */
#include "corvane_host_runtime/blob_clipboard.h"

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane_proto/message_type.h"
#include "corvane_testkit/log_capture.h"

namespace blob_clipboard_test {
namespace {

namespace bc = corvane_host_runtime::blob_clipboard;
namespace be = corvane_proto::blob_engine;
namespace blob = corvane_proto::blob;
namespace mt = corvane_proto::msg_type;
using corvane_proto::Bytes;
using corvane_testkit::LogCapture;

constexpr std::string_view SID = "sess-c";

using namespace std::chrono_literals;

// The instant the tests count from.
constexpr be::Instant T0{};

// The bytes are a pure function of index and salt, so a test can rebuild an image to compare it.
// The i / 977 term matters: i * 13 repeats after 256 bytes and 64,000 is a multiple of 256, so
// without it all full chunks would be equal and a mix-up between them would go unseen.
Bytes image(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 13 + salt + i / 977) & 0xff);
  return b;
}

// accept_images false builds the object with images refused from the start, as when auto sync is
// off.
bc::ClipboardBlobs make(bool accept_images = true) { return bc::ClipboardBlobs(std::string(SID), bc::image_limits(accept_images)); }

// The digest is the real one of png unless a test hands in another, which is how a failed
// verification is provoked.
blob::BlobOffer viewer_offer(std::uint32_t xfer, const Bytes& png, bool sensitive = false,
                             std::optional<blob::Sha256> digest = std::nullopt) {
  return blob::BlobOffer{std::string(SID), xfer, blob::BlobKind::ClipboardPng, "clipboard.png", "image/png",
                         png.size(), digest.value_or(be::sha256(png)), 64'000, "", "", sensitive};
}

// The index is widened to 64 bits before the multiplication. The last chunk may be shorter: for
// 100,000 bytes, chunk 1 starts at 64,000 and holds 36,000.
blob::BlobChunk chunk(std::uint32_t xfer, const Bytes& png, std::uint32_t index) {
  const auto from = static_cast<std::ptrdiff_t>(std::uint64_t{index} * 64'000);
  const auto len = static_cast<std::ptrdiff_t>(be::expected_chunk_len(png.size(), 64'000, index));
  return blob::BlobChunk{std::string(SID), xfer, index, Bytes(png.begin() + from, png.begin() + from + len)};
}

// The cap is inclusive: 4 MiB (4,194,304 bytes) is offered and one byte more is not. An empty
// image and a peer without the capability are turned down as well, each with its own log line.
TEST(ClipboardBlobsSend, WhatIsOfferedAndWhatIsNot) {
  struct Case {
    std::size_t bytes;
    bool peer;
    std::string_view log;  // empty: offered
  } cases[] = {
      {4'194'304, true, ""},
      {4'194'305, true, "clipboard image over cap — not offered"},
      {0, true, "clipboard image not offered: empty image"},
      {1'000, false, "clipboard image not offered"},
  };
  // Each case gets a fresh object, because an offer left in flight by the case before would block
  // the next one.
  for (const auto& c : cases) {
    auto cb = make();
    LogCapture logs;
    auto offer = cb.begin_send_marked(c.peer, image(c.bytes), false, 64'000, T0);
    if (c.log.empty()) {
      ASSERT_TRUE(offer);
      EXPECT_EQ(offer->first, mt::BLOB_OFFER);
      auto o = blob::decode_offer(offer->second).value();
      EXPECT_EQ(o.size, c.bytes);
      EXPECT_EQ(o.name, "clipboard.png");
      EXPECT_EQ(o.mime, "image/png");
      EXPECT_EQ(o.sha256, be::sha256(image(c.bytes)));
      EXPECT_TRUE(logs.contains("clipboard image offered"));
    } else {
      EXPECT_FALSE(offer) << c.bytes;
      ASSERT_TRUE(logs.contains(c.log)) << logs.dump();
      if (c.bytes > bc::IMAGE_CAP) {
        EXPECT_EQ(*logs.find(c.log)->field("cap"), "4194304");
      }
      if (!c.peer) {
        EXPECT_EQ(*logs.find(c.log)->field("peer_caps"), "false");
      }
    }
  }
  // The first offer is never answered, so it still occupies the one outgoing slot when the second
  // image comes.
  auto cb = make();
  ASSERT_TRUE(cb.begin_send_marked(true, image(10), false, 64'000, T0));
  LogCapture logs;
  EXPECT_FALSE(cb.begin_send_marked(true, image(20), false, 64'000, T0));
  EXPECT_TRUE(logs.contains("clipboard image dropped: a transfer is already in flight"));
}

TEST(ClipboardBlobsSend, TransferIdsCountFromOneAndSkipZero) {
  auto cb = make();
  std::vector<std::uint32_t> ids;
  // Offers an image and then reports it done, which frees the slot for the next call. The ids land
  // in ids in the order they were given out.
  auto offer_one = [&] {
    auto offer = cb.begin_send_marked(true, image(10), true, 64'000, T0);
    ASSERT_TRUE(offer);
    auto o = blob::decode_offer(offer->second).value();
    EXPECT_TRUE(o.sensitive);
    ids.push_back(o.xfer_id);
    (void)cb.on_frame(blob::BlobDone{std::string(SID), o.xfer_id, true, ""}, T0);
  };
  offer_one();
  offer_one();
  // Puts the counter on its last 32-bit value. The step after it would wrap to 0, which is
  // skipped, so the id that follows 0xFFFFFFFF is 1.
  cb.set_next_xfer_id(0xFFFF'FFFF);
  offer_one();
  offer_one();
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 0xFFFF'FFFF, 1}));
}

TEST(ClipboardBlobsSend, AStalledOutboundImageIsAbortedAfter30s) {
  auto cb = make();
  // The offer goes out at 1,000 ms and is never accepted, so 30,999 ms is still 1 ms short of the
  // 30 s limit and 31,000 ms reaches it.
  ASSERT_TRUE(cb.begin_send_marked(true, image(10), false, 64'000, T0 + 1'000ms));
  EXPECT_TRUE(cb.tick(T0 + 30'999ms).empty());
  auto out = cb.tick(T0 + 31'000ms);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(blob::decode_abort(out[0].second).value().reason, "timed out");
  EXPECT_FALSE(cb.sending());
}

TEST(ClipboardBlobsReceive, AnImageArrivesWhileASecondOfferIsTurnedAway) {
  auto cb = make();
  const Bytes png = image(640'000);  // 10 chunks
  auto accepted = cb.on_frame(viewer_offer(5, png, true), T0);
  ASSERT_EQ(accepted.out.size(), 1u);
  EXPECT_TRUE(blob::decode_accept(accepted.out[0].second).value().accepted);
  EXPECT_EQ(blob::decode_accept(accepted.out[0].second).value().window, 4);

  auto busy = cb.on_frame(viewer_offer(6, image(10)), T0);
  ASSERT_EQ(busy.out.size(), 1u);
  EXPECT_EQ(busy.out[0].first, mt::BLOB_ABORT);
  EXPECT_EQ(blob::decode_abort(busy.out[0].second).value().reason, "a clipboard transfer is already in progress");

  // Three of the ten chunks give the label 3/10; the busy offer before them must not have
  // disturbed the running receive.
  for (std::uint32_t i = 0; i < 3; ++i) (void)cb.on_frame(chunk(5, png, i), T0 + 10ms);
  EXPECT_EQ(bc::progress_label(cb.sending(), cb.receiving(), cb.receive_progress()), "receiving image 3/10");
  bc::FrameResult last;
  for (std::uint32_t i = 3; i < 10; ++i) last = cb.on_frame(chunk(5, png, i), T0 + 20ms);
  ASSERT_TRUE(last.png);
  EXPECT_EQ(*last.png, png);
  EXPECT_TRUE(cb.last_received_sensitive());
  ASSERT_FALSE(last.out.empty());
  EXPECT_EQ(last.out.back().first, mt::BLOB_DONE);
  EXPECT_TRUE(blob::decode_done(last.out.back().second).value().ok);
  EXPECT_FALSE(cb.receiving());
}

TEST(ClipboardBlobsReceive, ABadDigestIsNotHandedOnAndTheViewerHearsWhy) {
  auto cb = make();
  const Bytes png = image(100'000);
  auto wrong = be::sha256(png);
  // One flipped bit in the offered digest is enough. Both chunks of the 100,000 bytes still
  // arrive, so the failure shows only at the final check.
  wrong[5] ^= 0x40;
  (void)cb.on_frame(viewer_offer(9, png, false, wrong), T0);
  (void)cb.on_frame(chunk(9, png, 0), T0);
  auto last = cb.on_frame(chunk(9, png, 1), T0);
  EXPECT_FALSE(last.png);
  auto done = blob::decode_done(last.out.back().second).value();
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.detail, "verification failed");
}

TEST(ClipboardBlobsReceive, WithAutoSyncOffOffersAreRefusedAndARunningReceiveStopsSilently) {
  auto off = make(false);
  auto refused = off.on_frame(viewer_offer(1, image(10)), T0);
  ASSERT_EQ(refused.out.size(), 1u);
  EXPECT_FALSE(blob::decode_accept(refused.out[0].second).value().accepted);

  auto cb = make();
  const Bytes png = image(200'000);
  (void)cb.on_frame(viewer_offer(2, png), T0);
  ASSERT_TRUE(cb.receiving());
  // The limits are changed in the middle of a receive. That drops the transfer without a message
  // to the viewer, and the chunk that arrives late then gets no answer either.
  auto limits = cb.limits();
  limits.accept_png = false;
  cb.set_limits(limits);
  EXPECT_FALSE(cb.receiving());
  auto late = cb.on_frame(chunk(2, png, 0), T0);
  EXPECT_TRUE(late.out.empty());
  // Frames for transfers that are not current are ignored.
  auto stray = make().on_frame(blob::BlobAck{std::string(SID), 77, 1, {}}, T0);
  EXPECT_TRUE(stray.out.empty());
}

// With both directions active the label speaks of the receive. Without a known progress it leaves
// out the count, and with nothing running there is no label at all.
TEST(ClipboardBlobsLabels, ReceivingWinsOverSending) {
  EXPECT_EQ(bc::progress_label(true, true, std::pair{3u, 10u}), "receiving image 3/10");
  EXPECT_EQ(bc::progress_label(false, true, std::nullopt), "receiving image");
  EXPECT_EQ(bc::progress_label(true, false, std::nullopt), "sending image");
  EXPECT_EQ(bc::progress_label(false, false, std::nullopt), std::nullopt);
}

// Both directions over a link that loses frames (seeded), with the blob
// engine as the viewer's end.
TEST(ClipboardBlobsLink, ImagesCrossALossyLinkBothWays) {
  // The fixed seed makes the same frames get lost on each run of a given build. Values 0 to 14 out
  // of 0 to 99 count as lost, so about 15 % of the frames vanish.
  std::mt19937 rng(20261217);
  auto lost = [&] { return std::uniform_int_distribution<int>(0, 99)(rng) < 15; };
  const Bytes out_png = image(1'500'000, 1);
  const Bytes in_png = image(900'000, 2);
  auto cb = make();

  // Host to viewer.
  auto offer = cb.begin_send_marked(true, out_png, false, 64'000, T0);
  ASSERT_TRUE(offer);
  // std::get throws if the offer was not accepted, which fails the test here. Only the receiver is
  // moved out of the verdict; its accept frame is still used below.
  auto verdict = be::BlobReceiver::on_offer(blob::decode_offer(offer->second).value(), bc::image_limits(true), T0);
  auto& acc = std::get<be::BlobReceiver::Accept>(verdict);
  be::BlobReceiver viewer = std::move(acc.receiver);
  (void)cb.on_frame(acc.accept, T0);
  std::optional<Bytes> got;
  // The bound is 120 s of virtual time in 10 ms steps, so a transfer that stops progressing ends
  // the loop and fails the check on got.
  for (auto t = T0 + 10ms; t < T0 + 120'000ms && !got; t += 10ms) {
    for (auto& [type, body] : cb.tick(t)) {
      if (type != mt::BLOB_CHUNK || lost()) continue;
      auto ack = viewer.on_chunk(blob::decode_chunk(body).value(), t);
      ASSERT_TRUE(ack.has_value());
      // The image is complete when the viewer holds all chunks. Its done is delivered without a
      // chance of loss, since this test is about lost chunks and acks.
      if (viewer.held() == viewer.total()) {
        got = viewer.finish([](corvane_proto::ByteView b) { return bc::sha256(b); }).value();
        (void)cb.on_frame(viewer.done(true, ""), t);
      } else if (*ack && !lost()) {
        (void)cb.on_frame(**ack, t);
      }
    }
    if (!got && !lost()) (void)cb.on_frame(viewer.ack(), t);  // the viewer's periodic ack
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, out_png);
  EXPECT_FALSE(cb.sending());

  // Viewer to host.
  auto sender = be::VecSender::create(1, std::string(SID), 7, blob::BlobKind::ClipboardPng, "clipboard.png",
                                      "image/png", in_png, be::sha256(in_png), 64'000, T0)
                    .value();
  auto accepted = cb.on_frame(sender.offer(), T0);
  ASSERT_TRUE(sender.on_accept(blob::decode_accept(accepted.out.at(0).second).value(), T0).has_value());
  std::optional<Bytes> landed;
  for (auto t = T0 + 10ms; t < T0 + 120'000ms && !landed; t += 10ms) {
    (void)cb.tick(t);
    (void)sender.on_tick(t);
    while (auto c = sender.next_chunk(t)) {
      // The sender already counts this chunk as sent, so dropping it here means that only a later
      // resend can bring it across.
      if (lost()) continue;
      auto r = cb.on_frame(*c, t);
      if (r.png) landed = std::move(r.png);
      for (auto& [type, body] : r.out) {
        if (type == mt::BLOB_ACK && !lost()) (void)sender.on_ack(blob::decode_ack(body).value(), t);
      }
    }
  }
  ASSERT_TRUE(landed);
  EXPECT_EQ(*landed, in_png);
}

}  // namespace
}  // namespace blob_clipboard_test
