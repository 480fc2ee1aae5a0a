// The relay client's pieces that need no relay: the registration frame and
// the handle's queue accounting.
#include "corvane_host_core/io/relay.h"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvane_core/recovery.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "relay_inbound_fake.h"

namespace relay_test {
namespace {
using namespace corvane_host_core::transport::relay;
using corvane_proto::Bytes;
using corvane_proto::Value;
namespace mt = corvane_proto::msg_type;
namespace storage = corvane_core::storage;

const RelayIdentity kIdentity{"host-1", "Desk", "Linux", "0.0.103"};
// Nothing listens on port 1 of the loopback address.
const std::string kDeadUrl = "ws://127.0.0.1:1/ws";

std::vector<Value> elements(const Bytes& frame, Bytes& keep) {
  keep.assign(frame.begin() + corvane_proto::FRAME_HEADER_LEN, frame.end());
  return corvane_proto::read_body(keep).value_or(std::vector<Value>{});
}

void add_client(const std::string& id) {
  ASSERT_TRUE(storage::add_paired_client_with_origin(id, std::string(43, 'A') + "=", "n",
                                                     storage::PairingOrigin::Code));
}

TEST(RelayRegistration, CarriesTheStoredTokenWithTheRosterOrNothing) {
  corvane_testkit::TempStateDir state;
  Bytes keep;

  // No token: four texts, and the roster is not read.
  add_client("viewer-b");
  add_client("viewer-a");
  auto el = elements(register_msg(kIdentity, "wss://relay.example/ws", false), keep);
  ASSERT_EQ(el.size(), 4u);
  EXPECT_EQ(el[0].as_raw_str(), "host-1");
  EXPECT_EQ(el[1].as_raw_str(), "Desk");
  EXPECT_EQ(el[2].as_raw_str(), "Linux");
  EXPECT_EQ(el[3].as_raw_str(), "0.0.103");

  // An empty stored token is no token.
  ASSERT_TRUE(storage::save_agent_token(""));
  EXPECT_EQ(elements(register_msg(kIdentity, "wss://relay.example/ws", false), keep).size(), 4u);

  // A token: the roster's ids in stored order, read afresh.
  ASSERT_TRUE(storage::save_agent_token("tok-1"));
  el = elements(register_msg(kIdentity, "wss://relay.example/ws", false), keep);
  ASSERT_EQ(el.size(), 6u);
  EXPECT_EQ(el[4].as_raw_str(), "tok-1");
  ASSERT_NE(el[5].as_array(), nullptr);
  ASSERT_EQ(el[5].as_array()->size(), 2u);
  EXPECT_EQ((*el[5].as_array())[0].as_raw_str(), "viewer-b");
  EXPECT_EQ((*el[5].as_array())[1].as_raw_str(), "viewer-a");

  // No token can be had for a recovery relay without a pin: the marker
  // text stands in, with the roster.
  el = elements(register_msg(kIdentity, "wss://recovery.relay.corvane.app/ws", true), keep);
  ASSERT_EQ(el.size(), 6u);
  EXPECT_EQ(el[4].as_raw_str(), "recovery-enrollment-required");
  EXPECT_EQ(el[5].as_array()->size(), 2u);
}

// A client whose task runs on a thread of its own against a dead address.
struct Running {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  relay_test::InboundTap inbound;
  RelayClient client;

  static RelayTiming slow_backoff() {
    RelayTiming t;
    t.backoff_unit = std::chrono::hours(1);
    return t;
  }
  explicit Running(const std::string& url = kDeadUrl)
      : client(RelayClient::spawn_with_deadline(io.get_executor(), url, kIdentity, inbound.sender(), slow_backoff())) {
    thread = std::thread([this] { io.run(); });
  }
  ~Running() {
    work.reset();
    client.shutdown();
    thread.join();
  }
  void wait_ended() {
    for (int i = 0; i < 2000 && !client.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(client.ended());
  }
};

TEST(RelayClientQueue, CountsQueuedBatchesUntilTheTaskEnds) {
  corvane_testkit::TempStateDir state;
  Running r;
  const RelayClient& c = r.client;

  // An empty packet changes nothing.
  EXPECT_TRUE(c.send_video_batch({}));
  EXPECT_EQ(c.outbound_depth(), 0u);
  EXPECT_FALSE(c.video_handoff_paused(true));

  // While the relay is unreachable, frames for the relay itself wait and
  // count; frames for a relayed session have no session to go to.
  const Bytes key = corvane_proto::build_raw_message(mt::VIDEO_FRAME, 0x0e, 0, Bytes(100, 1));
  const Bytes cursor = corvane_proto::build_raw_message(mt::CURSOR_SYNC, 0, 0, Bytes(20, 2));
  const Bytes inventory = corvane_proto::build_raw_message(mt::HOST_INVENTORY, 0, 0, Bytes(100, 1));
  const Bytes ping = corvane_proto::build_raw_message(mt::MSG_WAKE_INFO, 0, 0, Bytes(20, 2));
  EXPECT_FALSE(c.send_video_batch({key, key}));
  EXPECT_FALSE(c.send(cursor));
  EXPECT_FALSE(c.enqueue_messages({inventory, cursor}, false));
  EXPECT_EQ(c.outbound_depth(), 0u);
  EXPECT_FALSE(c.video_handoff_paused(true));
  EXPECT_TRUE(c.enqueue_messages({inventory, inventory}, false));
  EXPECT_TRUE(c.send(ping));
  EXPECT_EQ(c.outbound_depth(), 2 * inventory.size() + ping.size());
  EXPECT_TRUE(c.video_handoff_paused(true));
  EXPECT_FALSE(c.video_handoff_paused(false));
  const auto age = c.outbound_queue_age();
  const auto [needs, delay_ms] = c.take_queue_receipt();
  EXPECT_FALSE(needs);
  EXPECT_GE(delay_ms, (std::chrono::duration<double, std::milli>(age).count()));
  EXPECT_EQ(c.write_progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));

  // Sizing keeps its hysteresis whether or not anything is connected.
  c.size_send_buffer(16e6, 0);
  EXPECT_EQ(c.send_buffer_requested(), 500'000u);
  c.size_send_buffer(16.5e6, 0);
  EXPECT_EQ(c.send_buffer_requested(), 500'000u);

  c.shutdown();
  r.wait_ended();
  // Nothing connected: no notice reached the runtime.
  EXPECT_TRUE(r.inbound.drain().empty());
  // The batches that can never be written have left the count.
  EXPECT_EQ(c.outbound_depth(), 0u);
  EXPECT_FALSE(c.video_handoff_paused(true));
  EXPECT_FALSE(c.send(ping));
  EXPECT_FALSE(c.send_video_batch({key}));
  EXPECT_TRUE(c.send_video_batch({}));
  EXPECT_EQ(c.outbound_depth(), 0u);
  c.size_send_buffer(200e6, 0);
  EXPECT_EQ(c.send_buffer_requested(), 4'194'304u);
  c.reregister();
}

// The registration carries the agent token: ws:// is never dialled to a
// host that is not loopback.
TEST(RelayClientQueue, ACleartextRelayAddressOffLoopbackIsNeverDialled) {
  corvane_testkit::TempStateDir state;
  corvane_testkit::LogCapture logs;
  Running r("ws://192.0.2.1:9/ws");
  for (int i = 0; i < 2000 && !logs.contains("relay connect failed; retrying"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto refused = logs.find("relay address refused");
  ASSERT_TRUE(refused) << logs.dump();
  EXPECT_EQ(refused->level, corvane_core::logging::Level::Error);
  EXPECT_EQ(*refused->field("error"),
            "Insecure relay URL refused (ws:// and http:// are allowed only to a loopback address; use wss:// or "
            "https://): \"ws://192.0.2.1:9/ws\"");
  EXPECT_TRUE(logs.contains("relay connect failed; retrying"));
  EXPECT_TRUE(r.inbound.drain().empty());
}

TEST(RelayClientQueue, RecoveryRelayTasksAreCountedWhileTheyLive) {
  corvane_testkit::TempStateDir state;
  const auto before = corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load();
  {
    // A pin, even one that cannot be used, makes every relay a recovery relay.
    state.write_raw("recovery-endpoint", "not a pin");
    Running r;
    EXPECT_EQ(corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load(), before + 1);
    r.client.shutdown();
    r.wait_ended();
    EXPECT_EQ(corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load(), before);
  }
  std::filesystem::remove(state.key_path("recovery-endpoint"));
  Running plain;
  EXPECT_EQ(corvane_core::recovery::ACTIVE_RECOVERY_RELAYS.load(), before);
}

}  // namespace
}  // namespace relay_test
