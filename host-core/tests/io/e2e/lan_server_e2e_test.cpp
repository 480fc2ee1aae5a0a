// The LAN server against python3-websockets, an independent WebSocket
// client in another process, over 127.0.0.1. The server runs on an
// io_context that the test thread drives, with a virtual clock, so queueing
// delays are exact: a frame queued by send_to waits until the test pumps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane_host_core/io/lan.h"
#include "corvane_host_core/io/transport.h"
#include "corvane_proto/frame.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/virtual_clock.h"

namespace lan_server_e2e_test {
namespace {

namespace asio = boost::asio;
namespace channel = corvane_core::channel;
using namespace corvane_host_core::transport;
using lan::LanServer;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

constexpr auto kBudget = std::chrono::seconds(30);
constexpr const char* kStale = "[CV-HOST-LAN-STALE] stale video dropped from the direct queue";
constexpr const char* kRefused = "[CV-HOST-LAN-STALE] video refused at enqueue: direct queue over its bound";

std::filesystem::path client_script() { return corvane_testkit::source_path("host-core/tests/io/e2e/ws_client.py"); }

Bytes media(std::uint8_t flags, std::uint16_t counter, std::size_t body = 100, std::uint8_t type = 0x21) {
  return corvane_proto::build_raw_message(type, flags, counter, Bytes(body, 0x5a));
}

class LanServerE2e : public ::testing::Test {
 protected:
  // Starts the server (and the client process on its port).
  void start(std::size_t capacity = INBOUND_CAPACITY, std::optional<std::uint16_t> preferred = std::nullopt,
             lan::LanLimits limits = {}) {
    auto [tx, rx] = channel::bounded<HostInbound>(capacity);
    inbound_ = std::move(rx);
    auto started = LanServer::start(io_.get_executor(), preferred, std::move(tx), clock_, limits);
    ASSERT_TRUE(started) << started.error().message();
    server_.emplace(std::move(*started));
    client_ = std::make_unique<corvane_testkit::BackgroundChild>(
        std::vector<std::string>{CORVANE_PYTHON, client_script().string(), std::to_string(server_->port())});
  }

  void TearDown() override {
    if (!server_) return;
    inbound_ = InboundReceiver();  // nothing waits for room any more
    std::thread runner([this] {
      io_.restart();
      io_.run();
    });
    auto result = client_->wait(kBudget);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    asio::co_spawn(io_, [this]() -> asio::awaitable<void> {
      server_->close_all();
      co_await server_->stop_accepting();
    }, asio::detached);
    runner.join();  // every task has ended
  }

  void cmd(const std::string& line) { client_->write_stdin(line + "\n"); }

  // Runs the server and collects the client's lines until `done` holds.
  template <class Pred>
  bool pump_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kBudget;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (io_.stopped()) io_.restart();
      if (io_.poll() == 0) io_.run_one_for(milliseconds(1));
      while (auto line = client_->read_line(milliseconds(1))) lines_.push_back(*line);
    }
    return true;
  }

  // Waits for the client to print `want` and takes that line.
  void take_line(const std::string& want) {
    auto found = [&] { return std::find(lines_.begin(), lines_.end(), want) != lines_.end(); };
    ASSERT_TRUE(pump_until(found)) << "no line \"" << want << "\"; got:\n" << fmt::format("{}", fmt::join(lines_, "\n"));
    lines_.erase(std::find(lines_.begin(), lines_.end(), want));
  }

  // The next `n` frames the client received on `name`, as "length header-hex".
  std::vector<std::string> take_received(const std::string& name, std::size_t n) {
    const std::string prefix = "recv " + name + " ";
    std::vector<std::string> got;
    pump_until([&] {
      for (auto it = lines_.begin(); it != lines_.end() && got.size() < n;) {
        if (it->starts_with(prefix)) {
          got.push_back(it->substr(prefix.size()));
          it = lines_.erase(it);
        } else {
          ++it;
        }
      }
      return got.size() >= n;
    });
    return got;
  }

  static std::string described(const Bytes& frame) {
    return fmt::format("{} {}", frame.size(), corvane_testkit::to_hex(std::span(frame).first(8)));
  }
  static std::vector<std::string> described(const std::vector<Bytes>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(described(f));
    return out;
  }

  std::optional<HostInbound> next_inbound() {
    std::optional<HostInbound> item;
    pump_until([&] {
      if (auto got = inbound_.try_recv()) item = std::move(*got);
      return item.has_value();
    });
    return item;
  }

  // Opens a connection and learns its id from a first message.
  std::uint64_t open(const std::string& name, const std::string& path = "/ws") {
    cmd("open " + name + " " + path);
    take_line("open " + name);
    cmd("send " + name + " 3");
    take_line("sent " + name);
    auto item = next_inbound();
    EXPECT_TRUE(item && item->is<HostInbound::LanFrame>());
    if (!item || !item->is<HostInbound::LanFrame>()) return 0;
    EXPECT_EQ(item->get_if<HostInbound::LanFrame>()->bytes, (Bytes{0, 1, 2}));
    return item->get_if<HostInbound::LanFrame>()->conn_id;
  }

  // 16 non-video frames of 262,125 bytes: 4,194,000 bytes wait unwritten
  // (the clock stands still, so the writer takes them only when pumped).
  std::vector<Bytes> queue_4194000_bytes(std::uint64_t conn) {
    std::vector<Bytes> queued;
    for (std::uint16_t i = 0; i < 16; ++i) {
      queued.push_back(media(0, i, 262125 - 8, 0x40));
      EXPECT_TRUE(server_->send_to(conn, queued.back()));
    }
    return queued;
  }

  asio::io_context io_;
  std::shared_ptr<corvane_testkit::VirtualClock> clock_ = std::make_shared<corvane_testkit::VirtualClock>();
  InboundReceiver inbound_;
  std::optional<LanServer> server_;
  std::unique_ptr<corvane_testkit::BackgroundChild> client_;
  std::deque<std::string> lines_;
};

TEST_F(LanServerE2e, AdmitsSixteenConnectionsClosesTheSeventeenthAndNumbersNewOnes) {
  corvane_testkit::LogCapture logs;
  start();
  for (std::uint64_t i = 1; i <= 16; ++i) EXPECT_EQ(open(fmt::format("c{}", i)), i);
  cmd("open c17 /ws");
  take_line("refused c17");
  EXPECT_EQ(logs.count("LAN accept cap reached — refusing connection"), 1u);

  cmd("close c5");
  auto closed = next_inbound();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, HostInbound(HostInbound::LanClosed{5}));
  take_line("closed c5 1000");
  EXPECT_FALSE(server_->send_to(5, media(0x0e, 0)));

  // The freed slot admits a new connection under a new id (the refused one took none).
  EXPECT_EQ(open("c18"), 17u);
  EXPECT_EQ(logs.count("LAN accept cap reached — refusing connection"), 1u);
  EXPECT_EQ(server_->peer_addr(17), boost::asio::ip::make_address("127.0.0.1"));
  EXPECT_FALSE(server_->peer_addr(5));
}

TEST_F(LanServerE2e, AcceptsAnyPathAndEndsConnectionsOverTheMessageLimit) {
  start();
  const auto a = open("a", "/");
  const auto b = open("b", "/some/other/path?x=1");
  ASSERT_NE(a, b);

  cmd("send a 262144");
  auto largest = next_inbound();
  ASSERT_TRUE(largest && largest->is<HostInbound::LanFrame>());
  const auto& frame = *largest->get_if<HostInbound::LanFrame>();
  EXPECT_EQ(frame.conn_id, a);
  ASSERT_EQ(frame.bytes.size(), 262144u);
  for (std::size_t i = 0; i < frame.bytes.size(); i += 4099) ASSERT_EQ(frame.bytes[i], i % 251) << i;
  take_line("sent a");

  // Text is ignored and the connection stays up.
  cmd("text a hello there");
  take_line("sent a");
  cmd("send a 5");
  auto after_text = next_inbound();
  ASSERT_TRUE(after_text);
  EXPECT_EQ(*after_text, HostInbound(HostInbound::LanFrame{{0, 1, 2, 3, 4}, a}));

  cmd("send b 262145");
  take_line("closed b 1009");  // "message too big"
  auto closed = next_inbound();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, HostInbound(HostInbound::LanClosed{b}));
  EXPECT_FALSE(server_->send_to(b, media(0x0e, 0)));
  EXPECT_TRUE(server_->send_to(a, media(0x0e, 0)));
  EXPECT_EQ(take_received("a", 1), (std::vector<std::string>{described(media(0x0e, 0))}));
}

// While the runtime does not read, data frames past the capacity are dropped
// and counted; the closed notice waits and arrives after them.
TEST_F(LanServerE2e, FullInboundChannelDropsDataButDeliversTheClosedNotice) {
  corvane_host_core::transport::PLANE_DROP_WARNING.reset();  // the drop warnings are process-wide
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Warn);
  start();
  const auto a = open("a");
  cmd("burst a 1030");
  take_line("sent a");
  cmd("close a");
  take_line("closed a 1000");  // the server read everything before the close frame

  ASSERT_EQ(inbound_.size(), INBOUND_CAPACITY);
  const auto warnings = logs.with_message("control plane full — dropping inbound data frames (1s summary)");
  ASSERT_FALSE(warnings.empty());  // the first drop of a quiet second warns at once
  EXPECT_GE(std::stoul(*warnings.front().field("dropped")), 1u);
  for (std::uint64_t i = 0; i < INBOUND_CAPACITY; ++i) {
    auto item = inbound_.try_recv();
    ASSERT_TRUE(item && item->is<HostInbound::LanFrame>()) << i;
    const auto& f = *item->get_if<HostInbound::LanFrame>();
    ASSERT_EQ(f.conn_id, a);
    ASSERT_EQ(corvane_proto::get_u64_be(f.bytes.data()), i);
  }
  auto closed = next_inbound();
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, HostInbound(HostInbound::LanClosed{a}));
  EXPECT_EQ(inbound_.try_recv().error(), channel::RecvError::Empty);
}

TEST_F(LanServerE2e, StaleDeltaVideoIsDroppedUntilTheNextKeyframe) {
  corvane_testkit::LogCapture logs;
  start();
  const auto v = open("v");
  const Bytes k1 = media(0x0e, 1);
  const Bytes d1 = media(0x0c, 2);
  ASSERT_TRUE(server_->send_to(v, k1));
  ASSERT_TRUE(server_->send_to(v, d1));
  clock_->advance(milliseconds(250));  // exactly 250 ms: still sent
  EXPECT_EQ(take_received("v", 2), described({k1, d1}));
  EXPECT_FALSE(server_->take_keyframe_request(v));

  ASSERT_TRUE(server_->send_to(v, media(0x0c, 3)));
  clock_->advance(milliseconds(251));
  ASSERT_TRUE(pump_until([&] { return logs.count(kStale) == 1; }));
  EXPECT_TRUE(server_->take_keyframe_request(v));
  EXPECT_FALSE(server_->take_keyframe_request(v));
  EXPECT_EQ(server_->outbound_queue_ms(v), 251.0);  // the largest delay since the last call
  EXPECT_EQ(server_->outbound_queue_ms(v), 0.0);

  // Fresh deltas are dropped too until a keyframe comes.
  for (std::uint16_t c = 4; c <= 10; ++c) ASSERT_TRUE(server_->send_to(v, media(0x0c, c)));
  const Bytes k2 = media(0x0e, 11, 300);
  const Bytes d2 = media(0x0c, 12);
  ASSERT_TRUE(server_->send_to(v, k2));
  ASSERT_TRUE(server_->send_to(v, d2));
  EXPECT_EQ(take_received("v", 2), described({k2, d2}));
  ASSERT_TRUE(pump_until([&] { return server_->outbound_depth(v) == 0; }));  // the last write completed

  std::vector<std::string> totals;
  for (const auto& r : logs.with_message(kStale)) totals.push_back(*r.field("dropped_total"));
  EXPECT_EQ(totals, (std::vector<std::string>{"1", "2", "4", "8"}));  // not the 3rd, 5th ...
  EXPECT_EQ(*logs.find(kStale)->field("age_ms"), "251");
  EXPECT_EQ(server_->take_video_drops(v), (std::pair<std::uint64_t, std::uint64_t>{8, 0}));
  EXPECT_EQ(server_->take_video_drops(v), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_FALSE(server_->take_keyframe_request(v));

  // Only written frames are accounted.
  const auto tally = server_->take_wire_accounting(v);
  ASSERT_TRUE(tally);
  EXPECT_EQ(tally->video_msgs, 4u);
  EXPECT_EQ(tally->video_bytes, k1.size() + d1.size() + k2.size() + d2.size());
  EXPECT_EQ(tally->vseq_lo, 1);
  EXPECT_EQ(tally->vseq_hi, 12);
  EXPECT_EQ(server_->take_wire_accounting(v), corvane_proto::acct::ByteTally{});
  EXPECT_EQ(server_->write_progress(v).first, tally->video_bytes);
}

TEST_F(LanServerE2e, KeyframeEpochsDecideWhichQueuedKeyframesAreWritten) {
  start();
  const auto v = open("v");
  // A keyframe's fragments raise the epoch once: queued together, all go.
  const std::vector<Bytes> first = {media(0x1e, 1), media(0x1e, 2), media(0x1e, 3)};
  for (const auto& f : first) ASSERT_TRUE(server_->send_to(v, f));
  EXPECT_EQ(take_received("v", 3), described(first));

  // Overtaken while being written: the rest of that keyframe still goes.
  const Bytes delta = media(0x0c, 4);
  const Bytes b1 = media(0x1e, 5);
  ASSERT_TRUE(server_->send_to(v, delta));
  ASSERT_TRUE(server_->send_to(v, b1));
  EXPECT_EQ(take_received("v", 2), described({delta, b1}));
  const std::vector<Bytes> overtaken = {media(0x1e, 6), media(0x0c, 7), media(0x1e, 8)};
  for (const auto& f : overtaken) ASSERT_TRUE(server_->send_to(v, f));
  EXPECT_EQ(take_received("v", 3), described(overtaken));

  // Overtaken before its first fragment was written: dropped with what
  // follows it, and no keyframe is requested (a newer one is queued).
  const Bytes kept = media(0x0c, 9);
  const Bytes newest = media(0x0e, 12);
  ASSERT_TRUE(server_->send_to(v, kept));
  ASSERT_TRUE(server_->send_to(v, media(0x0e, 10)));
  ASSERT_TRUE(server_->send_to(v, media(0x0c, 11)));
  ASSERT_TRUE(server_->send_to(v, newest));
  EXPECT_EQ(take_received("v", 2), described({kept, newest}));
  EXPECT_EQ(server_->take_video_drops(v), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
  EXPECT_FALSE(server_->take_keyframe_request(v));
}

TEST_F(LanServerE2e, DeltaVideoOverTheQueueBoundIsRefusedUntilAKeyframe) {
  corvane_testkit::LogCapture logs;
  start();
  const auto v = open("v");
  std::vector<Bytes> queued = queue_4194000_bytes(v);
  ASSERT_EQ(server_->outbound_depth(v), 4194000u);
  EXPECT_TRUE(server_->send_to(v, media(0x0c, 100, 400 - 8)));  // 4,194,400 > 4 MiB: refused
  EXPECT_TRUE(server_->send_to(v, media(0x0c, 101, 2)));        // refused: dropping until a keyframe
  EXPECT_EQ(server_->outbound_depth(v), 4194000u);
  const Bytes key = media(0x0e, 102, 1000);
  EXPECT_TRUE(server_->send_to(v, key));  // whatever the depth
  queued.push_back(key);
  EXPECT_EQ(server_->outbound_depth(v), 4194000u + key.size());
  for (std::uint16_t c = 103; c < 106; ++c) EXPECT_TRUE(server_->send_to(v, media(0x0c, c, 2)));
  EXPECT_EQ(server_->take_video_drops(v), (std::pair<std::uint64_t, std::uint64_t>{0, 5}));

  std::vector<std::string> totals;
  for (const auto& r : logs.with_message(kRefused)) totals.push_back(*r.field("refused_total"));
  EXPECT_EQ(totals, (std::vector<std::string>{"1", "2", "4"}));
  const auto first = logs.find(kRefused);
  EXPECT_EQ(*first->field("depth"), "4194000");
  EXPECT_EQ(*first->field("bound"), "4194304");

  EXPECT_EQ(take_received("v", queued.size()), described(queued));
  EXPECT_TRUE(pump_until([&] { return server_->outbound_depth(v) == 0; }));
  EXPECT_FALSE(server_->send_to(999, key));
}

// The fragments of one video packet share one fate: refused at enqueue,
// dropped as stale or written, always together.
TEST_F(LanServerE2e, AVideoPacketIsRefusedDroppedOrWrittenWhole) {
  start();
  const auto v = open("v");
  std::vector<Bytes> written = queue_4194000_bytes(v);
  ASSERT_EQ(server_->outbound_depth(v), 4194000u);
  // Its first fragment alone would fit under the 4 MiB bound; the packet does not.
  const std::vector<Bytes> over = {media(0x1c, 100, 192), media(0x1c, 101, 192), media(0x1c, 102, 192)};
  EXPECT_TRUE(server_->send_packet_to(v, over));
  EXPECT_EQ(server_->outbound_depth(v), 4194000u);
  EXPECT_EQ(server_->take_video_drops(v), (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  // A keyframe packet (configuration piece and two fragments) is queued whatever the depth.
  const std::vector<Bytes> key = {media(0x0d, 0, 30), media(0x1e, 103, 500), media(0x1e, 104, 500)};
  EXPECT_TRUE(server_->send_packet_to(v, key));
  written.insert(written.end(), key.begin(), key.end());
  EXPECT_EQ(take_received("v", written.size()), described(written));
  ASSERT_TRUE(pump_until([&] { return server_->outbound_depth(v) == 0; }));

  // Stale: every fragment of the packet is dropped, and counted.
  ASSERT_TRUE(server_->send_packet_to(v, {media(0x1c, 105, 500), media(0x1c, 106, 500), media(0x1c, 107, 500)}));
  clock_->advance(milliseconds(251));
  ASSERT_TRUE(pump_until([&] { return server_->outbound_depth(v) == 0; }));
  EXPECT_EQ(server_->take_video_drops(v), (std::pair<std::uint64_t, std::uint64_t>{3, 0}));
  EXPECT_TRUE(server_->take_keyframe_request(v));
  const std::vector<Bytes> recovery = {media(0x1e, 108, 500), media(0x1e, 109, 500)};
  EXPECT_TRUE(server_->send_packet_to(v, recovery));
  EXPECT_EQ(take_received("v", 2), described(recovery));  // nothing of the stale packet came first
}

TEST_F(LanServerE2e, AConnectionWithoutAValidAuthRequestIsClosedAtTheDeadline) {
  corvane_testkit::LogCapture logs;
  lan::LanLimits limits;
  limits.auth_deadline = milliseconds(400);
  start(INBOUND_CAPACITY, std::nullopt, limits);
  const auto began = std::chrono::steady_clock::now();
  const auto silent = open("silent");    // says nothing after its upgrade
  const auto refused = open("refused");  // refused: AUTH_RESPONSE [false, "Not paired"]
  const auto admitted = open("admitted");
  const Bytes no = corvane_proto::build_raw_message(0x02, 0, 0, Bytes{0x92, 0xc2, 0xaa, 'N', 'o', 't', ' ', 'p', 'a', 'i', 'r', 'e', 'd'});
  const Bytes yes = corvane_proto::build_raw_message(0x02, 0, 0, Bytes{0x92, 0xc3, 0xc0});
  ASSERT_TRUE(server_->send_to(refused, no));
  ASSERT_TRUE(server_->send_to(admitted, yes));
  EXPECT_EQ(take_received("refused", 1), described(std::vector<Bytes>{no}));
  EXPECT_EQ(take_received("admitted", 1), described(std::vector<Bytes>{yes}));

  std::vector<std::uint64_t> closed;
  ASSERT_TRUE(pump_until([&] {
    while (auto item = inbound_.try_recv()) {
      if (auto* c = item->get_if<HostInbound::LanClosed>()) closed.push_back(c->conn_id);
    }
    return closed.size() >= 2;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(400));
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::uint64_t>{silent, refused}));
  take_line("closed silent 1006");
  take_line("closed refused 1006");
  EXPECT_GE(logs.count("LAN connection closed — no valid AUTH_REQUEST in time"), 1u) << logs.dump();

  // The authenticated connection stays, well past the deadline.
  const auto until = std::chrono::steady_clock::now() + milliseconds(300);
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
  const Bytes later = media(0, 0, 10, 0x51);
  ASSERT_TRUE(server_->send_to(admitted, later));
  EXPECT_EQ(take_received("admitted", 1), described(std::vector<Bytes>{later}));
  EXPECT_FALSE(inbound_.try_recv());
}

TEST_F(LanServerE2e, AViewerThatNeverReadsIsClosedAtTheQueueBoundWhateverTheFrameKind) {
  corvane_testkit::LogCapture logs;
  lan::LanLimits limits;
  limits.queue_close_bytes = 1024 * 1024;
  start(INBOUND_CAPACITY, std::nullopt, limits);
  struct Case {
    const char* name;
    Bytes frame;
  } cases[] = {
      {"keyframes", media(0x0e, 0, 60'000)},
      {"audio", media(0x0c, 0, 2'000, 0x22)},
      {"control", media(0, 0, 15, 0x02)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cmd(std::string("open ") + c.name + " /ws noread");
    take_line(std::string("open ") + c.name);
    cmd(std::string("send ") + c.name + " 3");
    auto first = next_inbound();
    ASSERT_TRUE(first && first->is<HostInbound::LanFrame>());
    const auto id = first->get_if<HostInbound::LanFrame>()->conn_id;
    // The socket buffers fill, then the queue; past its bound the
    // connection is closed rather than the queue growing further.
    std::uint64_t sent = 0;
    bool refused = false;
    for (int i = 0; i < 3'000'000 && !refused; ++i) {
      if (!server_->send_to(id, c.frame)) {
        refused = true;
        break;
      }
      sent += c.frame.size();
      io_.poll();
      ASSERT_LE(server_->outbound_depth(id), limits.queue_close_bytes);
    }
    ASSERT_TRUE(refused) << "sent " << sent << " bytes without reaching the bound";
    EXPECT_FALSE(server_->send_to(id, c.frame));
    auto closed = next_inbound();
    while (closed && closed->is<HostInbound::LanFrame>()) closed = next_inbound();
    ASSERT_TRUE(closed);
    EXPECT_EQ(*closed, HostInbound(HostInbound::LanClosed{id}));
  }
  const auto warned = logs.find("LAN connection closed — outbound queue over its bound");
  ASSERT_TRUE(warned) << logs.dump();
  EXPECT_EQ(*warned->field("bound"), "1048576");
}

TEST_F(LanServerE2e, AnAcceptErrorPausesTheLoopAndAcceptingGoesOn) {
  corvane_testkit::LogCapture logs;
  lan::LanLimits limits;
  limits.accept_retry = milliseconds(50);
  start(INBOUND_CAPACITY, std::nullopt, limits);
  EXPECT_EQ(open("before"), 1u);

  {
    // Use up this process's descriptors under a lowered limit: the next
    // accept fails with EMFILE. Both are given back however the block ends.
    struct Exhausted {
      rlimit saved{};
      std::vector<int> fillers;
      ~Exhausted() {
        for (int fd : fillers) ::close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
      }
    } exhausted;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &exhausted.saved), 0);
    rlimit low = exhausted.saved;
    low.rlim_cur = std::min<rlim_t>(exhausted.saved.rlim_cur, 4096);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (;;) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      exhausted.fillers.push_back(fd);
    }
    ASSERT_EQ(errno, EMFILE);
    cmd("open during /ws");
    ASSERT_TRUE(pump_until([&] { return logs.contains("LAN accept failed — retrying"); })) << logs.dump();
    // The loop keeps trying while nothing can be accepted, without a line per try.
    const auto until = std::chrono::steady_clock::now() + milliseconds(300);
    pump_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_EQ(logs.count("LAN accept failed — retrying"), 1u);
  }

  take_line("open during");
  cmd("send during 3");
  auto item = next_inbound();
  ASSERT_TRUE(item && item->is<HostInbound::LanFrame>());
  EXPECT_EQ(item->get_if<HostInbound::LanFrame>()->conn_id, 2u);
  EXPECT_EQ(open("after"), 3u);
}

TEST_F(LanServerE2e, PreferredPortInUseFallsBackToAnyFreePort) {
  corvane_testkit::LogCapture logs;
  auto occupied = LanServer::bind(io_.get_executor(), 0);
  ASSERT_TRUE(occupied);
  const std::uint16_t taken = occupied->local_endpoint().port();
  start(INBOUND_CAPACITY, taken);
  EXPECT_NE(server_->port(), taken);
  EXPECT_NE(server_->port(), 0);
  const auto warned = logs.find("preferred LAN port unavailable — falling back to ephemeral");
  ASSERT_TRUE(warned);
  EXPECT_EQ(*warned->field("port"), std::to_string(taken));
  EXPECT_FALSE(warned->field("error")->empty());
  EXPECT_EQ(open("a"), 1u);  // the client dialled the port actually bound
}

TEST_F(LanServerE2e, FreePreferredPortIsUsed) {
  corvane_testkit::LogCapture logs;
  std::uint16_t free_port = 0;
  {
    auto probe = LanServer::bind(io_.get_executor(), 0);
    ASSERT_TRUE(probe);
    free_port = probe->local_endpoint().port();
  }
  start(INBOUND_CAPACITY, free_port);
  EXPECT_EQ(server_->port(), free_port);
  EXPECT_FALSE(logs.contains("preferred LAN port unavailable — falling back to ephemeral"));
  EXPECT_EQ(open("a"), 1u);
}

}  // namespace
}  // namespace lan_server_e2e_test
