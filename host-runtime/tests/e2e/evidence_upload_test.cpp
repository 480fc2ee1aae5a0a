// The host's evidence uploads end to end: a session recorded through the
// process's recorder into its files, the peer evidence answer built, fitted
// to the byte caps, validated, gzipped and posted to the test relay's HTTP
// origin, whose recording is read back here and decoded by Python's gzip;
// and the relay's request answered without holding up the thread that asked.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_core/http.h"
#include "corvane_evidence/validate.h"
#include "corvane_host_runtime/evidence.h"
#include "corvane_host_runtime/relay_requests.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"

namespace evidence_upload_test {
namespace {
namespace he = corvane_host_runtime::evidence;
namespace ve = corvane_evidence;
namespace http = corvane_core::http;
using corvane_testkit::TempDir;
using corvane_testkit::TestRelay;
using corvane_testkit::TestRelayOptions;
using he::AbrWindowFacts;
using he::SectionJson;
using nlohmann::json;

constexpr std::uint64_t MIB = 1 << 20;

// Python's gzip reader, an implementation independent of ours.
std::string python_gunzip(const std::string& file) {
  auto r = corvane_testkit::run_child(
      {CORVANE_PYTHON, "-c", "import gzip,sys; sys.stdout.buffer.write(gzip.decompress(open(sys.argv[1],'rb').read()))",
       file});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// A window whose measured values are random integers up to the top of the
// row's 32-bit range, so the rows hardly compress.
AbrWindowFacts noisy_window(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> big(0.0, 4.0e12);
  std::uniform_real_distribution<double> rate(0.0, 4.0e9);
  AbrWindowFacts w;
  w.viewer_report = AbrWindowFacts::ViewerReport{rng() % 100'000, rate(rng) / 10, rate(rng) / 10, rate(rng),
                                                 static_cast<std::uint32_t>(rng())};
  w.owd = AbrWindowFacts::Owd{rate(rng) / 10, 0.5, static_cast<std::uint32_t>(rng())};
  w.transport_class = "WifiRelay";
  w.blocked_by = "Margin";
  w.window_s = 1.0;
  w.r_hat_bps = big(rng);
  w.spend_bps = big(rng);
  w.delivered_bps = big(rng);
  w.offered_bps = big(rng);
  w.local_q_ms = rate(rng);
  w.producer_q_ms = 100;
  w.enc_fps = rate(rng) / 10;
  w.sender_fps = rate(rng) / 10;
  w.enc_bytes_per_frame = rate(rng);
  w.bits_per_pixel = rate(rng) / 10'000;
  w.viewer_received_fps = rate(rng) / 10;
  w.viewer_throughput_bytes_per_s = big(rng) / 8;
  w.target_fps = static_cast<std::uint32_t>(rng());
  w.target_bitrate_bps = static_cast<std::uint32_t>(rng());
  w.max_h = static_cast<std::uint32_t>(rng());
  w.deficit_windows = static_cast<std::uint32_t>(rng());
  w.recovery = AbrWindowFacts::Recovery{"relay_congestion", big(rng), big(rng), big(rng), big(rng),
                                        static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()),
                                        static_cast<std::uint32_t>(rng()), false, true, false, true};
  w.encoded_size = AbrWindowFacts::Size{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng())};
  return w;
}

he::HostSectionInput section_input(std::string device) {
  return {"0.1.0+abcdef0", "desktop", "desktop", "", std::move(device), std::nullopt, corvane_core::clock::unix_now_ms()};
}

// What the relay recorded for the one request to `endpoint`.
json recorded(TestRelay& relay, const std::string& endpoint) {
  auto ev = relay.wait_event("http", {{"endpoint", endpoint}});
  EXPECT_TRUE(ev.has_value()) << "no " << endpoint << " upload reached the relay";
  return ev.value_or(json::object());
}

// The test relay over TLS with a test CA this process trusts, recording
// what its HTTP origin receives under dir/received.
struct TlsRelay {
  TempDir dir;
  corvane_testkit::TestCa ca{(std::filesystem::create_directories(dir.path() / "ca"), dir.path() / "ca")};
  corvane_testkit::ScopedEnv trust{"SSL_CERT_FILE", ca.ca_file().string()};
  TestRelay relay{options(dir, ca)};

  static TestRelayOptions options(const TempDir& dir, const corvane_testkit::TestCa& ca) {
    TestRelayOptions o;
    o.cert_file = ca.cert_file();
    o.key_file = ca.key_file();
    o.record_dir = dir.path() / "received";
    std::filesystem::create_directories(o.record_dir);
    return o;
  }
};

TEST(EvidenceUpload, RecordedSessionIsFittedValidatedAndPostedAsGzip) {
  TempDir dir;
  TestRelayOptions options;
  options.record_dir = dir.path() / "received";
  std::filesystem::create_directories(options.record_dir);
  TestRelay relay(options);
  relay.command("upload-token report-e2e-0001 upload-token-e2e");

  // A relayed session of 2000 windows, with events, written to disk as it goes.
  const auto host_dir = dir.path() / "evidence" / "host";
  auto recorder = he::HostEvidence::create(host_dir, false);
  recorder.begin_session("host-session-e2e-1", std::string("viewer-device-1"), "relay-ws");
  recorder.note_class("session-start", "wifi", "macos", "WifiRelay", "client_facts", 1e6, 2e7, std::nullopt);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    he::HeartbeatCounters beat;
    beat.depth_peak_b = rng() % 4'000'000'000;
    beat.written_bytes = rng() % 4'000'000'000'000;
    recorder.note_heartbeat(beat);
    recorder.note_abr_window(noisy_window(rng), 0);
    if (i % 10 == 0) recorder.note_host_busy(i % 20 == 0, 2, static_cast<std::uint32_t>(i), 500, 300);
  }
  recorder.flush();  // the recorder's worker writes the file
  ASSERT_TRUE(std::filesystem::exists(host_dir / "session-host-session-e2e-1.json"));

  // The relay asks for this session's evidence.
  const corvane_proto::EvidenceRequest request{"report-e2e-0001", "host-session-e2e-1", 0, 0, "upload-token-e2e"};
  const auto records = recorder.all_records();
  ASSERT_EQ(records.size(), 1u);
  auto plan = he::plan_peer_evidence(request, true, records, section_input("host-device-1"));
  ASSERT_TRUE(plan) << plan.error();
  auto url = he::evidence_url_from_relay_ws(relay.ws_url(), plan->report_id);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, relay.http_origin() + "/api/v1/bug-reports/report-e2e-0001/evidence");
  auto response = http::send(he::peer_evidence_request(*url, *plan));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);

  const json ev = recorded(relay, "evidence");
  EXPECT_EQ(ev["method"], "POST");
  EXPECT_EQ(ev["id"], "report-e2e-0001");
  EXPECT_EQ(ev["headers"]["authorization"], "Bearer upload-token-e2e");
  EXPECT_EQ(ev["headers"]["content-type"], "application/gzip");
  const std::string body_file = ev["body_file"].get<std::string>();
  const std::string body = corvane_testkit::read_file(body_file);
  EXPECT_EQ(body, plan->body);
  EXPECT_LE(body.size(), 256u * 1024);

  const std::string text = python_gunzip(body_file);
  EXPECT_LE(text.size(), MIB);
  const SectionJson section = SectionJson::parse(text);
  EXPECT_EQ(text, section.dump());  // compact, keys in ascending order
  EXPECT_EQ(ve::validate_section(section), std::nullopt);
  EXPECT_EQ(section["schema"], "cv-bundle/3");
  EXPECT_EQ(section["section"], "host");
  EXPECT_EQ(section["status"], "partial");
  EXPECT_EQ(section["provenance"]["report_id"], "report-e2e-0001");
  EXPECT_EQ(section["provenance"]["session_id"], "host-session-e2e-1");
  EXPECT_EQ(section["provenance"]["device_id"], "host-device-1");
  EXPECT_EQ(section["provenance"]["consent"], "reporter");

  // The caps took the events first, then the oldest rows a tenth at a time.
  EXPECT_EQ(section["events"], SectionJson::array());
  std::optional<std::int64_t> dropped_events, dropped_rows;
  for (const auto& m : section["missing"]) {
    if (m["reason"] != "over_cap_truncated") continue;
    if (m["path"] == "events") dropped_events = m["dropped_windows"].get<std::int64_t>();
    if (m["path"] == "series") dropped_rows = m["dropped_windows"].get<std::int64_t>();
  }
  EXPECT_EQ(dropped_events, 202);  // session start, the class event and 200 host_busy events
  const auto kept = section["series"]["window_ms"].size();
  ASSERT_TRUE(dropped_rows);
  EXPECT_LT(kept, 1800u);
  EXPECT_EQ(static_cast<std::size_t>(*dropped_rows), 2000u - kept);  // 200 over the row cap, the rest fitted away
  for (const auto& [column, cells] : section["series"].items()) EXPECT_EQ(cells.size(), kept) << column;
  EXPECT_EQ(section["snapshot"]["app"]["build"], "0.1.0+abcdef0");
}

TEST(EvidenceUpload, DeclinedAnswerAndSummaryOverTlsWithTheTestCa) {
  TlsRelay tls;
  TestRelay& relay = tls.relay;
  relay.command("upload-token report-e2e-0002 upload-token-2");
  relay.command("token host-device-2 agent-token-2");
  const std::string https_origin = "https://127.0.0.1:" + std::to_string(relay.tls_port());

  auto recorder = he::HostEvidence::create(std::nullopt, false);
  recorder.begin_session("host-session-e2e-2", std::string("viewer-device-2"), "relay-quic");
  std::mt19937_64 rng(3);
  for (int i = 0; i < 5; ++i) recorder.note_abr_window(noisy_window(rng), 0);
  auto live = recorder.live_record();
  ASSERT_TRUE(live);
  recorder.end_session("host-session-e2e-2", false);

  // The user does not share: the declined section goes out, still gzip.
  const corvane_proto::EvidenceRequest request{"report-e2e-0002", "", 0, 0, "upload-token-2"};
  auto plan = he::plan_peer_evidence(request, false, recorder.all_records(), section_input("host-device-2"));
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_TRUE(plan->declined);
  auto url = he::evidence_url_from_relay_ws(relay.wss_url(), plan->report_id);
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, https_origin + "/api/v1/bug-reports/report-e2e-0002/evidence");
  auto response = http::send(he::peer_evidence_request(*url, *plan));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  json ev = recorded(relay, "evidence");
  EXPECT_EQ(ev["headers"]["authorization"], "Bearer upload-token-2");
  EXPECT_EQ(ev["headers"]["content-type"], "application/gzip");
  const SectionJson declined = SectionJson::parse(python_gunzip(ev["body_file"].get<std::string>()));
  EXPECT_EQ(ve::validate_section(declined), std::nullopt);
  EXPECT_EQ(declined["status"], "missing");
  EXPECT_EQ(declined["provenance"]["consent"], "declined");
  EXPECT_EQ(declined["provenance"]["session_id"], nullptr);
  EXPECT_FALSE(declined.contains("series"));

  // The ended relayed session's connection summary, as JSON with the agent token.
  auto summary = he::plan_session_summary(true, *live);
  ASSERT_TRUE(summary);
  auto summary_url = he::session_summary_url_from_relay_ws(relay.wss_url(), summary->session_id);
  ASSERT_TRUE(summary_url);
  response = http::send(he::summary_request(*summary_url, "agent-token-2", *summary));
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  ev = recorded(relay, "summary");
  EXPECT_EQ(ev["id"], "host-session-e2e-2");
  EXPECT_EQ(ev["headers"]["authorization"], "Bearer agent-token-2");
  EXPECT_EQ(ev["headers"]["content-type"], "application/json");
  const std::string summary_body = corvane_testkit::read_file(ev["body_file"].get<std::string>());
  EXPECT_EQ(summary_body, he::host_summary(*live).dump());
  EXPECT_EQ(json::parse(summary_body)["active_windows"], 5);

  // An id from the relay that is not made of letters, digits and '-' gives no
  // address, so nothing is posted.
  EXPECT_FALSE(he::evidence_url_from_relay_ws(relay.wss_url(), "../bug-reports"));
  EXPECT_EQ(relay.events("http").size(), 2u);
}

// A relay's evidence request answered on a loop of one thread while that
// loop's 10 ms timer runs: building the section from 32 kept records takes
// long, and none of it happens on the loop, whose timer goes on firing.
TEST(EvidenceUpload, AnsweringARequestLeavesTheAskingLoopFree) {
  corvane_testkit::TempStateDir state;
  TlsRelay tls;
  TempDir& dir = tls.dir;
  TestRelay& relay = tls.relay;

  ve::configure_evidence_root(dir.path() / "evidence");
  auto recorder = he::HostEvidence::global();
  std::mt19937_64 rng(5);
  for (int r = 0; r < 32; ++r) {
    const std::string id = "host-session-busy-" + std::to_string(r);
    recorder.begin_session(id, std::string("viewer-device-3"), "relay-ws");
    for (int i = 0; i < 2000; ++i) recorder.note_abr_window(noisy_window(rng), 0);
    recorder.end_session(id, false);
  }
  // Every record on disk before the test goes on: the worker would otherwise
  // still be writing them, under a folder already removed, when the case ends.
  recorder.flush();
  const corvane_proto::EvidenceRequest request{"report-e2e-0003", "", 0, 0, "upload-token-3"};
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  ASSERT_TRUE(he::plan_peer_evidence(request, true, recorder.all_records(), section_input("host-device-3")));
  const auto build = Clock::now() - t0;

  namespace net = boost::asio;
  net::io_context loop;
  bool answered = false;
  auto slowest = Clock::duration::zero();
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(loop);
        auto last = Clock::now();
        while (!answered) {
          timer.expires_after(std::chrono::milliseconds(10));
          co_await timer.async_wait(net::use_awaitable);
          slowest = std::max(slowest, Clock::now() - last);
          last = Clock::now();
        }
      },
      net::detached);
  net::co_spawn(
      loop,
      [&]() -> net::awaitable<void> {
        co_await corvane_host_runtime::host_runtime::on_relay_evidence_request(request, false, relay.wss_url());
        answered = true;
      },
      net::detached);
  loop.run();

  const json ev = recorded(relay, "evidence");
  EXPECT_EQ(ev["id"], "report-e2e-0003");
  EXPECT_GT(build, std::chrono::milliseconds(200)) << "too little to build for the test to show a stall";
  EXPECT_LT(slowest, build / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms of "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(build).count();
}

}  // namespace
}  // namespace evidence_upload_test
