// Problem reports end to end: submitted against the test relay over TLS,
// resent from the saved folder, shown through a file manager on a private
// session bus, and a log tail of planted secrets read back from the file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <fstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/json.h"
#include "corvane_core/logging.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/setup.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/file_manager_mock.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/python.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/tcp_port.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"

namespace bug_report_e2e_test {
namespace {

namespace br = corvane_desktop::bug_report;
namespace fs = std::filesystem;
namespace storage = corvane_core::storage;
using br::Json;

std::string b64(std::string_view s) {
  return corvane_core::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

std::string b64url(std::string_view s) {
  std::string t = corvane_core::base64::encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  for (auto& c : t) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!t.empty() && t.back() == '=') t.pop_back();
  return t;
}

// An agent token shaped as the relay mints it.
const std::string AGENT_TOKEN =
    b64url(R"({"alg":"HS256","typ":"JWT","kid":"relay-2026-01"})") + "." +
    b64url(R"({"sub":"acct-4711","device":"d-1","exp":1900000000,"iat":1700000000})") + "." +
    "Qm9ndXMtc2lnbmF0dXJlLWZvci10ZXN0cy0wMTIzNDU2Nzg5YWJjZGVm_x-Y";

class BugReportE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = std::make_unique<corvane_testkit::TestCa>(certs_.path());
    ssl_ = std::make_unique<corvane_testkit::ScopedEnv>("SSL_CERT_FILE", ca_->ca_file().string());
    corvane_testkit::TestRelayOptions options;
    options.cert_file = ca_->cert_file();
    options.key_file = ca_->key_file();
    options.record_dir = records_.path();
    relay_ = std::make_unique<corvane_testkit::TestRelay>(options);
    // The token a pairing through this relay would have minted.
    relay_->command("token d-1 " + AGENT_TOKEN);
    ASSERT_TRUE(storage::save_relay_url(relay_->wss_url()));
    ASSERT_TRUE(storage::save_agent_token(AGENT_TOKEN));
    main_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
    app_ = corvane_testkit::headless_app(main_, home_.home() / "app-data");
  }
  void TearDown() override {
    corvane_desktop::app::set_current(nullptr);
    app_.reset();
    main_.reset();
  }

  br::BugReportReceipt submit(const std::string& request_json) {
    auto req = br::read_request(*corvane_core::json::parse(request_json));
    EXPECT_TRUE(req);
    auto receipt = corvane_testkit::run_awaitable(br::submit_bug_report(*app_, *req));
    EXPECT_TRUE(receipt) << receipt.error();
    return receipt ? *receipt : br::BugReportReceipt{};
  }

  fs::path reports() const { return home_.home() / "app-data" / "bug-reports"; }

  corvane_testkit::TempHome home_;
  corvane_testkit::TempDir certs_;
  corvane_testkit::TempDir records_;
  std::unique_ptr<corvane_testkit::TestCa> ca_;
  std::unique_ptr<corvane_testkit::ScopedEnv> ssl_;
  std::unique_ptr<corvane_testkit::TestRelay> relay_;
  std::shared_ptr<corvane_testkit::HeadlessMainThread> main_;
  std::shared_ptr<corvane_desktop::app::App> app_;
};

TEST_F(BugReportE2E, UploadOverTlsAndItsOutcomes) {
  struct Case {
    unsigned status;
    std::string outcome;
    std::optional<std::string> detail;
  } cases[] = {{200, "accepted", std::nullopt},
               {204, "accepted", std::nullopt},
               {400, "rejected", "HTTP 400"},
               {401, "unauthorized", "HTTP 401"},
               {403, "unauthorized", "HTTP 403"},
               {404, "relay_not_ready", "relay has no bug-report endpoint yet"},
               {402, "retry_later", "HTTP 402"},
               {500, "retry_later", "HTTP 500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    relay_->command("http-status " + std::to_string(c.status));
    const auto receipt = submit(R"({"title":"t","consentLog":true})");
    EXPECT_EQ(br::outcome_text(receipt.outcome), c.outcome);
    EXPECT_EQ(receipt.detail, c.detail);
    EXPECT_EQ(fs::path(receipt.saved_path), reports() / (receipt.report_id + ".json"));
    auto seen = relay_->wait_event("http", {{"endpoint", "bug-report"}, {"status", c.status}});
    ASSERT_TRUE(seen);
    const Json headers = Json::parse((*seen)["headers"].dump());  // names as the relay lowers them
    EXPECT_EQ(headers["authorization"], "Bearer " + AGENT_TOKEN);
    EXPECT_EQ(headers["idempotency-key"], receipt.report_id);
    EXPECT_EQ(headers["content-type"], "application/json");
    const std::string body = corvane_testkit::read_file((*seen)["body_file"].get<std::string>());
    EXPECT_EQ(body.size(), receipt.bytes);
    if (c.outcome == "accepted") {
      EXPECT_FALSE(fs::exists(receipt.saved_path)) << "an accepted report is deleted";
    } else {
      EXPECT_EQ(corvane_testkit::read_file(receipt.saved_path), body) << "the saved file is what was sent";
    }
  }
  // The account hash comes from the token's subject.
  const auto sent = *corvane_core::json::parse(
      corvane_testkit::read_file(relay_->events("http").back()["body_file"].get<std::string>()));
  EXPECT_EQ(sent["identity"]["account_hash"],
            br::account_hash(sent["identity"]["device_id"].get<std::string>(), "acct-4711"));
  std::vector<std::string> names;
  for (const auto& a : sent["attachments"]) names.push_back(a["name"]);
  ASSERT_EQ(names.size(), 2u);  // no log file yet: elevation and evidence
  EXPECT_EQ(names[0], "elevation-evidence.txt");
  EXPECT_TRUE(names[1].starts_with("cv-bundle2-")) << names[1];
  EXPECT_EQ(sent["bundle_schema"], "cv-bundle/3");
}

TEST_F(BugReportE2E, WithoutTokenOrUsableRelayNothingIsSent) {
  ASSERT_TRUE(storage::save_agent_token(""));
  auto receipt = submit(R"({"title":"no token"})");
  EXPECT_EQ(receipt.outcome, br::SendOutcome::Unauthorized);
  EXPECT_EQ(receipt.detail, "no agent token \u2014 saved locally only");
  EXPECT_TRUE(fs::exists(receipt.saved_path));

  ASSERT_TRUE(storage::save_agent_token(AGENT_TOKEN));
  const std::string https = "https://127.0.0.1:" + std::to_string(relay_->tls_port()) + "/ws";
  // The setting refuses such a URL; one left by an older build is still read.
  corvane_testkit::write_file(home_.config_dir() / "corvane-agent" / "relay-url", https);
  receipt = submit(R"({"title":"https"})");
  EXPECT_EQ(receipt.outcome, br::SendOutcome::RetryLater);
  EXPECT_EQ(receipt.detail, "unusable relay url \"" + https + "\"");

  // Plain ws:// reaches a relay on this machine only.
  ASSERT_TRUE(storage::save_relay_url(relay_->ws_url()));
  receipt = submit(R"({"title":"loopback"})");
  EXPECT_EQ(receipt.outcome, br::SendOutcome::Accepted);
  corvane_testkit::write_file(home_.config_dir() / "corvane-agent" / "relay-url", "ws://192.0.2.1:9/ws");
  receipt = submit(R"({"title":"far"})");
  EXPECT_EQ(receipt.outcome, br::SendOutcome::RetryLater);
  EXPECT_EQ(receipt.detail, "refusing to send the agent token over plain http");
  EXPECT_EQ(relay_->events("http").size(), 1u) << "only the loopback upload arrived";
  EXPECT_EQ(br::pending_reports(app_->app_data_path()).size(), 3u);
}

TEST_F(BugReportE2E, ARelayThatNeverAnswersIsRetryLaterAfterTwentySeconds) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_TRUE(storage::save_relay_url("wss://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ws"));
  const auto start = std::chrono::steady_clock::now();
  const auto receipt = submit(R"({"title":"silent"})");
  const auto waited = std::chrono::steady_clock::now() - start;
  ::close(listener);
  EXPECT_EQ(receipt.outcome, br::SendOutcome::RetryLater);
  EXPECT_TRUE(receipt.detail && !receipt.detail->empty());
  EXPECT_GE(waited, std::chrono::seconds(19));
  EXPECT_LT(waited, std::chrono::seconds(40));
  EXPECT_TRUE(fs::exists(receipt.saved_path));
}

TEST_F(BugReportE2E, ResendAtStartUntilAccepted) {
  ASSERT_TRUE(br::save_report(app_->app_data_path(), "a-refused", R"({"report_id":"a-refused"})"));
  ASSERT_TRUE(br::save_report(app_->app_data_path(), "b-accepted", R"({"report_id":"b-accepted"})"));
  fs::create_directories(reports() / "x.json");             // listed, unreadable
  corvane_testkit::write_file(reports() / "Y.JSON", "{}");  // not listed
  relay_->command("http-status-once 400");
  corvane_testkit::LogCapture log;
  EXPECT_EQ(corvane_testkit::run_awaitable(br::retry_pending_reports(*app_)), 1u);
  EXPECT_TRUE(fs::exists(reports() / "a-refused.json"));
  EXPECT_FALSE(fs::exists(reports() / "b-accepted.json"));
  EXPECT_TRUE(fs::is_directory(reports() / "x.json"));
  EXPECT_TRUE(fs::exists(reports() / "Y.JSON"));
  const auto retried = log.with_message("pending bug report retried");
  ASSERT_EQ(retried.size(), 2u) << log.dump();
  EXPECT_EQ(*retried[0].field("report_id"), "a-refused");
  EXPECT_EQ(*retried[0].field("outcome"), "rejected");
  EXPECT_EQ(*retried[0].field("detail"), "HTTP 400");
  EXPECT_EQ(*retried[1].field("outcome"), "accepted");
  const auto posted = relay_->events("http");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1]["headers"]["idempotency-key"], "b-accepted");
  EXPECT_EQ(corvane_testkit::read_file(posted[1]["body_file"].get<std::string>()), R"({"report_id":"b-accepted"})");
  // The next start sends the one left.
  EXPECT_EQ(corvane_testkit::run_awaitable(br::retry_pending_reports(*app_)), 1u);
  EXPECT_FALSE(fs::exists(reports() / "a-refused.json"));
}

boost::asio::awaitable<bool> launch_once(std::shared_ptr<corvane_desktop::app::App> app) {
  co_await corvane_desktop::setup::launch_task(std::move(app));
  co_return true;
}

// The program's launch task resends what is saved, and says how many the
// relay took; with nothing taken it says nothing.
TEST_F(BugReportE2E, TheLaunchTaskResendsSavedReports) {
  ASSERT_TRUE(br::save_report(app_->app_data_path(), "c-saved", R"({"report_id":"c-saved"})"));
  corvane_testkit::LogCapture log;
  (void)corvane_testkit::run_awaitable(launch_once(app_));
  ASSERT_TRUE(corvane_testkit::eventually([&] { return log.contains("pending bug reports delivered on launch"); },
                                          std::chrono::seconds(30)))
      << log.dump();
  const auto delivered = log.with_message("pending bug reports delivered on launch");
  ASSERT_EQ(delivered.size(), 1u) << log.dump();
  EXPECT_EQ(*delivered[0].field("accepted"), "1");
  EXPECT_FALSE(fs::exists(reports() / "c-saved.json"));
  EXPECT_FALSE(log.contains("auto-arming host on launch (resume hosting)"));
  log.clear();
  (void)corvane_testkit::run_awaitable(launch_once(app_));
  corvane_desktop::setup::stop();
  EXPECT_FALSE(log.contains("pending bug reports delivered on launch"));
}

// The resend runs beside the launch: the launch goes through its steps to
// the start of hosting while an upload still waits on a relay that takes
// the connection and never answers.
TEST_F(BugReportE2E, TheLaunchDoesNotWaitForTheResend) {
  ASSERT_TRUE(br::save_report(app_->app_data_path(), "d-held", R"({"report_id":"d-held"})"));
  auto silent = std::make_unique<corvane_testkit::SilentListener>();
  ASSERT_TRUE(storage::save_relay_url("wss://127.0.0.1:" + std::to_string(silent->port()) + "/ws"));
  corvane_testkit::LogCapture log;
  (void)corvane_testkit::run_awaitable(launch_once(app_));
  EXPECT_FALSE(log.contains("pending bug report retried"));
  EXPECT_TRUE(corvane_testkit::eventually([&] { return silent->accepted() == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(reports() / "d-held.json"));
  // The relay hangs up: the upload ends, the report stays for the next start.
  silent.reset();
  EXPECT_TRUE(corvane_testkit::eventually([&] { return log.contains("pending bug report retried"); },
                                          std::chrono::seconds(30)))
      << log.dump();
  EXPECT_TRUE(fs::exists(reports() / "d-held.json"));
  corvane_desktop::setup::stop();
}

TEST_F(BugReportE2E, RevealShowsOnlyASavedReport) {
  auto saved = br::save_report(app_->app_data_path(), "r-1", "{}");
  ASSERT_TRUE(saved);
  auto bus = corvane_testkit::PrivateBus::start();
  corvane_testkit::FileManagerMock file_manager(bus->address());
  // No folder opener exists here: a shown report went through the bus.
  corvane_platform_linux::file_manager::RevealWays ways{bus->address(), "/nonexistent/opener"};
  ASSERT_TRUE(br::reveal_bug_report(*app_, saved->string(), ways));
  const auto calls = file_manager.calls();
  EXPECT_NE(calls.find("file://" + fs::canonical(*saved).string()), std::string::npos) << calls;

  corvane_testkit::write_file(home_.home() / "outside.json", "{}");
  fs::create_directories(reports() / "dir.json");
  fs::create_symlink(home_.home() / "outside.json", reports() / "link.json");
  for (const std::string& path : std::vector<std::string>{(home_.home() / "outside.json").string(),
                                                          (reports() / "dir.json").string(),
                                                          (reports() / "link.json").string(), "-R", reports().string(),
                                                          (reports() / "missing.json").string()}) {
    EXPECT_EQ(br::reveal_bug_report(*app_, path, ways).error(), "no such report: " + path);
  }
}

// A page's call through the command registry, answered once.
corvane_desktop::registry::Answer invoke(std::string name, Json args) {
  auto answered = std::make_shared<std::promise<corvane_desktop::registry::Answer>>();
  auto result = answered->get_future();
  {
    corvane_desktop::command_bridge::Call call{
        std::move(name), std::move(args),
        corvane_desktop::command_bridge::Responder::for_callback(
            [answered](corvane_desktop::registry::Answer a) { answered->set_value(std::move(a)); }),
        nullptr, "main"};
    if (!corvane_desktop::registry::dispatch(call)) return std::unexpected(std::string("<declined>"));
  }
  if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return std::unexpected(std::string("<no answer>"));
  return result.get();
}

TEST_F(BugReportE2E, SubmittedThroughTheRegistry) {
  auto answer = invoke("submit_bug_report", Json{{"req", Json{{"title", "from the page"}, {"consentLog", false}}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["outcome"], "accepted");
  EXPECT_TRUE((*answer)["detail"].is_null());
  const std::string id = (*answer)["report_id"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"report_id", "saved_path", "bytes", "outcome", "detail"}));
  auto seen = relay_->wait_event("http", {{"endpoint", "bug-report"}});
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["headers"]["idempotency-key"], id);

  // Refused requests save nothing.
  for (const Json& bad : {Json{{"req", Json{{"consent_log", "yes"}}}}, Json{{"req", Json{{"consentLog", nullptr}}}},
                          Json{{"req", Json{{"consent_log", true}, {"consentLog", true}}}}, Json::object()}) {
    auto refused = invoke("submit_bug_report", bad);
    EXPECT_FALSE(refused) << bad.dump();
  }
  EXPECT_TRUE(br::pending_reports(app_->app_data_path()).empty());

  EXPECT_EQ(invoke("take_bug_report_request", Json::object()), Json(false));
  br::request_bug_report_sheet(*app_);
  br::request_bug_report_sheet(*app_);
  EXPECT_EQ(invoke("take_bug_report_request", Json::object()), Json(true));
  EXPECT_EQ(invoke("take_bug_report_request", Json::object()), Json(false));
  auto reveal = invoke("reveal_bug_report", Json{{"path", "/etc/passwd"}});
  ASSERT_FALSE(reveal);
  EXPECT_EQ(reveal.error(), "no such report: /etc/passwd");
}

// Writes each log event to the log file in the desktop's line form:
// "<UTC time with microseconds>Z <level> <target> <message> <fields>".
class FileLog final : public corvane_core::logging::Sink {
 public:
  explicit FileLog(const fs::path& path) : out_(path, std::ios::app) {}
  void write(const corvane_core::logging::Record& r) override {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1'000'000;
    out_ << fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} {} {}\n", std::chrono::floor<std::chrono::seconds>(now), us,
                        corvane_core::logging::level_name(r.level), r.target, r.line());
    out_.flush();
  }

 private:
  std::ofstream out_;
};

TEST_F(BugReportE2E, NoPlantedSecretLeavesInTheLogTail) {
  const fs::path log_path = br::log_file_path();
  fs::create_directories(log_path.parent_path());
  // An entry older than the window.
  corvane_testkit::write_file(log_path, "2001-01-01T00:00:00.000000Z info old token=OLDSECRETVALUE\n");
  auto sink = std::make_shared<FileLog>(log_path);
  corvane_core::logging::add_sink(sink);

  const std::string user = "zorbulon";
  const std::string x25519 = "mT9kRb2xQ1v/N8+fLw0pZc4yHs7uEaJdGqWn3eVtKiY=";
  const std::string x25519_hex = "9b3f6445b6fc4356ffc9f89f2f0d2965ce32c87bbbb8426898e55a0d4de5b2a6";
  const std::string password = "correct horse battery staple";
  const std::string json_password = "Tr0ub4dor&3-json";
  const std::string url_password = "s3cr3t-url-pass";
  const std::string passphrase = "my-long-key-passphrase";
  const std::vector<std::string> secrets{AGENT_TOKEN, x25519, x25519_hex, password, json_password, url_password,
                                         passphrase, "482913", "739104", "clipboard-private-words"};
  corvane_testkit::ScopedEnv home("HOME", "/srv/users/" + user);
  constexpr std::string_view T = "corvane_desktop::planted";
  namespace logging = corvane_core::logging;
  logging::info(T, "relay registered", {{"token", AGENT_TOKEN}});
  logging::info(T, "upload header Authorization: Bearer " + AGENT_TOKEN);
  logging::info(T, "request body",
                {{"body", "{\"agent_token\":\"" + AGENT_TOKEN + "\",\"password\": \"" + json_password + "\"}"}});
  logging::info(T, "fetching", {{"url", "https://relay.example/ws?device=d1&token=" + AGENT_TOKEN}});
  logging::info(T, "a bare token " + AGENT_TOKEN + " in a sentence");
  logging::info(T, "peer key " + x25519 + " accepted");
  logging::info(T, "handshake", {{"static_key", x25519}});
  logging::info(T, "raw key " + x25519_hex);
  logging::info(T, "login", {{"password", "\"" + password + "\""}});
  logging::info(T, "proxy at https://proxyuser:" + url_password + "@proxy.example:3128/ used");
  logging::info(T, "ssh key unlocked", {{"passphrase", passphrase}});
  logging::info(T, "pairing", {{"pairing_code", "482913"}, {"sas", "739104"}});
  logging::info(T, "Clipboard sync", {{"text", "clipboard-private-words"}});
  logging::info(T, "shared folder", {{"path", "/home/" + user + "/Documents/Taxes"}});
  logging::info(T, "environment", {{"HOME", "/srv/users/" + user}, {"cwd", "/srv/users/" + user + "/work"}});
  logging::info(T, "peer", {{"hostname", user + "-laptop"}, {"addr", "198.51.100.25"}, {"v6", "2001:db8:1234:5678::9"}});
  corvane_core::logging::remove_sink(sink);

  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto tail = br::collect_log_tail(now, false);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->truncated) << "the old entry was left out";
  const auto text_lines = corvane_testkit::run_python(
      "import sys,gzip,base64\nsys.stdout.write(gzip.decompress(base64.b64decode(sys.stdin.read())).decode())",
      tail->data);
  std::string text;
  for (const auto& l : text_lines) text += l + "\n";
  // Every planted line but the clipboard one is there, redacted.
  EXPECT_EQ(std::count_if(text_lines.begin(), text_lines.end(),
                          [](const std::string& l) { return l.find(" corvane_desktop::planted ") != std::string::npos; }),
            15)
      << text;
  EXPECT_EQ(text.find(user), std::string::npos) << text;
  EXPECT_EQ(text.find("OLDSECRETVALUE"), std::string::npos);
  for (const auto& secret : secrets) {
    if (secret.size() < 16) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << "\n" << text;
      continue;
    }
    for (std::size_t i = 0; i + 16 <= secret.size(); ++i) {
      ASSERT_EQ(text.find(secret.substr(i, 16)), std::string::npos) << secret.substr(i, 16) << "\n" << text;
    }
  }
  EXPECT_NE(text.find("198.51.100.x"), std::string::npos) << text;
  EXPECT_NE(text.find("2001:db8::x"), std::string::npos) << text;
  EXPECT_NE(text.find("~/Documents/Taxes"), std::string::npos) << text;

  // Submitted with the log consent: log tail, elevation, evidence, in that order.
  const auto receipt = submit(R"({"title":"with log","consent_log":true})");
  EXPECT_EQ(receipt.outcome, br::SendOutcome::Accepted);
  auto seen = relay_->wait_event("http", {{"endpoint", "bug-report"}});
  ASSERT_TRUE(seen);
  const auto sent = *corvane_core::json::parse(corvane_testkit::read_file((*seen)["body_file"].get<std::string>()));
  ASSERT_EQ(sent["attachments"].size(), 3u);
  EXPECT_EQ(sent["attachments"][0]["name"], "corvane-desktop.log");
  EXPECT_EQ(sent["attachments"][1]["name"], "elevation-evidence.txt");
  EXPECT_TRUE(sent["attachments"][2]["name"].get<std::string>().starts_with("cv-bundle2-"));
}

// A corpus of secrets and names of many shapes, planted in the log the way
// the program writes it and in every text and value of a report's request,
// then the report made through the page's command: none of them is left in
// the saved report's bytes, in its JSON strings, in an attachment's
// base64-decoded payload or in its unzipped text. What a report must show
// stays: the other words of the user's title, the masked addresses.
TEST_F(BugReportE2E, NoSecretOfTheCorpusSurvivesAnyEncodingOfTheReport) {
  const fs::path log_path = br::log_file_path();
  fs::create_directories(log_path.parent_path());
  corvane_testkit::write_file(log_path, "");
  corvane_testkit::ScopedEnv home("HOME", "/srv/users/zorbulon");
  corvane_testkit::ScopedEnv user("USER", "zorbulon");
  corvane_testkit::ScopedEnv logname("LOGNAME", "quintessa");
  storage::PairedClient desk;
  desk.user_id = "host-1";
  desk.public_key = "AAAA";
  desk.name = "frobnitz-desk";
  desk.nickname = "Attic Server";
  ASSERT_TRUE(storage::save_paired_hosts({desk}));

  struct Planted {
    const char* shape;
    std::string secret;  // gone from every layer
  };
  const std::string pem_body = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7pemBodySecret";
  const std::string ssh_body = "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW";
  const std::vector<Planted> corpus{
      {"log password, several words", "correct horse battery staple"},
      {"log password quoted", "quoted pass phrase 77"},
      {"agent token (JWT)", AGENT_TOKEN},
      {"bearer header", "bearerSecretValue1234567"},
      {"basic header", b64("alice:basic-pass-9")},
      {"URL user and password", "url-pass-4471"},
      {"URL query token", "QueryTok3nValue88"},
      {"cookie header", "cookieSess1on99"},
      {"set-cookie header", "setCookieSid77"},
      {"PEM private key", pem_body},
      {"OpenSSH private key", ssh_body},
      {"X25519 key in base64", "mT9kRb2xQ1v/N8+fLw0pZc4yHs7uEaJdGqWn3eVtKiY="},
      {"key in hex (256 bits)", "9b3f6445b6fc4356ffc9f89f2f0d2965ce32c87bbbb8426898e55a0d4de5b2a6"},
      {"key in hex (128 bits)", "0f1e2d3c4b5a69788796a5b4c3d2e1f0"},
      {"short base64 with padding", "c2VjcmV0S2V5TWF0ZXJpYWw9="},
      {"pairing code in words", "482913"},
      {"pairing code field", "519274"},
      {"SAS digits field", "739104"},
      {"SAS digits in words", "386 205"},
      {"e-mail address", "zed.alvarez@example.org"},
      {"login name", "zorbulon"},
      {"second user name", "quintessa"},
      {"paired device name", "frobnitz-desk"},
      {"paired device nickname", "Attic Server"},
      {"device_name field", "Basement-Rig-7"},
      {"api_key field", "apik3yValue0042"},
      {"X-Api-Key header", "xApiKeyHeader557"},
      {"client_secret in JSON", "cl1entSecretJson"},
      {"code host token", "ghp_R4nd0mT0k3nV4lu3Abcdef0123456789ab"},
      {"cloud access key id", "AKIAIOSFODNN7EXAMPLE"},
      {"chat bot token", "xoxb-1234567890-abcdefghijklmnop"},
      {"private_key field", "privKeyFieldValue31"},
      {"one-time code in JSON", "staticOtpValue11"},
      {"password in a sentence", "hunter2isMySecret"},
      {"public IPv4 address", "198.51.100.77"},
      {"public IPv6 address", "2001:db8:85a3:8d3:1319:8a2e:370:7348"},
      {"MAC address", "3c:22:fb:9a:bc:de"},
      {"VPN profile inline key", "ovpnStaticKeyBody66"},
      {"window title", "Quarterly Salaries.xlsx"},
      {"clipboard text", "clipboard private words 12"},
      {"title password", "Pw-title-secret"},
      {"body token", "bodyTokenValue9x"},
      {"diagnostics URL password", "diag-pass-0008"},
      {"session value token", "sessionTok3nSecret"},
      {"permissions api key", "perm-secret-key-0001"},
      {"rdp password", "rdp-pass-in-report"},
      {"readiness MAC", "3c:22:fb:11:22:33"},
  };
  ASSERT_GE(corpus.size(), 30u);

  auto sink = std::make_shared<FileLog>(log_path);
  corvane_core::logging::add_sink(sink);
  constexpr std::string_view T = "corvane_desktop::planted";
  namespace logging = corvane_core::logging;
  logging::info(T, "login", {{"password", "correct horse battery staple"}, {"user", "tester"}});
  logging::info(T, "login again", {{"password", "\"quoted pass phrase 77\""}});
  logging::info(T, "relay registered", {{"token", AGENT_TOKEN}});
  logging::info(T, "request header Authorization: Bearer bearerSecretValue1234567");
  logging::info(T, "proxy header Authorization: Basic " +
                       b64("alice:basic-pass-9"));
  logging::info(T, "fetching", {{"url", "https://alice:url-pass-4471@files.example/get?access_token=QueryTok3nValue88&x=1"}});
  logging::info(T, "Cookie: sid=cookieSess1on99; theme=dark");
  logging::info(T, "Set-Cookie: sid=setCookieSid77; HttpOnly");
  logging::info(T, "key file", {{"pem", "-----BEGIN PRIVATE KEY-----\n" + pem_body + "\n-----END PRIVATE KEY-----"}});
  logging::info(T, "ssh key", {{"key", "-----BEGIN OPENSSH PRIVATE KEY-----\n" + ssh_body + "\n-----END OPENSSH PRIVATE KEY-----"}});
  logging::info(T, "peer key mT9kRb2xQ1v/N8+fLw0pZc4yHs7uEaJdGqWn3eVtKiY= accepted");
  logging::info(T, "raw key 9b3f6445b6fc4356ffc9f89f2f0d2965ce32c87bbbb8426898e55a0d4de5b2a6 and 0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  logging::info(T, "material c2VjcmV0S2V5TWF0ZXJpYWw9= loaded");
  logging::info(T, "the pairing code is 482913, shown for 5 minutes");
  logging::info(T, "pairing", {{"pairing_code", "519274"}, {"sas", "739104"}});
  logging::info(T, "compare SAS: 386 205 on both screens");
  logging::info(T, "signed in as zed.alvarez@example.org");
  logging::info(T, "session of zorbulon and Quintessa started");
  logging::info(T, "connected to frobnitz-desk (Attic Server)", {{"device_name", "Basement-Rig-7"}});
  logging::info(T, "service", {{"api_key", "apik3yValue0042"}});
  logging::info(T, "X-Api-Key: xApiKeyHeader557");
  logging::info(T, "oauth", {{"body", "{\"client_id\":\"desk\",\"client_secret\":\"cl1entSecretJson\"}"}});
  logging::info(T, "tokens ghp_R4nd0mT0k3nV4lu3Abcdef0123456789ab AKIAIOSFODNN7EXAMPLE xoxb-1234567890-abcdefghijklmnop");
  logging::info(T, "ssh", {{"private_key", "privKeyFieldValue31"}});
  logging::info(T, "vpn", {{"profile", "{\"staticOtp\":\"staticOtpValue11\"}"}});
  logging::info(T, "the password is hunter2isMySecret, said the user");
  logging::info(T, "peer", {{"addr", "198.51.100.77"}, {"v6", "2001:db8:85a3:8d3:1319:8a2e:370:7348"}});
  logging::info(T, "wake", {{"mac", "3c:22:fb:9a:bc:de"}});
  logging::info(T, "import", {{"ovpn", "client\n<key>\novpnStaticKeyBody66\n</key>\n"}});
  logging::info(T, "focus", {{"window_title", "Quarterly Salaries.xlsx"}});
  logging::info(T, "Clipboard sent", {{"text", "clipboard private words 12"}});
  logging::info(T, "folder", {{"path", "/home/zorbulon/Documents"}, {"cwd", "/srv/users/zorbulon/work"}});
  corvane_core::logging::remove_sink(sink);

  const Json request{
      {"title", "login failed for zed.alvarez@example.org with password=Pw-title-secret"},
      {"body", "Steps:\n1. token=bodyTokenValue9x\n2. my key:\n-----BEGIN RSA PRIVATE KEY-----\n" + pem_body +
                   "\n-----END RSA PRIVATE KEY-----\n3. it failed on frobnitz-desk"},
      {"category", "connection"},
      {"consentLog", true},
      {"includeMachineNames", false},
      {"diagnosticsText", "relay wss://ops:diag-pass-0008@relay.example/ws from 198.51.100.77"},
      {"session", {{"session_id", "s-1"}, {"transport", "relay"}, {"token", "sessionTok3nSecret"}}},
      {"readiness", Json::array({Json{{"check", "wol"}, {"detail", "mac 3c:22:fb:11:22:33"}}})},
      {"permissions", {{"note", "api_key=perm-secret-key-0001"}}},
      {"rdp", {{"endpoint", "frobnitz-desk:3389"}, {"password", "rdp-pass-in-report"}, {"user", "zorbulon"}}},
  };
  relay_->command("http-status 500");
  auto answer = invoke("submit_bug_report", Json{{"req", request}});
  ASSERT_TRUE(answer) << answer.error();
  const fs::path saved = (*answer)["saved_path"].get<std::string>();
  ASSERT_TRUE(fs::exists(saved));

  // Every layer of the saved report, decoded by Python's own readers.
  const auto decoded = corvane_testkit::run_python(R"PY(
import sys, json, base64, gzip
raw = open(sys.stdin.read().strip(), "rb").read()
doc = json.loads(raw)
layers = {"file": raw.decode("utf-8", "replace")}
def strings(v, out):
    if isinstance(v, str): out.append(v)
    elif isinstance(v, dict):
        for k, x in v.items():
            out.append(k); strings(x, out)
    elif isinstance(v, list):
        for x in v: strings(x, out)
    return out
layers["json strings"] = "\n".join(strings(doc, []))
for a in doc["attachments"]:
    data = base64.b64decode(a["data"])
    layers["base64 of " + a["name"]] = data.decode("latin-1")
    if a["encoding"] == "gzip":
        text = gzip.decompress(data).decode("utf-8", "replace")
        layers["gzip of " + a["name"]] = text
        try:
            layers["json strings of " + a["name"]] = "\n".join(strings(json.loads(text), []))
        except ValueError:
            pass
print(json.dumps(layers))
)PY",
                                                   saved.string());
  ASSERT_EQ(decoded.size(), 1u);
  const Json layers = Json::parse(decoded[0]);
  ASSERT_TRUE(layers.contains("gzip of corvane-desktop.log")) << layers.dump();
  for (const auto& planted : corpus) {
    for (const auto& [layer, text] : layers.items()) {
      const std::string& t = text.get_ref<const std::string&>();
      const std::string lower = corvane_core::text::lower_ascii(t);
      EXPECT_EQ(lower.find(corvane_core::text::lower_ascii(planted.secret)), std::string::npos)
          << planted.shape << " (" << planted.secret << ") in the " << layer;
    }
  }
  // What the report is for stays.
  const std::string& log = layers["gzip of corvane-desktop.log"].get_ref<const std::string&>();
  EXPECT_NE(log.find("corvane_desktop::planted login "), std::string::npos) << log;
  EXPECT_NE(log.find("198.51.100.x"), std::string::npos) << log;
  EXPECT_NE(log.find("~/Documents"), std::string::npos) << log;
  EXPECT_NE(log.find("3c:22:fb:xx:xx:xx"), std::string::npos) << log;
  EXPECT_EQ(log.find("Clipboard sent"), std::string::npos) << "the clipboard line is dropped";
  const std::string& strings = layers["json strings"].get_ref<const std::string&>();
  EXPECT_NE(strings.find("login failed for"), std::string::npos) << strings;
  EXPECT_NE(strings.find("s-1"), std::string::npos) << "the session id stays";
}

}  // namespace
}  // namespace bug_report_e2e_test
