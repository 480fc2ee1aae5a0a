// The decode pump's thread and the real clock it runs on.
#include "corvane_viewer_core/io/pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "corvane_core/thread_name.h"
#include "corvane_testkit/viewer_fakes.h"

namespace pump_test {
namespace {

using namespace corvane_viewer_core::pump;
using corvane_testkit::RecordingDecoder;
using corvane_testkit::RecordingDisplaySink;
using std::chrono::milliseconds;

Au config_au() {
  Au au;
  au.data = {0, 0, 0, 1, 0x67, 0xc0};
  au.codec_config = true;
  return au;
}

// The tag goes in the last byte, where shown_tags looks for it; the keyframe argument changes both
// the flag and the fifth byte.
Au frame_au(std::uint8_t tag, bool keyframe = false) {
  Au au;
  au.data = {0, 0, 0, 1, static_cast<std::uint8_t>(keyframe ? 0x65 : 0x41), tag};
  au.keyframe = keyframe;
  return au;
}

// Relies on each recorded picture ending with the last byte of the unit it was made from.
std::vector<int> shown_tags(const RecordingDisplaySink& sink) {
  std::vector<int> out;
  for (const auto& p : sink.pictures()) out.push_back(p.data.back());
  return out;
}

TEST(PumpThread, NamedAndEndsWhenTheLastSenderGoes) {
  auto [tx, rx] = au_channel();
  auto [dtx, drx] = corvane_viewer_core::traits::decoded_channel();
  auto log = std::make_shared<RecordingDecoder::Log>();
  auto sink = std::make_shared<RecordingDisplaySink>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::string thread_name;
  RecordingDecoder::Options options;
  // The callback runs on the pump's thread, so the name it reads is that thread's. The test reads
  // the string only after join(), so the two accesses cannot overlap.
  options.on_call = [&thread_name](const RecordingDecoder::Call&) {
    char buf[corvane_core::thread_name::MAX_LEN + 1];
    thread_name = std::string(corvane_core::thread_name::current(buf));
  };
  // The decoder and both receivers move into the pump; the test keeps its view of the run through
  // the shared log and sink.
  auto pump = VideoDecodePump::start(std::make_unique<RecordingDecoder>(std::move(dtx), log, std::move(options)), std::move(rx),
                                     std::move(drx), sink, flag, CushionConfig{});
  ASSERT_TRUE(pump);
  auto second = tx;  // two senders: both must go
  tx.send(config_au());
  second.send(frame_au(1, true));
  { auto gone = std::move(tx); }
  // One sender is already gone here; frame 2 must still get through, as the channel ends only with
  // the last sender.
  second.send(frame_au(2));
  { auto gone = std::move(second); }
  // Returns only because no sender is left; with one still alive the thread would go on waiting
  // for input.
  pump->join();
  EXPECT_EQ(shown_tags(*sink), (std::vector<int>{1, 2}));
  EXPECT_EQ(thread_name, "corvane-vdecode");
  EXPECT_TRUE(log->dropped) << "the thread drops the decoder when it ends";
}

TEST(PumpThread, RealClockDeliversWhatWasSentBeforeTheLastSenderWent) {
  auto [tx, rx] = au_channel();
  RealClock clock;
  // The queue is empty but a sender is alive, hence Timeout and not Disconnected.
  EXPECT_EQ(clock.recv_timeout(rx, milliseconds(1)).error(), corvane_core::channel::RecvError::Timeout);
  tx.send(frame_au(1));
  tx.send(frame_au(2));
  { auto gone = std::move(tx); }
  EXPECT_EQ(clock.recv(rx)->data.back(), 1);
  EXPECT_EQ(clock.recv_timeout(rx, milliseconds(1))->data.back(), 2);
  // This wait has no limit, so it returns only because the sender is gone and the queue has been
  // drained.
  EXPECT_FALSE(clock.recv(rx));
  EXPECT_EQ(clock.recv_timeout(rx, milliseconds(1)).error(), corvane_core::channel::RecvError::Disconnected);
}

}  // namespace
}  // namespace pump_test
