// The session's message loop on the test platform against a scripted host,
// in virtual time: the handshake to an established session (what goes out,
// in order, and that the establish deadline no longer applies), a streamed
// picture from the host's frame sender through the decoder to the display
// sink, message kinds the session does not know (dropped, the session goes
// on), the host's silence that ends an established session, and the
// deadline that ends an attempt that never establishes.
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvane_desktop/viewer_consumer.h"
#include "corvane_host_core/frame.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/asio_virtual_clock.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_viewer_platform.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/scripted_host.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_viewer_core/io/pump.h"

namespace viewer_consumer_test {
namespace {

namespace vr = corvane_desktop::viewer_runtime;
namespace vt = corvane_viewer_core::transport;
namespace mt = corvane_proto::msg_type;
namespace pump = corvane_viewer_core::pump;
using corvane_testkit::AsioVirtualClock;
using corvane_testkit::AsioVirtualWaitTraits;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// What the viewer sent the host, in order.
class HostWire final : public vr::ViewerTransport {
 public:
  void send(vr::Source kind, Bytes frame) override {
    EXPECT_EQ(kind, vr::Source::Lan);
    frames.push_back(std::move(frame));
  }
  std::vector<std::uint8_t> types() const {
    std::vector<std::uint8_t> out;
    for (const auto& f : frames) out.push_back(f.at(0));
    return out;
  }
  // The `n`th frame of `type`.
  std::optional<Bytes> nth(std::uint8_t type, std::size_t n = 0) const {
    for (const auto& f : frames) {
      if (f.at(0) == type && n-- == 0) return f;
    }
    return std::nullopt;
  }
  std::vector<Bytes> frames;
};

vr::Instant instant_now() {
  return vr::Instant(std::chrono::duration_cast<vr::Instant::duration>(AsioVirtualClock::now().time_since_epoch()));
}

// One session's loop on an io_context in virtual time, its media stack from
// a FakeViewerPlatform (a decode pump on its own thread between the fake
// decoder and the fake display sink), its transport the scripted host's
// end.
class Rig {
 public:
  explicit Rig(std::chrono::milliseconds budget = 15s) {
    AsioVirtualClock::reset();
    AsioVirtualClock::advance(1000s);  // far from the clock's epoch
    auto viewer_keys = corvane_core::crypto::generate_keypair();
    EXPECT_TRUE(viewer_keys);
    corvane_viewer_core::driver::DriverConfig config;
    config.client_device_id = "viewer-1";
    config.client_label = "test";
    config.target_host_id = "host-1";
    config.pinned_host_key = host.public_key();
    config.local_static_key.assign(viewer_keys->private_key.begin(), viewer_keys->private_key.end());

    vr::ConsumerDeps deps;
    deps.driver = std::make_unique<corvane_viewer_core::driver::ConnectionDriver>(
        std::move(config), corvane_core::noise::EphemeralKeySource{});
    auto wire_owned = std::make_unique<HostWire>();
    wire = wire_owned.get();
    deps.transport = std::move(wire_owned);
    auto [plane_tx, plane_rx] = corvane_core::channel::bounded<vt::ViewerInbound>(vt::SESSION_PLANE_CAPACITY);
    plane = std::move(plane_tx);
    deps.inbound = std::move(plane_rx);

    sink = platform.video_display(false);
    auto [au_tx, au_rx] = pump::au_channel();
    auto [decoded_tx, decoded_rx] = corvane_viewer_core::traits::decoded_channel();
    deps.pump_backlog = std::make_shared<std::atomic<bool>>(false);
    auto started = pump::VideoDecodePump::start(platform.video_decoder(std::move(decoded_tx)), std::move(au_rx),
                                                std::move(decoded_rx), sink, deps.pump_backlog, pump::CushionConfig{});
    EXPECT_TRUE(started);
    if (started) decode_pump.emplace(std::move(*started));
    deps.decode_input = std::move(au_tx);
    deps.display_sink = sink;
    deps.audio_output = platform.audio_output();
    deps.clipboard = platform.clipboard();
    deps.input_mailbox = std::make_shared<corvane_viewer_core::mailbox::InputMailbox>();
    deps.capture_width = std::make_shared<corvane_viewer_linux::window::F64Cell>(1280.0);
    deps.capture_height = std::make_shared<corvane_viewer_linux::window::F64Cell>(720.0);
    deps.source_size = [this](double w, double h) { fitted.emplace_back(w, h); };
    session_id = deps.session_id = std::make_shared<vr::SessionIdCell>();
    deps.pinned_host_key = host.public_key();
    deps.establish_timeout = budget;

    EXPECT_TRUE(vr::prime_connection(*deps.driver, *deps.transport, vr::Source::Lan));
    auto hook = [this](const corvane_core::crypto::NoiseSession& session, const std::string&) {
      established_hash = session.handshake_hash();
    };
    boost::asio::co_spawn(
        *io,
        [](Rig* rig, vr::ConsumerDeps d, vr::EstablishedHook h) -> boost::asio::awaitable<void> {
          rig->exit = co_await vr::run_consumer_on<AsioVirtualClock, AsioVirtualWaitTraits>(std::move(d),
                                                                                           vr::Source::Lan, h);
        }(this, std::move(deps), std::move(hook)),
        [this](std::exception_ptr e) { failure = e; });
  }

  ~Rig() {
    // The plane's end ends the loop; its state goes with it, and with it
    // the pump's input, so the pump thread ends.
    plane = {};
    run_for(100ms);
    EXPECT_FALSE(failure);
    io.reset();
    if (decode_pump) decode_pump->join();
  }

  void from_host(Bytes frame) { EXPECT_TRUE(plane.send(vt::ViewerInbound::LanFrame{instant_now(), std::move(frame)})); }
  Bytes sealed(std::uint8_t type, const Bytes& plaintext) {
    auto s = host.session().encrypt_v2(plaintext);
    EXPECT_TRUE(s);
    return corvane_proto::build_raw_message(type, corvane_proto::FLAGS_SEALED, 0, *s);
  }

  // Runs the loop a millisecond of virtual time at a time until `done`
  // holds or `limit` has passed.
  template <class Done>
  bool run_until(Done done, AsioVirtualClock::duration limit = 5s) {
    return corvane_testkit::run_virtual(*io, 1ms, done, limit);
  }
  void run_for(AsioVirtualClock::duration d) { (void)run_until([] { return false; }, d); }

  // Walks the handshake to the end; the host's session is then complete.
  void establish() {
    for (auto f : {host.auth_ok(), host.session_ready(), host.display_info(), host.capabilities()}) from_host(f);
    ASSERT_TRUE(run_until([&] { return wire->nth(mt::NOISE_HANDSHAKE).has_value(); }));
    from_host(host.answer_message_1(*wire->nth(mt::NOISE_HANDSHAKE)));
    ASSERT_TRUE(run_until([&] { return established_hash.has_value(); }));
    ASSERT_TRUE(wire->nth(mt::NOISE_HANDSHAKE, 1));
    host.read_message_3(*wire->nth(mt::NOISE_HANDSHAKE, 1));
    opened_from = wire->frames.size();
  }

  // The sealed frames the viewer sent since the last call (or since the
  // establishment), opened by the host in order: type and plaintext. The
  // types of the plain ones go to plain_types.
  std::vector<std::pair<std::uint8_t, Bytes>> open_sent() {
    std::vector<std::pair<std::uint8_t, Bytes>> out;
    for (; opened_from < wire->frames.size(); ++opened_from) {
      const auto& f = wire->frames[opened_from];
      if (f.at(1) != corvane_proto::FLAGS_SEALED) {
        plain_types.push_back(f.at(0));
        continue;
      }
      auto opened = host.session().decrypt_v2(std::span(f).subspan(corvane_proto::FRAME_HEADER_LEN));
      EXPECT_TRUE(opened) << "type " << int(f.at(0));
      if (opened) out.emplace_back(f.at(0), std::move(*opened));
    }
    return out;
  }

  corvane_testkit::TempStateDir state;
  corvane_testkit::ScriptedHost host;
  corvane_testkit::FakeViewerPlatform platform;
  std::shared_ptr<corvane_viewer_core::traits::VideoDisplaySink> sink;
  std::optional<pump::VideoDecodePump> decode_pump;
  HostWire* wire = nullptr;  // owned by the loop
  vt::PlaneSender plane;
  std::shared_ptr<vr::SessionIdCell> session_id;
  std::vector<std::pair<double, double>> fitted;
  std::optional<Bytes> established_hash;
  std::optional<vr::ConsumerExit> exit;
  std::exception_ptr failure;
  std::size_t opened_from = 0;
  std::vector<std::uint8_t> plain_types;
  std::optional<boost::asio::io_context> io{std::in_place};
};

class ViewerConsumer : public ::testing::Test {
 protected:
  void TearDown() override {
    corvane_testkit::reset_viewer_files();
    corvane_testkit::reset_viewer_slot();
  }
};

TEST_F(ViewerConsumer, EstablishesWithTheScriptedHostAndOutlivesTheDeadline) {
  corvane_testkit::LogCapture logs;
  Rig rig(2s);
  rig.establish();
  EXPECT_EQ(rig.wire->types(), (std::vector<std::uint8_t>{mt::AUTH_REQUEST, mt::SESSION_REQUEST, mt::NOISE_HANDSHAKE,
                                                          mt::NOISE_HANDSHAKE, mt::CLIENT_INFO}));
  EXPECT_EQ(rig.established_hash, rig.host.session().handshake_hash());
  {
    std::lock_guard lock(rig.session_id->mu);
    EXPECT_EQ(rig.session_id->value, std::optional<std::string>("sid-1"));
  }
  EXPECT_EQ(rig.fitted, (std::vector<std::pair<double, double>>{{1920.0, 1080.0}}));
  EXPECT_TRUE(logs.contains("viewer session established"));

  // Past the 2 s budget the established session goes on: its pings and
  // receiver reports open on the host in the order they were sealed.
  rig.run_for(3s);
  EXPECT_FALSE(rig.exit);
  std::size_t pings = 0, reports = 0;
  for (const auto& [type, body] : rig.open_sent()) {
    pings += type == mt::E2E_PING;
    reports += type == mt::RECEIVER_REPORT;
  }
  EXPECT_GE(pings, 3u);
  EXPECT_GE(reports, 3u);
  // Plain only: the client information again, with the clipboard-image bit
  // the fake clipboard allows.
  for (const auto type : rig.plain_types) EXPECT_EQ(type, mt::CLIENT_INFO);
  EXPECT_FALSE(logs.contains("viewer session did not establish within its budget"));

  // The transport's close ends it as an established session.
  ASSERT_TRUE(rig.plane.send(vt::ViewerInbound::LanClosed{vt::CloseCause::PeerClose{1000, "bye"}}));
  ASSERT_TRUE(rig.run_until([&] { return rig.exit.has_value(); }));
  EXPECT_EQ(*rig.exit, vr::ConsumerExit(vr::ConsumerExit::Closed{vt::CloseCause::PeerClose{1000, "bye"}, true}));
}

TEST_F(ViewerConsumer, AStreamedPictureReachesTheDisplaySink) {
  Rig rig;
  rig.establish();
  corvane_host_core::frame::FrameSender sender;
  sender.set_media_timestamps(true);
  corvane_host_core::traits::EncodedPacket packet;
  packet.payload = Bytes(3000, 0x11);  // more than one fragment on the LAN
  packet.codec_config = Bytes{0, 0, 0, 1, 0x67};
  packet.timestamp_us = 40000;
  packet.keyframe = true;
  auto frames = sender.build_video(rig.host.session(), packet);
  ASSERT_TRUE(frames);
  for (auto& f : *frames) rig.from_host(std::move(f));
  rig.run_for(20ms);
  auto* sink = dynamic_cast<corvane_testkit::RecordingDisplaySink*>(rig.sink.get());
  ASSERT_NE(sink, nullptr);
  // The pump and the decoder run on the pump's thread, in real time.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return sink->pictures().size() == 1; }));
  EXPECT_EQ(sink->pictures()[0].data, packet.payload);
  const auto decodes = rig.platform.decoder_log()->decodes();
  ASSERT_EQ(decodes.size(), 1u);
  EXPECT_TRUE(decodes[0].keyframe);
  EXPECT_FALSE(rig.exit);
}

TEST_F(ViewerConsumer, MessageKindsItDoesNotKnowAreDroppedAndTheSessionGoesOn) {
  corvane_testkit::LogCapture logs;
  Rig rig;
  rig.establish();
  rig.run_for(5ms);
  (void)rig.open_sent();
  // A plain and a sealed frame of types nobody sends.
  rig.from_host(corvane_proto::build_raw_message(0xEE, 0, 0, Bytes{1, 2, 3}));
  rig.from_host(rig.sealed(0xEF, Bytes{4, 5, 6}));
  rig.run_for(5ms);
  EXPECT_FALSE(rig.exit);
  // The session still answers the host.
  const Bytes ping{0, 0, 0, 0, 0, 0, 0, 42};
  rig.from_host(rig.sealed(mt::E2E_PING, ping));
  ASSERT_TRUE(rig.run_until([&] {
    return std::ranges::count(rig.wire->types(), mt::E2E_PONG) == 1;
  }));
  bool answered = false;
  for (const auto& [type, body] : rig.open_sent()) {
    if (type == mt::E2E_PONG) answered = body == ping;
  }
  EXPECT_TRUE(answered);
  EXPECT_FALSE(rig.exit);
}

// An established session the host has not been heard from for the bound
// ends as closed (the supervisor reconnects); each frame from the host
// moves the bound on, the relay's own pong does not.
TEST_F(ViewerConsumer, TheHostsSilenceEndsAnEstablishedSession) {
  Rig rig;
  rig.establish();
  rig.run_for(9s);
  EXPECT_FALSE(rig.exit);
  const auto heard = AsioVirtualClock::now();
  rig.from_host(rig.sealed(mt::E2E_PING, Bytes(8, 0)));
  rig.run_for(5s);
  rig.from_host(corvane_proto::build_raw_message(mt::RELAY_PONG, 0, 0, Bytes(8, 0)));
  rig.run_for(5s - 2ms);
  EXPECT_FALSE(rig.exit);
  ASSERT_TRUE(rig.run_until([&] { return rig.exit.has_value(); }, 1s));
  EXPECT_EQ(AsioVirtualClock::now() - heard, vr::HOST_SILENCE_BOUND);
  EXPECT_EQ(*rig.exit, vr::ConsumerExit(vr::ConsumerExit::Closed{vt::CloseCause::HostSilent{10000}, true}));
}

TEST_F(ViewerConsumer, TheDeadlineEndsAnAttemptThatNeverEstablishes) {
  corvane_testkit::LogCapture logs;
  Rig rig;  // the 15 s budget
  const auto started = AsioVirtualClock::now();
  rig.from_host(rig.host.auth_ok());  // the host answers once, then nothing
  rig.run_until([] { return false; }, 15s - 1ms);
  EXPECT_FALSE(rig.exit);
  ASSERT_TRUE(rig.run_until([&] { return rig.exit.has_value(); }, 1s));
  EXPECT_EQ(AsioVirtualClock::now() - started, 15s);
  EXPECT_EQ(*rig.exit, vr::ConsumerExit(vr::ConsumerExit::Closed{vt::CloseCause::HostSilent{15000}, false}));
  EXPECT_EQ(logs.count("viewer session did not establish within its budget \u2014 ending the attempt so the "
                       "supervisor can advance or fail it"),
            1u);
  // The loop's end closed its inbound plane and left no session id.
  EXPECT_FALSE(rig.plane.send(vt::ViewerInbound::RelayUp{}));
  std::lock_guard lock(rig.session_id->mu);
  EXPECT_FALSE(rig.session_id->value);
}

}  // namespace
}  // namespace viewer_consumer_test
