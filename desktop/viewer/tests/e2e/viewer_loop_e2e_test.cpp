// The viewer session's message loop against the host runtime in a test host
// process, over the LAN and through the test relay: what one 4 ms tick sends
// and in which order, the periodic reports and pings, the direct path
// remembered after a LAN session (and none after a relayed one), the relay's unpair
// notice and evidence requests (the upload as the relay's HTTP origin
// receives it), and the same two frames from a LAN host, which change
// nothing. Then the viewer self-test against that host, whose pictures are
// not decodable: the wait for a picture runs out, a failed handshake ends
// it at once, a connect starting meanwhile stops it, and nothing of the
// test's session is left in the viewer's status.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/rosters.h"
#include "corvane_core/trusted_direct.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_connect.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/viewer_runtime.h"
#include "corvane_desktop/viewer_self_test.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_evidence/validate.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_clipboard_provider.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "corvane_testkit/viewer_slot.h"
#include "corvane_testkit/ws_test_server.h"

namespace viewer_loop_e2e_test {
namespace {

namespace vc = corvane_desktop::viewer_commands;
namespace vr = corvane_desktop::viewer_runtime;
namespace storage = corvane_core::storage;
namespace mt = corvane_proto::msg_type;
namespace runtime = corvane_core::runtime;
using corvane_proto::Value;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Keeps every frame the loop hands its transport, then passes it on.
class RecordingTransport final : public vr::ViewerTransport {
 public:
  explicit RecordingTransport(std::unique_ptr<vr::ViewerTransport> inner) : inner_(std::move(inner)) {}
  void send(vr::Source kind, Bytes frame) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(frame);
    }
    inner_->send(kind, std::move(frame));
  }
  std::vector<Bytes> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::uint8_t> types() const {
    std::vector<std::uint8_t> out;
    for (const auto& f : sent()) out.push_back(f[0]);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Bytes> sent_;
  std::unique_ptr<vr::ViewerTransport> inner_;
};

// A host runtime in a test host process of its own, over the LAN or
// registered with the relay, with the given viewer paired; with `files` it
// serves file transfer (the shared folders of its own home).
class RuntimeHost {
 public:
  RuntimeHost(std::optional<std::string> relay_url, const std::string& viewer_id, const std::string& viewer_key,
              bool files = false)
      : program_(corvane_testkit::test_program("corvane-test-host").string()) {
    const auto r = corvane_testkit::run_child({program_, "init"}, options());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream in(r.out);
    in >> device_id_ >> key_b64_;
    EXPECT_EQ(corvane_testkit::run_child({program_, "pair", viewer_id, viewer_key}, options()).exit_code, 0);
    std::vector<std::string> args{program_, "serve", "--runtime"};
    if (relay_url) {
      args.push_back("--relay");
      args.push_back(*relay_url);
    }
    if (files) {
      EXPECT_EQ(corvane_testkit::run_child({program_, "set", "allow-file-transfer", "true"}, options()).exit_code, 0);
      args.push_back("--files");
    }
    child_.emplace(args, options());
  }
  ~RuntimeHost() {
    child_->close_stdin();
    (void)child_->wait(30s);
  }
  // The LAN server's port.
  std::optional<std::string> lan_port() {
    auto line = corvane_testkit::line_starting(*child_, "lan-port ");
    if (!line) return std::nullopt;
    return line->substr(9);
  }
  const std::string& device_id() const { return device_id_; }
  const std::string& key_b64() const { return key_b64_; }
  // A steering line on the test host's stdin, then the status line it
  // waits for.
  bool steer(const std::string& line, const std::string& then) {
    child_->write_stdin(line + "\n");
    return corvane_testkit::line_starting(*child_, then).has_value();
  }

 private:
  corvane_core::process::Options options() const {
    corvane_core::process::Options o;
    o.env["XDG_CONFIG_HOME"] = config_.path().string();
    o.env["HOME"] = config_.path().string();
    o.env["CORVANE_HOST_DISABLE_AUDIO"] = "1";
    o.env["CORVANE_LOG"] = "info";
    o.timeout = 120s;
    return o;
  }

  corvane_testkit::TempDir config_;
  std::string program_;
  std::string device_id_;
  std::string key_b64_;
  std::optional<corvane_testkit::BackgroundChild> child_;
};

// Python's gzip reader, an implementation independent of ours.
std::string gunzip(const std::string& file) {
  auto r = corvane_testkit::run_child(
      {corvane_testkit::python(), "-c",
       "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],'rb').read()))", file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// One session's loop, run on the shared runtime.
struct RunningSession {
  vc::AssembledSession parts;  // the transport client and pump stay alive here
  RecordingTransport* transport = nullptr;
  std::shared_ptr<vr::SessionIdCell> session_id;
  std::shared_ptr<corvane_viewer_core::mailbox::InputMailbox> mailbox;
  // The loop's task runs on a strand over this one: what runs here runs
  // between two of the loop's steps.
  boost::asio::any_io_executor strand = boost::asio::make_strand(runtime::shared().executor());
  runtime::TaskHandle<vr::ConsumerExit> task;

  // Runs `f` between two of the loop's ticks and waits for it.
  void between_ticks(std::function<void()> f) {
    std::promise<void> done;
    boost::asio::post(strand, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  bool established() {
    return corvane_testkit::eventually([&] {
      std::lock_guard lock(session_id->mu);
      return session_id->value.has_value();
    });
  }
};

// `adjust` changes the loop's dependencies before it runs.
std::unique_ptr<RunningSession> start(const std::string& host_id, std::optional<std::string> url,
                                      const std::function<void(vr::ConsumerDeps&)>& adjust = {}) {
  auto built = vc::build_viewer_session(nullptr, *vc::default_viewer_platform(), host_id, std::move(url));
  EXPECT_TRUE(built) << built.error();
  if (!built) return nullptr;
  auto s = std::make_unique<RunningSession>();
  s->parts = std::move(*built);
  if (adjust) adjust(s->parts.deps);
  auto recording = std::make_unique<RecordingTransport>(std::move(s->parts.deps.transport));
  s->transport = recording.get();
  s->parts.deps.transport = std::move(recording);
  s->session_id = s->parts.deps.session_id;
  s->mailbox = s->parts.deps.input_mailbox;
  const auto source = s->parts.source;
  s->task = runtime::spawn(s->strand, "viewer_loop_e2e_test", "loop", vr::run_consumer(std::move(s->parts.deps), source));
  return s;
}

class ViewerLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    state_.write_raw("relay-url", relay_.ws_url());
    auto id = storage::get_or_create_client_device_id();
    auto keys = corvane_core::crypto::load_or_generate_client_keypair();
    ASSERT_TRUE(id && keys);
    viewer_ = *id;
    viewer_key_ = corvane_core::base64::encode(keys->public_key);
  }
  // The loops' file sessions too.
  void TearDown() override { corvane_testkit::reset_viewer_files(); }

  void pair_with(const RuntimeHost& host) {
    ASSERT_TRUE(storage::add_paired_host_with_origin(host.device_id(), host.key_b64(), "Runtime Host",
                                                     storage::PairingOrigin::Code));
  }
  std::optional<std::string> host_status(const std::string& host_id) {
    for (const auto& r : storage::load_paired_hosts()) {
      if (r.user_id == host_id) return r.status;
    }
    return std::nullopt;
  }
  static Bytes evidence_request(const std::string& report, const std::string& token) {
    return corvane_proto::build_raw_message(
        mt::MSG_EVIDENCE_REQUEST, 0, 0,
        corvane_proto::write_body({Value::str(report), Value::str(""), Value::uint(1000), Value::uint(0),
                                   Value::str(token)}));
  }

  corvane_testkit::ScopedEnv no_browse_{"CORVANE_TEST_DISABLE_MDNS_BROWSE", "1"};
  corvane_testkit::TempStateDir state_;
  corvane_testkit::TempDir record_;
  corvane_testkit::TestRelay relay_{corvane_testkit::TestRelayOptions{.record_dir = record_.path()}};
  std::string viewer_;
  std::string viewer_key_;
};

TEST_F(ViewerLoop, OneTickSendsTheRequestsInOrderAndTheReportsFlowOverTheLan) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_);
  pair_with(host);
  auto port = host.lan_port();
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + *port + "/ws";
  EXPECT_TRUE(corvane_core::trusted_direct::load(host.device_id()).empty());
  auto s = start(host.device_id(), url);
  ASSERT_TRUE(s && s->established());
  const std::size_t before = s->transport->sent().size();
  // The authenticated LAN path is remembered for the next connect.
  EXPECT_EQ(corvane_core::trusted_direct::load(host.device_id()), std::vector<std::string>{url});

  // Everything raised between two ticks, view-only on.
  s->between_ticks([&] {
    vc::VIEWER_VIEW_ONLY->store(true);
    {
      std::lock_guard lock(vc::VIEWER_PENDING_REMOVE_VDISPLAY.mu);
      vc::VIEWER_PENDING_REMOVE_VDISPLAY.value = 3;
    }
    {
      std::lock_guard lock(vc::VIEWER_PENDING_ADD_VDISPLAY.mu);
      vc::VIEWER_PENDING_ADD_VDISPLAY.value = vc::VirtualDisplayRequest{1280, 720, 60};
    }
    s->mailbox->enqueue_discrete(corvane_proto::KeyEvent{12, true, 0});
    vc::VIEWER_PENDING_SAS = true;
    vc::VIEWER_PENDING_DISPLAY_PICK = 1;
    vc::VIEWER_CONTROL_STATE_DIRTY = true;
  });
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    const auto t = s->transport->types();
    return std::count(t.begin() + before, t.end(), mt::KEY_INPUT) > 0;
  }));
  std::vector<std::uint8_t> tick;
  for (auto t : s->transport->types()) {
    if (t == mt::CONTROL_STATE || t == mt::SELECT_DISPLAY || t == mt::REMOVE_VIRTUAL_DISPLAY ||
        t == mt::ADD_VIRTUAL_DISPLAY || t == mt::REQUEST_SAS || t == mt::KEY_INPUT) {
      tick.push_back(t);
    }
  }
  EXPECT_EQ(tick, (std::vector<std::uint8_t>{mt::CONTROL_STATE, mt::SELECT_DISPLAY, mt::ADD_VIRTUAL_DISPLAY,
                                             mt::REQUEST_SAS, mt::KEY_INPUT}));
  // Control taken later: the removal taken while view-only never goes out.
  vc::VIEWER_VIEW_ONLY->store(false);
  vc::VIEWER_CONTROL_STATE_DIRTY = true;

  // Reports and pings once a second; no relay ping on a LAN session.
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    const auto t = s->transport->types();
    return std::count(t.begin(), t.end(), mt::RECEIVER_REPORT) >= 2;
  }));
  const auto frames = s->transport->sent();
  for (std::size_t i = before; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i][1], 0x0c) << "type " << int(frames[i][0]);
    EXPECT_EQ(frames[i][2], 0);
    EXPECT_EQ(frames[i][3], 0);
    EXPECT_NE(frames[i][0], mt::RELAY_PING);
    EXPECT_NE(frames[i][0], mt::REMOVE_VIRTUAL_DISPLAY);
  }
  s->task.abort();
}

// A loop aborted while it waits (the supervisor's disconnect) still ends
// its session: the file session is over and the clipboard image label
// cleared; a request asked between two sessions goes to neither.
TEST_F(ViewerLoop, AnAbortedLoopEndsItsSessionAndNothingAskedMeanwhileReachesTheNext) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_, true);
  pair_with(host);
  auto port = host.lan_port();
  ASSERT_TRUE(port);
  const std::string url = "ws://127.0.0.1:" + *port + "/ws";
  auto s = start(host.device_id(), url);
  ASSERT_TRUE(s && s->established());
  ASSERT_TRUE(corvane_testkit::eventually([] { return corvane_desktop::viewer_files::SESSION_LIVE.load(); }));
  vc::viewer_status()->clipboard_image = "sending image";
  s->task.abort();
  EXPECT_TRUE(corvane_testkit::eventually([] {
    return !corvane_desktop::viewer_files::SESSION_LIVE.load() && !vc::viewer_status()->clipboard_image;
  }));
  s.reset();  // the first session's transport goes

  corvane_desktop::viewer_files::queue_request(
      corvane_desktop::viewer_files::FsRequest{corvane_desktop::viewer_files::FsRequest::Roots{}});
  auto next = start(host.device_id(), url);
  ASSERT_TRUE(next && next->established());
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    const auto t = next->transport->types();
    return std::count(t.begin(), t.end(), mt::RECEIVER_REPORT) >= 1;
  }));
  const auto types = next->transport->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), mt::FS_ROOTS_REQ), 0);
  next->task.abort();
}

// An image copied on the viewer goes to the host with auto-sync on: the
// status shows "sending image" while it goes, and nothing once it went.
TEST_F(ViewerLoop, TheStatusShowsAnImageWhileItIsSent) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_);
  pair_with(host);
  auto port = host.lan_port();
  ASSERT_TRUE(port);
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.resize(2 * 1024 * 1024, 0x5a);
  auto s = start(host.device_id(), "ws://127.0.0.1:" + *port + "/ws", [&](vr::ConsumerDeps& deps) {
    auto clipboard = std::make_unique<corvane_testkit::FakeClipboardProvider>();
    clipboard->copy({corvane_core::platform::ClipboardImage{png}, false});
    deps.clipboard = std::move(clipboard);
  });
  const bool auto_sync = vc::VIEWER_CLIPBOARD_AUTO_SYNC.exchange(true);
  struct Restore {
    bool value;
    ~Restore() { vc::VIEWER_CLIPBOARD_AUTO_SYNC.store(value); }
  } restore{auto_sync};
  ASSERT_TRUE(s && s->established());
  EXPECT_TRUE(corvane_testkit::eventually([] { return vc::viewer_status()->clipboard_image == "sending image"; }, 10s));
  EXPECT_TRUE(corvane_testkit::eventually([] { return !vc::viewer_status()->clipboard_image; }, 20s));
  s->task.abort();
}

// A loop that ends on its own (the host went away) ends its session the
// same way: no file session left live, no clipboard image label left.
TEST_F(ViewerLoop, ALoopThatEndsOnItsOwnEndsItsSession) {
  auto host = std::make_unique<RuntimeHost>(std::nullopt, viewer_, viewer_key_, true);
  pair_with(*host);
  auto port = host->lan_port();
  ASSERT_TRUE(port);
  auto s = start(host->device_id(), "ws://127.0.0.1:" + *port + "/ws");
  ASSERT_TRUE(s && s->established());
  ASSERT_TRUE(corvane_testkit::eventually([] { return corvane_desktop::viewer_files::SESSION_LIVE.load(); }));
  vc::viewer_status()->clipboard_image = "sending image";
  host.reset();
  ASSERT_TRUE(corvane_testkit::eventually([&] { return s->task.finished(); }, 20s));
  EXPECT_FALSE(corvane_desktop::viewer_files::SESSION_LIVE.load());
  EXPECT_FALSE(vc::viewer_status()->clipboard_image);
}

// The loop's own establish budget: a host that takes the connection and
// never answers ends the attempt as a silent host once the budget is spent,
// not established; an established session outlives the budget.
TEST_F(ViewerLoop, TheEstablishBudgetEndsOnlyAnAttemptThatNeverEstablished) {
  constexpr auto kBudget = 1500ms;
  corvane_testkit::WsTestServer silent;
  ASSERT_TRUE(storage::add_paired_host_with_origin("host-silent", corvane_core::base64::encode(Bytes(32, 7)),
                                                   "Silent Host", storage::PairingOrigin::Code));
  const auto started = std::chrono::steady_clock::now();
  auto attempt = start("host-silent", silent.url(), [&](vr::ConsumerDeps& deps) { deps.establish_timeout = kBudget; });
  ASSERT_TRUE(attempt);
  ASSERT_TRUE(silent.wait_for(corvane_testkit::WsTestServer::Event::Kind::Binary, 5s));  // the handshake's first message
  const auto end = attempt->task.join_for(10s);
  ASSERT_TRUE(end && end->returned());
  EXPECT_GE(std::chrono::steady_clock::now() - started, kBudget);
  EXPECT_EQ(*end->value, vr::ConsumerExit(vr::ConsumerExit::Closed{
                             corvane_viewer_core::transport::CloseCause{
                                 corvane_viewer_core::transport::CloseCause::HostSilent{1500}},
                             false}));

  RuntimeHost host(std::nullopt, viewer_, viewer_key_);
  pair_with(host);
  auto port = host.lan_port();
  ASSERT_TRUE(port);
  auto s = start(host.device_id(), "ws://127.0.0.1:" + *port + "/ws",
                 [](vr::ConsumerDeps& deps) { deps.establish_timeout = 1000ms; });
  ASSERT_TRUE(s && s->established());
  // Three receiver reports, a second apart: well past the budget (the
  // recording transport goes with a loop that ended).
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        if (s->task.finished()) return true;
        const auto t = s->transport->types();
        return std::count(t.begin(), t.end(), mt::RECEIVER_REPORT) >= 3;
      },
      10s));
  EXPECT_FALSE(s->task.finished());
  s->task.abort();
}

// A paused host answers the session's opening at once: the attempt ends as
// refused, with the sentence the user reads, long before its budget.
TEST_F(ViewerLoop, APausedHostRefusesAtOnceAsNotAccepting) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_);
  pair_with(host);
  auto port = host.lan_port();
  ASSERT_TRUE(port);
  ASSERT_TRUE(host.steer("ui stop-host", "accepting 0"));
  const auto started = std::chrono::steady_clock::now();
  auto attempt = start(host.device_id(), "ws://127.0.0.1:" + *port + "/ws",
                       [](vr::ConsumerDeps& deps) { deps.establish_timeout = 30s; });
  ASSERT_TRUE(attempt);
  const auto end = attempt->task.join_for(20s);
  ASSERT_TRUE(end && end->returned());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "not the establish budget";
  EXPECT_EQ(*end->value, vr::ConsumerExit(vr::ConsumerExit::HandshakeFailed{
                             std::string(vr::HOST_NOT_ACCEPTING_TEXT), false, true, std::string(vr::HOST_NOT_ACCEPTING_HINT)}));
  // Accepting again, the same viewer's session establishes.
  ASSERT_TRUE(host.steer("ui start-host", "accepting 1"));
  auto s = start(host.device_id(), "ws://127.0.0.1:" + *port + "/ws");
  ASSERT_TRUE(s && s->established());
  s->task.abort();
}

TEST_F(ViewerLoop, TheRelaysUnpairNoticeAndEvidenceRequestsAreObeyed) {
  RuntimeHost host(relay_.ws_url(), viewer_, viewer_key_);
  pair_with(host);
  ASSERT_TRUE(relay_.wait_event("register", {{"device", host.device_id()}, {"accepted", true}}));
  relay_.command("pair " + host.device_id() + " " + viewer_);
  auto s = start(host.device_id(), std::nullopt);
  ASSERT_TRUE(s && s->established());
  EXPECT_TRUE(relay_.wait_event("relay_ping", {}));
  EXPECT_TRUE(corvane_core::trusted_direct::load(host.device_id()).empty()) << "a relayed session leaves no direct path";

  corvane_testkit::LogCapture logs;
  // Report ids are answered once per process: these are this test's own.
  const std::string rep1 = "rep-1-" + viewer_;
  const std::string rep2 = "rep-2-" + viewer_;
  // An evidence request: the section is posted with the request's token.
  relay_.command("inject " + viewer_ + " " + corvane_testkit::to_hex(evidence_request(rep1, "tok-123")));
  auto posted = relay_.wait_event("http", {{"id", rep1}});
  ASSERT_TRUE(posted);
  EXPECT_EQ((*posted)["method"], "POST");
  EXPECT_EQ((*posted)["headers"]["authorization"], "Bearer tok-123");
  EXPECT_EQ((*posted)["headers"]["content-type"], "application/gzip");
  {
    const auto section = nlohmann::json::parse(gunzip((*posted)["body_file"].get<std::string>()));
    EXPECT_EQ(corvane_evidence::validate_section(section), std::nullopt) << section.dump();
    EXPECT_EQ(section["section"], "viewer");
    EXPECT_EQ(section["provenance"]["report_id"], rep1);
  }
  EXPECT_FALSE(logs.dump().find("tok-123") != std::string::npos);
  // The same report again is not answered twice.
  relay_.command("inject " + viewer_ + " " + corvane_testkit::to_hex(evidence_request(rep1, "tok-123")));
  // Declined sharing: the short section; a 500 is logged as posted, once.
  state_.write_raw("peer-share-stats", "false");
  relay_.command("http-status 500");
  relay_.command("inject " + viewer_ + " " + corvane_testkit::to_hex(evidence_request(rep2, "tok-456")));
  auto declined = relay_.wait_event("http", {{"id", rep2}});
  ASSERT_TRUE(declined);
  EXPECT_EQ((*declined)["status"], 500);
  EXPECT_EQ(nlohmann::json::parse(gunzip((*declined)["body_file"].get<std::string>()))["status"], "missing");
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    for (const auto& r : logs.with_message("[CV-VIEW] posted 0x5C evidence")) {
      if (*r.field("report_id") == rep2 && *r.field("status") == "500" && *r.field("declined") == "true") return true;
    }
    return false;
  }));
  relay_.command("sync");
  EXPECT_EQ(relay_.events("http").size(), 2u);

  // The relay's unpair notice tombstones the host and is acknowledged.
  relay_.command("unpair-notify " + viewer_ + " " + host.device_id() + " removed");
  EXPECT_TRUE(relay_.wait_event("unpair_ack", {})) << [&] {
    // Whether the relay had the viewer's connection to deliver to, and what
    // the viewer did meanwhile.
    std::string out;
    for (const auto& e : relay_.events("unpair_notify")) out += e.dump() + "\n";
    return out + logs.dump();
  }();
  EXPECT_TRUE(corvane_testkit::eventually([&] { return host_status(host.device_id()) == std::string("unpaired"); }));
  s->task.abort();
}

TEST_F(ViewerLoop, TheSameFramesFromALanHostChangeNothing) {
  corvane_testkit::WsTestServer lan;
  ASSERT_TRUE(storage::add_paired_host_with_origin("host-lan-fake", viewer_key_, "Fake", storage::PairingOrigin::Code));
  auto s = start("host-lan-fake", lan.url());
  ASSERT_TRUE(s);
  auto accepted = lan.wait_for(corvane_testkit::WsTestServer::Event::Kind::Accepted);
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(lan.wait_for(corvane_testkit::WsTestServer::Event::Kind::Binary));  // AUTH_REQUEST
  corvane_testkit::LogCapture logs;
  lan.send_binary(accepted->conn, corvane_proto::build_raw_message(
                                      mt::UNPAIR_NOTIFY, 0, 0,
                                      corvane_proto::write_body({Value::str("host-lan-fake"), Value::str("gone")})));
  lan.send_binary(accepted->conn, evidence_request("rep-lan", "tok-lan"));
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return logs.contains("[CV-VIEW] UNPAIR_NOTIFY over a direct connection \u2014 ignoring"); }));
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return logs.contains("0x5C over a direct connection \u2014 not a relay request, dropped"); }));
  EXPECT_EQ(host_status("host-lan-fake"), std::string("active"));
  relay_.command("sync");
  EXPECT_TRUE(relay_.events("http").empty());
  s->task.abort();
}

// ---------------------------------------------------------------- the self-test

class ViewerSelfTest : public ViewerLoop {
 protected:
  // The self-test on the shared runtime.
  static runtime::TaskHandle<vc::ViewerSelfTestReport> self_test(const std::string& host,
                                                                 std::optional<std::string> url,
                                                                 vc::ViewerSelfTestTimings timings = {}) {
    return runtime::spawn(runtime::shared().executor(), "viewer_loop_e2e_test", "self-test",
                          vc::run_viewer_self_test(nullptr, host, std::move(url), timings));
  }
  // Its report once it has ended.
  static std::optional<vc::ViewerSelfTestReport> report(runtime::TaskHandle<vc::ViewerSelfTestReport>& task) {
    auto end = task.join_for(90s);
    if (!end || !end->returned()) return std::nullopt;
    return std::move(*end->value);
  }
  static std::string lan_url(RuntimeHost& host) {
    auto port = host.lan_port();
    EXPECT_TRUE(port);
    return "ws://127.0.0.1:" + port.value_or("9") + "/ws";
  }
  // The snapshot shows the test's file session.
  static bool transfer_shown() {
    return corvane_testkit::eventually([] { return vc::get_viewer_status().transfer_available; }, 30s);
  }
  // Nothing of the test's session is left in the status.
  static void nothing_left() {
    const auto status = vc::get_viewer_status();
    EXPECT_FALSE(status.transfer_available);
    EXPECT_FALSE(corvane_desktop::viewer_files::SESSION_LIVE.load());
    EXPECT_EQ(corvane_desktop::viewer_files::PEER_CAPS.load(), 0);
    EXPECT_EQ(status.throughput_kbps, 0u);
    EXPECT_EQ(status.window, std::nullopt);
    EXPECT_EQ(status.last_e2e_rtt_ms, std::nullopt);
    EXPECT_EQ(status.connection_state, vc::ViewerConnectionState::Idle);
    EXPECT_FALSE(vc::VIEWER_STARTED.load());
  }
};

// The session streams (the host's file service shows while it waits), but
// no picture decodes: after the product's 8 s wait the test fails the
// connect, and its teardown leaves the status as it found it.
TEST_F(ViewerSelfTest, AHostWithoutDecodablePicturesRunsOutTheWait) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_, true);
  pair_with(host);
  const std::string url = lan_url(host);
  corvane_testkit::LogCapture logs;
  auto task = self_test(host.device_id(), url);
  EXPECT_TRUE(transfer_shown());
  const auto r = report(task);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->platform, "linux");
  EXPECT_EQ(r->connect, "FAIL no frames within 8s (lan)");
  EXPECT_EQ(r->handshake, "not-confirmed (no decodable frame)");
  EXPECT_EQ(r->pin_check, "not-confirmed");
  EXPECT_EQ(r->video_decode, "not-reached");
  EXPECT_EQ(r->input_roundtrip, "not-reached");
  EXPECT_EQ(r->handshake_ms, std::nullopt);
  EXPECT_EQ(r->first_decode_ms, std::nullopt);
  EXPECT_EQ(r->notes,
            std::vector<std::string>{"handshake/decode did not confirm \u2014 check host online + paired-active"});
  EXPECT_TRUE(logs.contains("viewer session established"));
  nothing_left();
  const auto json = r->to_json();
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "connect", "handshake", "pin_check", "video_decode",
                                            "input_roundtrip", "handshake_ms", "first_decode_ms", "notes"}));
}

// A host whose key is not the pinned one: the handshake fails and the test
// answers at once, long before its wait would run out.
TEST_F(ViewerSelfTest, AFailedHandshakeEndsTheWaitAtOnce) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_);
  ASSERT_TRUE(storage::add_paired_host_with_origin(host.device_id(), corvane_core::base64::encode(Bytes(32, 0x5a)),
                                                   "Runtime Host", storage::PairingOrigin::Code));
  const std::string url = lan_url(host);
  corvane_testkit::LogCapture logs;
  vc::ViewerSelfTestTimings long_waits;
  long_waits.first_wait = std::chrono::minutes(10);
  auto task = self_test(host.device_id(), url, long_waits);
  const auto r = report(task);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connect, "FAIL no frames within 600s (lan)");
  EXPECT_EQ(r->handshake, "not-confirmed (no decodable frame)");
  EXPECT_EQ(r->pin_check, "not-confirmed");
  EXPECT_TRUE(logs.contains("viewer handshake failed terminally"));
  nothing_left();
}

// A connect that starts while the test waits takes over: the test stops at
// its next poll, ends its own file session and leaves the status fields to
// the connect.
TEST_F(ViewerSelfTest, AConnectStartingMeanwhileStopsTheTest) {
  RuntimeHost host(std::nullopt, viewer_, viewer_key_, true);
  pair_with(host);
  const std::string url = lan_url(host);
  vc::ViewerSelfTestTimings long_waits;
  long_waits.first_wait = std::chrono::minutes(10);
  auto task = self_test(host.device_id(), url, long_waits);
  ASSERT_TRUE(transfer_shown());
  vc::VIEWER_STARTED = true;  // what a connect does first
  const auto r = report(task);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->connect, vc::SELF_TEST_SESSION_RUNNING);
  EXPECT_EQ(r->handshake, "not-confirmed");
  EXPECT_EQ(r->pin_check, "not-confirmed");
  EXPECT_EQ(r->video_decode, "not-reached");
  EXPECT_EQ(r->input_roundtrip, "not-reached");
  EXPECT_EQ(r->notes, std::vector<std::string>{std::string(vc::SELF_TEST_STOPPED_NOTE)});
  EXPECT_FALSE(vc::get_viewer_status().transfer_available);
  EXPECT_FALSE(corvane_desktop::viewer_files::SESSION_LIVE.load());
}

}  // namespace
}  // namespace viewer_loop_e2e_test
