// The Updates pane in the program's own window against the HTTPS test update
// server. The program runs from an install root of its own (a copy of the
// build's program as version 0.0.103), so it may update itself; the server
// offers a signed 0.0.104 and lists versions. Tried as a new user would: the
// headline, "Install and restart", the incoming notes and the versions newest
// first; a check in flight keeps its button and the notes keep their offset;
// Cancel on either confirmation fetches nothing; a feed answering 500 reads
// "Could not check for updates"; OK installs 0.0.104, which starts as the
// program ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/update_feed.h"
#include "page_steps.h"

namespace window_updates_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using corvane_testkit::UpdateServer;
using Json = ShellUi::Json;
using namespace page_steps;

constexpr const char* kOffered = "0.0.104";
constexpr const char* kFeed = "/updates/latest.json";

// Notes long enough to scroll in their box.
std::string long_notes() {
  std::string notes;
  for (int i = 1; i <= 60; ++i) notes += "Change " + std::to_string(i) + " of this release.\n";
  return notes;
}

// The feed offering kOffered with long notes, answered after `delay_ms`,
// and the signed package it names.
void serve(corvane_testkit::UpdateFeed& feed, const fs::path& dir, int delay_ms = 0) {
  feed.offer(kOffered);
  UpdateServer::Route f;
  f.content_type = "application/json";
  f.delay_ms = delay_ms;
  const std::string url = feed.server().base_url() + "/pkg/" + kOffered;
  f.body = nlohmann::json{{"version", kOffered},
                          {"notes", long_notes()},
                          {"platforms",
                           {{"linux-x86_64",
                             {{"url", url},
                              {"signature", feed.signer().signature(dir / (std::string("pkg-") + kOffered + ".tar.gz"))}}}}}}
               .dump();
  feed.server().set(kFeed, f);
}

void serve_versions(UpdateServer& server) {
  nlohmann::json versions = nlohmann::json::array();
  for (const char* v : {"0.0.9", "0.0.104", "0.0.25", "0.1"}) {
    versions.push_back({{"version", v}, {"pub_date", "2026-12-01T00:00:00Z"}, {"notes", "notes"},
                        {"platforms", {{"linux-x86_64", {{"installer_url", "https://example.invalid/i"}}}}}});
  }
  UpdateServer::Route r;
  r.content_type = "application/json";
  r.body = nlohmann::json{{"versions", versions}}.dump();
  server.set("/updates/versions.json", r);
}

// An install root holding a copy of the build's program as its current
// version; the program started from there counts as self-updating.
fs::path install_root(const fs::path& root) {
  const fs::path bin = root / "versions" / "0.0.103-aaaaaaaaaaaa" / "bin";
  fs::create_directories(bin);
  for (const fs::path& p : {root, root / "versions"}) fs::permissions(p, fs::perms::owner_all);
  fs::copy_file(ShellUi::program(), bin / "corvane-desktop");
  fs::create_directory_symlink("versions/0.0.103-aaaaaaaaaaaa", root / "current");
  return bin / "corvane-desktop";
}

struct UpdatesWindow {
  corvane_testkit::TempDir temp;
  corvane_testkit::UpdateFeed feed{temp.path()};
  fs::path root = temp.path() / "install";
  fs::path started = temp.path() / "started.log";
  std::unique_ptr<ShellUi> ui;

  explicit UpdatesWindow(bool dark) {
    serve(feed, temp.path());
    serve_versions(feed.server());
    ShellUiOptions o;
    o.binary = install_root(root);
    o.env["SSL_CERT_FILE"] = feed.server().ca_file().string();
    o.env["CORVANE_STARTED_LOG"] = started.string();
    if (dark) o.env["GTK_THEME"] = "Adwaita:dark";
    const std::string host = feed.server().host();
    const std::string key = feed.signer().public_key_setting();
    o.prepare = [host, key](const ShellUi& shell) {
      fs::create_directories(shell.app_dir());
      fs::permissions(shell.app_dir(), fs::perms::owner_all);
      for (auto [name, value] : {std::pair{"update-server", host}, std::pair{"update-public-key", key}}) {
        std::ofstream(shell.app_dir() / name) << value << "\n";
      }
    };
    ui = std::make_unique<ShellUi>(std::move(o));
    if (!ui->ready()) ADD_FAILURE() << ui->session_error() << "\n" << ui->program_stderr();
  }

  // Opens the pane and waits for the offer and the four versions.
  ::testing::AssertionResult offered() {
    if (ui->find("#rail", 20s) != 1) return ::testing::AssertionFailure() << ui->program_stderr();
    go(*ui, "updates");
    if (!eventually([&] { return text_of(*ui, "#inspector h2") == "Version 0.0.104 is available"; }, 30s)) {
      return ::testing::AssertionFailure() << text_of(*ui, "#inspector") << "\n" << ui->log();
    }
    if (!eventually([&] { return ui->find("#inspector .row-between", 0ms) == 4; }, 20s)) {
      return ::testing::AssertionFailure() << text_of(*ui, "#inspector");
    }
    return ::testing::AssertionSuccess();
  }
};

Json pane_buttons(ShellUi& ui) {
  return ui.script("return [...document.querySelectorAll('#inspector button')].map(b => [b.textContent, b.disabled]);");
}

// With the signing key setting gone (this build compiles none in), a check
// fails at once and the pane says in words why.
void no_signing_key(ShellUi& ui) {
  fs::remove(ui.app_dir() / "update-public-key");
  ASSERT_TRUE(press(ui, "#inspector .actions-row", "Check for updates"));
  EXPECT_EQ(dialog_text(ui), "Corvane update check failed: no update signing key is configured");
  answer_dialog(ui, true);
  ASSERT_TRUE(eventually([&] { return ui.find("#inspector .update-error", 0ms) == 1; }, 10s)) << text_of(ui, "#inspector");
  EXPECT_EQ(text_of(ui, "#inspector h2"), "Could not check for updates");
  EXPECT_EQ(text_of(ui, "#inspector .update-error").rfind("This build of Corvane has no update signing key, so it cannot check", 0), 0u)
      << text_of(ui, "#inspector .update-error");
}

TEST(WindowUpdates, OfferedVersionsCheckCancelFailureAndInstall) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  UpdatesWindow w(false);
  ASSERT_TRUE(w.ui->ready());
  auto& ui = *w.ui;
  ASSERT_TRUE(w.offered());
  EXPECT_EQ(ui.invoke("get_update_status")["ok"].value("package_managed", true), false);
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('#inspector .row-between span')].map(s => s.textContent);"),
            Json::parse(R"(["0.1", "0.0.104", "0.0.25", "0.0.9"])"));
  EXPECT_EQ(pane_buttons(ui), Json::parse(R"([["Check for updates", false], ["Install and restart", false],
      ["Install", false], ["Install", false], ["Install", false], ["Install", false]])"));
  EXPECT_EQ(text_of(ui, "#inspector .box .label"), "What's in 0.0.104");
  EXPECT_EQ(text_of(ui, "[data-notes=incoming]").rfind("Change 1 of this release.\nChange 2", 0), 0u);
  EXPECT_TRUE(text_of(ui, "[data-notes=incoming]").ends_with(
      " · Installs in place and restarts automatically — no manual installer needed."));
  // This build's own notes are Markdown: their headings and list items
  // show as headings and list items, with no Markdown marker left.
  EXPECT_EQ(ui.script("const n = document.querySelector('[data-notes=whats-new]');"
                      "return [n.querySelector('.notes-heading').textContent, n.querySelectorAll('li').length > 0,"
                      "  /(^|\\n)\\s*(#|- )/.test(n.innerText)];"),
            Json::parse(R"(["Corvane Desktop 0.0.103", true, false])"))
      << text_of(ui, "[data-notes=whats-new]");
  shot(ui, "updates", "available");
  ui.script("const boxes = document.querySelectorAll('#inspector .box'); boxes[boxes.length - 1].scrollIntoView();");
  shot(ui, "updates", "versions");
  ui.script("document.querySelector('#inspector h2').scrollIntoView();");

  // A scrolled notes box, then a check the server holds: the rebuild that
  // disables the button keeps the offset, and the disabled button is the
  // same node across three polls.
  serve(w.feed, w.temp.path(), 4000);
  ui.script("const n = document.querySelector('[data-notes=incoming]'); n.scrollTop = 60; window.__notes = n;");
  ASSERT_TRUE(press(ui, "#inspector .actions-row", "Check for updates"));
  ASSERT_TRUE(eventually([&] {
    return ui.script("const b = document.querySelector('#inspector .actions-row button');"
                     "window.__check = b; return b.disabled;") == true;
  }, 2s));
  EXPECT_EQ(ui.script("const n = document.querySelector('[data-notes=incoming]');"
                      "return [n === window.__notes, n.scrollTop];"),
            Json::parse("[false, 60]"));
  for (int poll = 0; poll < 3; ++poll) {
    ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 600);");
    EXPECT_EQ(ui.script("const b = document.querySelector('#inspector .actions-row button');"
                        "return [b === window.__check, b.disabled, b.textContent];"),
              Json::parse(R"([true, true, "Check for updates"])"))
        << "poll " << poll;
  }
  ASSERT_TRUE(eventually([&] { return pane_buttons(ui)[0] == Json::parse(R"(["Check for updates", false])"); }, 20s));
  EXPECT_EQ(ui.script("return document.querySelector('[data-notes=incoming]').scrollTop;"), 60);

  // Cancel on either confirmation: no package and no per-version feed is
  // fetched, and the pane stays as it was.
  ASSERT_TRUE(press(ui, "#inspector .actions-row", "Install and restart"));
  EXPECT_EQ(dialog_text(ui), "Corvane Desktop will restart to finish installing. Continue?");
  answer_dialog(ui, false);
  ASSERT_TRUE(press(ui, "#inspector .box", "Install"));
  EXPECT_EQ(dialog_text(ui), "Install version 0.1 and restart?");
  answer_dialog(ui, false);
  ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 1000);");
  EXPECT_TRUE(w.feed.server().requests_for(std::string("/pkg/") + kOffered).empty());
  EXPECT_TRUE(w.feed.server().requests_for("/updates/v0.1/latest.json").empty());
  EXPECT_EQ(ui.script("return document.getElementById('ui-modal').hidden;"), true);
  EXPECT_EQ(pane_buttons(ui)[1], Json::parse(R"(["Install and restart", false])"));

  // The feed fails: the headline says so without the error text, the
  // install button goes and the versions stay.
  UpdateServer::Route broken;
  broken.status = 500;
  broken.body = "internal error";
  w.feed.server().set(kFeed, broken);
  ASSERT_TRUE(press(ui, "#inspector .actions-row", "Check for updates"));
  ASSERT_TRUE(eventually([&] { return text_of(ui, "#inspector h2") == "Could not check for updates"; }, 20s))
      << text_of(ui, "#inspector");
  EXPECT_GE(w.feed.server().requests_for(kFeed).size(), 3u);
  EXPECT_TRUE(eventually([&] { return pane_buttons(ui)[0] == Json::parse(R"(["Check for updates", false])"); }, 10s));
  EXPECT_EQ(text_of(ui, "#inspector").find("500"), std::string::npos) << text_of(ui, "#inspector");
  EXPECT_EQ(ui.find("#inspector .btn-primary"), 0);
  EXPECT_EQ(ui.find("#inspector .row-between"), 4);
  shot(ui, "updates", "check-failed");

  // A build with no signing key says why it cannot check.
  EXPECT_EQ(ui.find("#inspector .update-error"), 0);
  no_signing_key(ui);
  shot(ui, "updates", "no-signing-key");
  std::ofstream(ui.app_dir() / "update-public-key") << w.feed.signer().public_key_setting() << "\n";

  // Offered again, OK installs it: the package is fetched, `current` names
  // the new version and it starts once this program has ended.
  serve(w.feed, w.temp.path());
  ASSERT_TRUE(press(ui, "#inspector .actions-row", "Check for updates"));
  ASSERT_TRUE(eventually([&] { return press(ui, "#inspector .actions-row", "Install and restart"); }, 20s))
      << text_of(ui, "#inspector");
  EXPECT_EQ(dialog_text(ui), "Corvane Desktop will restart to finish installing. Continue?");
  answer_dialog(ui, true);
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(w.started);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(std::string("started ") + kOffered) != std::string::npos;
  }, 60s)) << ui.log();
  EXPECT_FALSE(w.feed.server().requests_for(std::string("/pkg/") + kOffered).empty());
  EXPECT_TRUE(fs::read_symlink(w.root / "current").string().starts_with(std::string("versions/") + kOffered + "-"))
      << fs::read_symlink(w.root / "current");
  EXPECT_TRUE(fs::exists(w.root / "versions" / "0.0.103-aaaaaaaaaaaa" / "bin" / "corvane-desktop"));
}

TEST(WindowUpdates, TheOfferInTheDarkTheme) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  UpdatesWindow w(true);
  ASSERT_TRUE(w.ui->ready());
  auto& ui = *w.ui;
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  ASSERT_TRUE(w.offered());
  shot(ui, "updates", "available-dark");
  ui.script("const boxes = document.querySelectorAll('#inspector .box'); boxes[boxes.length - 1].scrollIntoView();");
  shot(ui, "updates", "versions-dark");
  ui.script("document.querySelector('#inspector h2').scrollIntoView();");
  no_signing_key(ui);
  shot(ui, "updates", "no-signing-key-dark");
}

}  // namespace
}  // namespace window_updates_xvfb_test
