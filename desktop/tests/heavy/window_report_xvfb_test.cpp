// The problem-report sheet in the program's own window against the test
// relay over TLS, tried as a new user would: a report the relay takes reads
// as sent and carries what the sheet chose; one the relay answers with 500
// is saved, the dialog names the saved file, and its OK shows that file
// through a file manager (python3-dbusmock's FileManager1) on the program's
// private bus; one it refuses (401) is said to be refused and saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/file_manager_mock.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "page_steps.h"

namespace window_report_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using Json = ShellUi::Json;
using namespace page_steps;

// An agent token shaped as the relay mints it (header.claims.signature).
constexpr const char* kAgentToken =
    "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJhY2N0LTQ3MTEiLCJkZXZpY2UiOiJkLTEiLCJleHAiOjE5MDAwMDAwMDB9."
    "Qm9ndXMtc2lnbmF0dXJlLWZvci10ZXN0cw";

constexpr const char* kSaved = "Saved. We'll send it next time Corvane connects.\n\n";
constexpr const char* kRefused =
    "The report server refused it: this computer is not authorised to send reports. It is saved on this computer "
    "and Corvane will try again at its next start — the file is here for you.\n\n";

// The window with the test relay as its relay and an agent token, and a
// file manager on its bus.
struct ReportWindow {
  corvane_testkit::TempDir certs;
  corvane_testkit::TempDir records;
  corvane_testkit::TestCa ca{certs.path()};
  std::unique_ptr<corvane_testkit::TestRelay> relay;
  std::unique_ptr<ShellUi> ui;
  std::unique_ptr<corvane_testkit::FileManagerMock> file_manager;

  explicit ReportWindow(bool dark) {
    corvane_testkit::TestRelayOptions relay_options;
    relay_options.cert_file = ca.cert_file();
    relay_options.key_file = ca.key_file();
    relay_options.record_dir = records.path();
    relay = std::make_unique<corvane_testkit::TestRelay>(relay_options);
    // The token a pairing through this relay would have minted.
    relay->command(std::string("token report-host ") + kAgentToken);
    ShellUiOptions o;
    o.env["SSL_CERT_FILE"] = ca.ca_file().string();
    if (dark) o.env["GTK_THEME"] = "Adwaita:dark";
    const std::string relay_url = relay->wss_url();
    o.prepare = [relay_url](const ShellUi& shell) {
      fs::create_directories(shell.app_dir());
      fs::permissions(shell.app_dir(), fs::perms::owner_all);
      std::ofstream(shell.app_dir() / "relay-url") << relay_url;
      std::ofstream(shell.app_dir() / "agent-token") << kAgentToken;
    };
    ui = std::make_unique<ShellUi>(std::move(o));
    if (!ui->ready()) {
      ADD_FAILURE() << ui->session_error() << "\n" << ui->program_stderr();
      return;
    }
    file_manager = std::make_unique<corvane_testkit::FileManagerMock>(ui->bus_address());
  }

  // Opens the sheet from the This-machine panel.
  ::testing::AssertionResult open_sheet() {
    if (ui->find("#rail", 20s) != 1) return ::testing::AssertionFailure() << ui->program_stderr();
    go(*ui, "devices");
    if (ui->find("#btn-report-problem", 10s) != 1) return ::testing::AssertionFailure() << text_of(*ui, "#inspector");
    ui->click("#btn-report-problem");
    if (ui->find("#sheet-backdrop[data-sheet=bug-report]:not([hidden])", 5s) != 1) {
      return ::testing::AssertionFailure() << "no sheet";
    }
    return ::testing::AssertionSuccess();
  }

  // Sends a report the relay answers with `status`; the saved file the
  // dialog names after `said` (empty when the dialog says otherwise).
  fs::path send_saved(const std::string& title, int status = 500, const std::string& said = kSaved) {
    relay->command("http-status " + std::to_string(status));
    ui->keys({title}, "#report-title");
    ui->click("#report-send");
    const std::string message = dialog_text(*ui);
    if (message.rfind(said, 0) != 0) {
      ADD_FAILURE() << message << "\n" << ui->log();
      return {};
    }
    return message.substr(said.size());
  }
};

TEST(WindowReport, SentThenSavedAndShownInTheFileManager) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ReportWindow w(false);
  ASSERT_TRUE(w.ui->ready());
  auto& ui = *w.ui;

  // Taken by the relay: the thanks alone, no path and nothing shown; the
  // relay's body carries the category and the unticked machine names.
  ASSERT_TRUE(w.open_sheet());
  ui.keys({"The picture froze"}, "#report-title");
  ui.keys({"It froze after a minute."}, "#report-body");
  ui.script("const c = document.getElementById('report-category'); c.value = 'connection';"
            "c.dispatchEvent(new Event('change'));");
  ui.click("#report-no-machine-names");
  ui.click("#report-send");
  EXPECT_EQ(dialog_text(ui), "Thanks — your report was sent.") << ui.log();
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);
  auto seen = w.relay->wait_event("http", {{"endpoint", "bug-report"}, {"status", 200}});
  ASSERT_TRUE(seen);
  std::ifstream in((*seen)["body_file"].get<std::string>());
  const auto sent = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["user"]["title"], "The picture froze");
  EXPECT_EQ(sent["user"]["body"], "It froze after a minute.");
  EXPECT_EQ(sent["user"]["category"], "connection");
  EXPECT_EQ(sent["user"]["include_machine_names"], false);
  EXPECT_EQ(sent["user"]["consent_crash"], false);
  shot(ui, "report", "sent");
  answer_dialog(ui, true);

  // Answered with 500: the saved sentence and the file's path; nothing is
  // shown before the dialog is answered, its OK shows the file.
  ASSERT_TRUE(w.open_sheet());
  const fs::path saved = w.send_saved("The sound dropped");
  ASSERT_FALSE(saved.empty());
  EXPECT_TRUE(fs::is_regular_file(saved)) << saved;
  EXPECT_EQ(saved.parent_path(), ui.app_dir() / "bug-reports");
  ASSERT_TRUE(w.relay->wait_event("http", {{"endpoint", "bug-report"}, {"status", 500}}));
  shot(ui, "report", "saved");
  EXPECT_EQ(w.file_manager->calls().find("file://"), std::string::npos);
  answer_dialog(ui, true);
  const std::string uri = "file://" + fs::canonical(saved).string();
  EXPECT_TRUE(eventually([&] { return w.file_manager->calls().find(uri) != std::string::npos; }, 10s))
      << w.file_manager->calls() << "\n" << ui.log();
  EXPECT_EQ(ui.script("return document.getElementById('ui-modal').hidden;"), true);
  EXPECT_TRUE(fs::is_regular_file(saved)) << "a saved report stays until it is sent";

  // Refused (401): the dialog says the server refused it and that it is
  // saved, never that it is on its way.
  ASSERT_TRUE(w.open_sheet());
  const fs::path refused = w.send_saved("The keyboard stuck", 401, kRefused);
  ASSERT_FALSE(refused.empty());
  EXPECT_TRUE(fs::is_regular_file(refused)) << refused;
  ASSERT_TRUE(w.relay->wait_event("http", {{"endpoint", "bug-report"}, {"status", 401}}));
  shot(ui, "report", "refused");
  answer_dialog(ui, true);
}

TEST(WindowReport, TheSheetAndTheSavedReportInTheDarkTheme) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ReportWindow w(true);
  ASSERT_TRUE(w.ui->ready());
  auto& ui = *w.ui;
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  ASSERT_TRUE(w.open_sheet());
  ui.click(".report-sheet summary");
  shot(ui, "report", "sheet-dark");
  ASSERT_FALSE(w.send_saved("The sound dropped").empty());
  shot(ui, "report", "saved-dark");
  answer_dialog(ui, true);
  ASSERT_TRUE(w.open_sheet());
  ASSERT_FALSE(w.send_saved("The keyboard stuck", 401, kRefused).empty());
  shot(ui, "report", "refused-dark");
  answer_dialog(ui, true);
}

}  // namespace
}  // namespace window_report_xvfb_test
