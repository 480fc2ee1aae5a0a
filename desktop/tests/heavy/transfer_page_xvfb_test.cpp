// The transfer page in the program's own transfer window, tried as a new
// user would. The program (ShellUi) is the viewer, on a roster seeded by the
// desktop peer (corvane-peer) and paired with the host runtime
// (corvane-test-host serve --runtime --real-platform) on loopback, which
// captures the program's own X display. After a connect with control taken,
// open_transfer_window brings the window up and the driver switches to it.
// "Reports" (6 items, 33 B, one of them empty) is sent and pulled with both
// trees equal under sha256sum, moved with the originals in the freedesktop
// Trash (trash-list), the keys and a repeated tick are tried, the window's
// operations are refused, a name with a direction control is drawn isolated,
// the view-only refusal clears once control is back, and in the dark theme a
// host stopped mid-copy takes the window with its session, and hosting
// again lists the roots in the new session's window at once.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/desktop_peer.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"

namespace transfer_page_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::BackgroundChild;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using Json = ShellUi::Json;

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// "Reports": notes.txt (11 B), empty.log (0 B), 2026/q3.csv (22 B) and an
// empty 2026/Archive: six items, 33 B.
void make_reports(const fs::path& parent) {
  write_file(parent / "Reports" / "notes.txt", "hello notes");
  write_file(parent / "Reports" / "empty.log", "");
  write_file(parent / "Reports" / "2026" / "q3.csv", "q,1\nq,2\nq,3\nq,4\nq,555\n");
  fs::create_directories(parent / "Reports" / "2026" / "Archive");
}

// The folders and the sha256sum of every file below `dir`, as sha256sum
// prints them.
std::string tree_digest(const fs::path& dir) {
  return corvane_testkit::run_child({"/bin/sh", "-c",
                                     "cd \"$0\" && find . -type d | LC_ALL=C sort && "
                                     "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum",
                                     dir.string()})
      .out;
}

// The host runtime on folders of its own: its "home" root is home.
struct Host {
  corvane_testkit::TempDir config;
  corvane_testkit::TempDir home;
  std::string device_id, public_key;
  std::unique_ptr<BackgroundChild> served;
  std::string url;

  corvane_testkit::ChildOptions options(const std::string& display) const {
    corvane_testkit::ChildOptions o;
    o.env["XDG_CONFIG_HOME"] = config.path().string();
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = (home.path() / ".local" / "share").string();
    if (!display.empty()) o.env["DISPLAY"] = display;
    o.env["CORVANE_HOST_DISABLE_AUDIO"] = "1";
    o.env["CORVANE_LOG"] = "info";
    return o;
  }
  corvane_testkit::ChildResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), corvane_testkit::test_program("corvane-test-host").string());
    return corvane_testkit::run_child(args, options(""));
  }
  Host() {
    const auto w = words(run({"init"}).out);
    EXPECT_EQ(w.size(), 2u);
    if (w.size() == 2) {
      device_id = w[0];
      public_key = w[1];
    }
    for (const char* key : {"allow-file-transfer", "allow-controller-delete"}) {
      EXPECT_EQ(run({"set", key, "true"}).exit_code, 0) << key;
    }
  }
  void serve(const std::string& display) {
    served = std::make_unique<BackgroundChild>(
        std::vector<std::string>{corvane_testkit::test_program("corvane-test-host").string(), "serve", "--runtime",
                                 "--real-platform"},
        options(display));
    const auto port = corvane_testkit::line_starting(*served, "lan-port ");
    ASSERT_TRUE(port) << "the host did not serve";
    url = "ws://127.0.0.1:" + words(*port).at(1) + "/ws";
  }
  void stop() { served.reset(); }
};

// The program as the viewer of `host`, connected with control taken, its
// driver on the transfer window.
struct Viewer {
  std::unique_ptr<ShellUi> ui;
  std::string main_handle, transfer_handle;
  std::string error;

  Viewer(Host& host, std::map<std::string, std::string> env = {}) {
    ShellUiOptions options;
    options.env = std::move(env);
    options.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";
    options.prepare = [&](const ShellUi& shell) {
      // The viewer's identity and its pin of the host, made as the desktop
      // peer makes them, then copied into the program's state folder.
      corvane_testkit::TempDir seed;
      corvane_testkit::DesktopPeer peer({seed.path(), {{"DISPLAY", shell.display()}}});
      const auto init = peer.call("init");
      ASSERT_TRUE(init.contains("ok")) << init.dump() << peer.log();
      const std::string viewer_id = init["ok"]["device_id"];
      const std::string viewer_key = init["ok"]["public_key"];
      ASSERT_EQ(peer.call("pin", {{"host", host.device_id}, {"key", host.public_key}})["ok"], true);
      peer.finish();
      ASSERT_EQ(host.run({"pair", viewer_id, viewer_key}).exit_code, 0);
      const fs::path state = shell.app_dir();
      fs::create_directories(state);
      fs::permissions(state, fs::perms::owner_all);
      fs::copy(seed.path() / "corvane-agent", state, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
      host.serve(shell.display());
    };
    ui = std::make_unique<ShellUi>(std::move(options));
    if (!ui->ready()) {
      error = ui->session_error() + "\n" + ui->program_stderr();
      return;
    }
    if (ui->find("#rail", 20s) != 1) error = "no main page";
    main_handle = ui->call({{"cmd", "windows"}}).at(0).get<std::string>();
  }

  Json status() {
    const auto s = ui->invoke("get_viewer_status");
    return s.contains("ok") ? s["ok"] : Json::object();
  }

  // Connects, takes control, opens the transfer window and switches to it.
  bool connect_and_open(Host& host) {
    ui->call({{"cmd", "switch"}, {"handle", main_handle}});
    const auto started = ui->invoke("start_viewer_session", {{"hostDeviceId", host.device_id}, {"endpoint", host.url}});
    if (!started.contains("ok")) {
      error = "connect: " + started.dump();
      return false;
    }
    if (!corvane_testkit::eventually([&] { return status()["connection_state"]["state"] == "streaming"; }, 30s)) {
      error = "no stream: " + status().dump();
      return false;
    }
    ui->invoke("toggle_viewer_control", {{"controlEnabled", true}});
    if (!corvane_testkit::eventually([&] { return status()["view_only"] == false; }, 20s)) {
      error = "still view-only";
      return false;
    }
    if (!corvane_testkit::eventually([&] { return ui->invoke("open_transfer_window").contains("ok"); }, 20s)) {
      error = "open_transfer_window refused";
      return false;
    }
    std::string handle;
    if (!corvane_testkit::eventually(
            [&] {
              for (const auto& h : ui->call({{"cmd", "windows"}})) {
                if (h.get<std::string>() != main_handle) handle = h.get<std::string>();
              }
              return !handle.empty();
            },
            20s)) {
      error = "no transfer window handle";
      return false;
    }
    transfer_handle = handle;
    ui->call({{"cmd", "switch"}, {"handle", handle}});
    if (ui->find(".xfer-pane[data-side=remote] .xfer-rows", 20s) != 1) {
      error = "the remote pane never listed";
      return false;
    }
    return true;
  }
};

// ------------------------------------------------------------------ page helpers

std::string row(const std::string& side, const std::string& name) {
  return ".xfer-pane[data-side=" + side + "] .xfer-row[data-name=\"" + name + "\"]";
}

// The text of the first element `css` matches ("" for none), read in one
// step of the page: a repaint can replace elements between driver calls.
std::string text(ShellUi& ui, const std::string& css) {
  const Json t = ui.script("const e = document.querySelector(arguments[0]); return e ? e.textContent : '';",
                           Json::array({css}));
  return t.is_string() ? t.get<std::string>() : "";
}

// Waits for two frames, so a screenshot shows what the DOM holds.
void painted(ShellUi& ui) {
  ui.async_script("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

void focus_rows(ShellUi& ui, const std::string& side) {
  ui.script("document.getElementById('xfer-rows-' + arguments[0]).focus();", Json::array({side}));
}

// Puts the cursor on `name` in `side`'s rows with the arrow keys, which
// selects that row alone.
void select_row(ShellUi& ui, const std::string& side, const std::string& name) {
  ASSERT_EQ(ui.find(row(side, name), 15s), 1) << side << " has no " << name;
  const Json at = ui.script(
      "const rows = [...document.querySelectorAll('.xfer-pane[data-side=' + arguments[0] + '] .xfer-row')];"
      "return [rows.findIndex(r => r.dataset.name === arguments[1]), rows.findIndex(r => r.classList.contains('is-cursor')),"
      " rows.length];",
      Json::array({side, name}));
  const int target = at[0], cursor = at[1], count = at[2];
  std::vector<std::string> keys;
  if (target > cursor) keys.assign(target - cursor, "ArrowDown");
  if (target < cursor) keys.assign(cursor - target, "ArrowUp");
  if (target == cursor) keys = target == count - 1 ? std::vector<std::string>{"ArrowDown"}
                                                   : std::vector<std::string>{"ArrowDown", "ArrowUp"};
  focus_rows(ui, side);
  ui.keys(keys);  // to the focused list, which a repaint keeps focused
  ASSERT_EQ(ui.script("return [...document.querySelectorAll('.xfer-pane[data-side=' + arguments[0] + '] .xfer-row.is-selected')]"
                      ".map(r => r.dataset.name);",
                      Json::array({side})),
            Json::array({name}));
}

// Presses a button from the keyboard (focused in the page first: a repaint
// keeps the focused element).
void press(ShellUi& ui, const std::string& css) {
  ASSERT_EQ(ui.script("const b = document.querySelector(arguments[0]); if (!b || b.disabled) return false;"
                      " b.focus(); return document.activeElement === b;",
                      Json::array({css})),
            true)
      << css << " cannot be pressed";
  ui.keys({"Enter"});
}

void clear_finished(ShellUi& ui) { ui.script("document.querySelector('.xfer-clear')?.click();"); }

// Opens folder `name` of `side` as a user does: the cursor on it, then Enter.
void open_folder(ShellUi& ui, const std::string& side, const std::string& name) {
  select_row(ui, side, name);
  ui.keys({"Enter"});
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return text(ui, "#xfer-path-" + side).ends_with("/ " + name) && ui.find(row(side, name)) == 0; }, 15s))
      << text(ui, "#xfer-path-" + side);
}

// Goes to the top of `side`'s root.
void to_top(ShellUi& ui, const std::string& side) {
  ui.script("const s = document.getElementById('xfer-root-' + arguments[0]);"
            "s.dispatchEvent(new Event('change'));",
            Json::array({side}));
  ASSERT_TRUE(corvane_testkit::eventually([&] { return text(ui, "#xfer-path-" + side).find(" / ") == std::string::npos; }, 15s));
}

std::string last_job_line(ShellUi& ui) {
  return ui.script("const rows = document.querySelectorAll('.xfer-job');"
                   "return rows.length ? rows[rows.length - 1].querySelector('.xfer-job-line').textContent : '';")
      .get<std::string>();
}

bool last_job_reads(ShellUi& ui, const std::string& prefix, std::chrono::milliseconds within = 60s) {
  if (corvane_testkit::eventually([&] { return last_job_line(ui).starts_with(prefix); }, within)) return true;
  ADD_FAILURE() << "the last row reads \"" << last_job_line(ui) << "\", the notice \""
                << ui.script("return document.getElementById('transfer-notice').textContent;").get<std::string>() << "\"";
  return false;
}

class TransferPage : public ::testing::Test {
 public:
  static void TearDownTestSuite() {
    viewer_.reset();
    host_.reset();
  }

 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    if (!viewer_) {
      host_ = std::make_unique<Host>();
      make_reports(host_->home.path() / "pub");
      fs::create_directories(host_->home.path() / "in");
      fs::create_directories(host_->home.path() / "in2");
      fs::create_directories(host_->home.path() / "in3");
      fs::create_directories(host_->home.path() / "keys" / "deeper");
      write_file(host_->home.path() / "keys" / "a.txt", "a");
      write_file(host_->home.path() / "keys" / "b.txt", "b");
      fs::create_directories(host_->home.path() / "odd" / "abc\u202Etxt.exe");
      fs::create_directories(host_->home.path() / "Documents");  // of the three home shortcuts, the one it has
      viewer_ = std::make_unique<Viewer>(*host_);
      ASSERT_TRUE(viewer_->error.empty()) << viewer_->error;
      make_reports(viewer_->ui->home() / "out");
      make_reports(viewer_->ui->home() / "mv");
      fs::create_directories(viewer_->ui->home() / "back");
      ASSERT_TRUE(viewer_->connect_and_open(*host_)) << viewer_->error << "\n" << viewer_->ui->log();
    }
    ASSERT_TRUE(viewer_->error.empty()) << viewer_->error;
    auto& ui = *viewer_->ui;
    clear_finished(ui);
    to_top(ui, "local");
    to_top(ui, "remote");
  }

  void TearDown() override {
    if (HasFailure() && viewer_ && viewer_->ui) {
      const std::string log = viewer_->ui->log();
      std::cerr << "program log (tail):\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << "\n";
    }
  }

  static std::unique_ptr<Host> host_;
  static std::unique_ptr<Viewer> viewer_;
};
std::unique_ptr<Host> TransferPage::host_;
std::unique_ptr<Viewer> TransferPage::viewer_;

constexpr const char* kCopiedReports = "Copied Reports \u2014 6 items, 33 B. \u00b7 Saved to ";

TEST_F(TransferPage, ReportsIsSentAndPulledWhole) {
  auto& ui = *viewer_->ui;
  EXPECT_EQ(ui.script("return document.title;"), "Corvane \u2014 Transfer files");
  open_folder(ui, "local", "out");
  open_folder(ui, "remote", "in");
  select_row(ui, "local", "Reports");
  press(ui, "#transfer-to-host");
  ASSERT_TRUE(last_job_reads(ui, kCopiedReports)) << last_job_line(ui);
  // The host's folder is listed again: the copy shows there without a step.
  EXPECT_EQ(ui.find(row("remote", "Reports"), 15s), 1) << text(ui, ".xfer-pane[data-side=remote] .xfer-rows");
  EXPECT_EQ(tree_digest(host_->home.path() / "in" / "Reports"), tree_digest(ui.home() / "out" / "Reports"));
  EXPECT_TRUE(fs::exists(host_->home.path() / "in" / "Reports" / "empty.log"));
  // The theme is the program's: the viewer window does not turn it dark.
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), false);
  painted(ui);
  ui.screenshot("transfer", "light");

  // The pull the other way.
  clear_finished(ui);
  to_top(ui, "local");
  to_top(ui, "remote");
  open_folder(ui, "local", "back");
  open_folder(ui, "remote", "pub");
  select_row(ui, "remote", "Reports");
  press(ui, "#transfer-to-local");
  ASSERT_TRUE(last_job_reads(ui, kCopiedReports)) << last_job_line(ui);
  EXPECT_EQ(ui.find(row("local", "Reports"), 15s), 1) << text(ui, ".xfer-pane[data-side=local] .xfer-rows");
  EXPECT_EQ(tree_digest(ui.home() / "back" / "Reports"), tree_digest(host_->home.path() / "pub" / "Reports"));
  EXPECT_EQ(fs::file_size(ui.home() / "back" / "Reports" / "empty.log"), 0u);
  EXPECT_EQ(ui.find(".xfer-job:last-child .xfer-reveal"), 1) << "a finished pull can be shown in its folder";
}

// What a new user meets: the host pane named for the host, never its id;
// folders and files drawn with the page's own pictures; only the home
// shortcuts the host has; and before the first answers, "Loading…" in both
// panes rather than "not offered".
TEST_F(TransferPage, TheHostsNamePicturesShortcutsAndLoading) {
  auto& ui = *viewer_->ui;
  EXPECT_EQ(text(ui, ".xfer-pane[data-side=remote] .xfer-pane-title"), "Host \u00b7 Test Host");
  ASSERT_EQ(ui.find(row("remote", "pub"), 15s), 1);
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    return ui.script("const icons = [...document.querySelectorAll('.xfer-row .xfer-icon')];"
                     "return icons.length > 0 && icons.every(i => i.tagName === 'IMG' && i.complete && i.naturalWidth > 0);") == true;
  }, 10s));
  EXPECT_EQ(ui.script("return document.querySelector(arguments[0] + ' .xfer-icon').getAttribute('src');",
                      Json::array({row("remote", "pub")})),
            "icons/folder.svg");
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('.xfer-pane[data-side=remote] .xfer-rootbar .xfer-chip')]"
                      ".map(c => c.textContent);"),
            Json::parse(R"(["Documents"])"));
  EXPECT_EQ(ui.async_script("const done = arguments[arguments.length - 1];"
                            "import('/src/ui/transfer.js').then(T => {"
                            "  const keep = T.transferState();"
                            "  T.setTransferState(T.initialTransferState());"
                            "  const said = [...document.querySelectorAll('.xfer-pane .xfer-unavailable')].map(p => p.textContent);"
                            "  T.setTransferState(keep);"
                            "  done(said);"
                            "});"),
            Json::parse(R"(["Loading…", "Loading…"])"));
}

TEST_F(TransferPage, AMoveLeavesTheOriginalsInTheTrash) {
  auto& ui = *viewer_->ui;
  const std::string before = tree_digest(ui.home() / "mv" / "Reports");
  open_folder(ui, "local", "mv");
  open_folder(ui, "remote", "in2");
  ASSERT_EQ(ui.find("#transfer-mode-move", 5s), 1);
  press(ui, "#transfer-mode-move");
  EXPECT_EQ(text(ui, "#transfer-to-host"), "\u2192 Move to host");
  select_row(ui, "local", "Reports");
  press(ui, "#transfer-to-host");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.find("#ui-modal:not([hidden])") == 1; }, 15s));
  EXPECT_EQ(text(ui, "#ui-modal-msg"),
            "Move Reports \u2014 6 items, 33 B? The originals go to the Trash once every item has arrived.");
  ui.keys({"Enter"});  // on the focused OK
  ASSERT_TRUE(last_job_reads(ui, "Moved Reports \u2014 6 items, 33 B. The originals are in the Trash.", 90s))
      << last_job_line(ui);
  press(ui, "#transfer-mode-copy");
  EXPECT_EQ(tree_digest(host_->home.path() / "in2" / "Reports"), before);
  EXPECT_FALSE(fs::exists(ui.home() / "mv" / "Reports"));
  corvane_testkit::ChildOptions o;
  o.env["XDG_DATA_HOME"] = ui.data_home().string();
  o.env["HOME"] = ui.home().string();
  const auto trashed = corvane_testkit::run_child({"/usr/bin/trash-list"}, o).out;
  for (const char* item : {"mv/Reports", "mv/Reports/notes.txt", "mv/Reports/empty.log", "mv/Reports/2026",
                           "mv/Reports/2026/q3.csv", "mv/Reports/2026/Archive"}) {
    EXPECT_NE(trashed.find((ui.home() / item).string() + "\n"), std::string::npos) << item << "\n" << trashed;
  }
}

TEST_F(TransferPage, KeysAndARepeatedTick) {
  auto& ui = *viewer_->ui;
  open_folder(ui, "remote", "keys");
  const std::string rows = "#xfer-rows-remote";
  const auto cursor = [&] {
    return ui.script("const r = document.querySelector('.xfer-pane[data-side=remote] .xfer-row.is-cursor');"
                     "return r ? r.dataset.name : null;");
  };
  select_row(ui, "remote", "deeper");
  // Down moves the cursor and selects the row under it; Up comes back.
  ui.keys({"ArrowDown"}, rows);
  EXPECT_EQ(cursor(), "a.txt");
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('.xfer-pane[data-side=remote] .xfer-row.is-selected')]"
                      ".map(r => r.dataset.name);"),
            Json::parse(R"(["a.txt"])"));
  ui.keys({"ArrowUp"}, rows);
  EXPECT_EQ(cursor(), "deeper");
  // A double click on a file does nothing; Ctrl+Up does nothing.
  ui.script("document.querySelector(arguments[0]).dispatchEvent(new MouseEvent('dblclick', {bubbles: true}));",
            Json::array({row("remote", "b.txt")}));
  ui.keys({"Ctrl+ArrowUp"});
  // A property set on a row survives two identical ticks.
  ui.script("document.querySelector(arguments[0]).__kept = 7;", Json::array({row("remote", "a.txt")}));
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(ui.script("return document.querySelector(arguments[0]).__kept ?? null;", Json::array({row("remote", "a.txt")})),
            7);
  EXPECT_TRUE(text(ui, "#xfer-path-remote").ends_with("/ keys")) << text(ui, "#xfer-path-remote");
  // Enter opens the folder under the cursor, Alt+Up and Backspace go up.
  ui.keys({"Enter"}, rows);
  ASSERT_TRUE(corvane_testkit::eventually([&] { return text(ui, "#xfer-path-remote").ends_with("/ deeper"); }, 10s));
  ui.script("document.getElementById('xfer-rows-remote').focus();");
  ui.keys({"Alt+ArrowUp"});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return text(ui, "#xfer-path-remote").ends_with("/ keys"); }, 10s))
      << text(ui, "#xfer-path-remote");
  ui.script("document.getElementById('xfer-rows-remote').focus();");
  ui.keys({"Backspace"});
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.find(row("remote", "keys")) == 1 && text(ui, "#xfer-path-remote").find(" / ") == std::string::npos; },
      10s))
      << text(ui, "#xfer-path-remote");
  EXPECT_EQ(ui.script("return document.querySelector('.xfer-pane[data-side=remote] .xfer-crumb:last-child')"
                      ".getAttribute('aria-current');"),
            "location");
}

TEST_F(TransferPage, WhatThePageDrawsAndRefuses) {
  auto& ui = *viewer_->ui;
  // The window's operations belong to the main window.
  for (const char* op : {"inner_size", "outer_size", "outer_position", "scale_factor", "available_monitors",
                         "primary_monitor", "set_size", "set_min_size", "set_position"}) {
    EXPECT_EQ(ui.invoke(std::string("plugin:window|") + op, {{"width", 400}, {"height", 300}, {"x", 0}, {"y", 0}}),
              Json({{"error", std::string(op) + " is not allowed on this window"}}))
        << op;
  }
  // A name with a direction control is drawn isolated, the control as U+FFFD.
  open_folder(ui, "remote", "odd");
  ASSERT_EQ(ui.find(row("remote", "abc\u202Etxt.exe"), 10s), 1) << text(ui, ".xfer-pane[data-side=remote]");
  const Json drawn = ui.script(
      "const r = document.querySelector('.xfer-pane[data-side=remote] .xfer-row .xfer-name');"
      "return [r.tagName, r.textContent, r.closest('.xfer-row').dataset.name];");
  EXPECT_EQ(drawn, Json::array({"BDI", "abc\uFFFDtxt.exe", "abc\u202Etxt.exe"}));
  EXPECT_GT(ui.script("return document.querySelectorAll('#xfer-root-remote option').length;").get<int>(), 0);
}

TEST_F(TransferPage, AViewOnlyRefusalClearsWhenControlIsBack) {
  auto& ui = *viewer_->ui;
  open_folder(ui, "local", "out");
  open_folder(ui, "local", "Reports");
  open_folder(ui, "remote", "in3");
  ui.invoke("toggle_viewer_control", {{"controlEnabled", false}});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return viewer_->status()["view_only"] == true; }, 10s));
  std::this_thread::sleep_for(500ms);  // the host hears of it
  select_row(ui, "local", "notes.txt");
  press(ui, "#transfer-to-host");
  const std::string sentence = "Turn on control (the game controller in the viewer's title bar) to browse this host's files.";
  ASSERT_TRUE(corvane_testkit::eventually([&] { return text(ui, "#transfer-notice").starts_with(sentence); }, 20s))
      << text(ui, "#transfer-notice") << " | " << last_job_line(ui);
  ui.invoke("toggle_viewer_control", {{"controlEnabled", true}});
  EXPECT_TRUE(corvane_testkit::eventually([&] { return ui.find("#transfer-notice:not([hidden])") == 0; }, 6s))
      << text(ui, "#transfer-notice");
  EXPECT_EQ(viewer_->status()["view_only"], false);
}

// In the dark theme: a folder copy under way, then the host stopped: the
// window goes with its session, and hosting again gives a new session whose
// window lists the host's roots at once.
TEST(TransferPageDark, AHostStoppedMidCopyAndHostingAgain) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  Host host;
  fs::create_directories(host.home.path() / "in");
  Viewer viewer(host, {{"GTK_THEME", "Adwaita:dark"}});
  ASSERT_TRUE(viewer.error.empty()) << viewer.error;
  auto& ui = *viewer.ui;
  // Big: a folder and five files of 16 MiB, then small.txt queued behind it.
  for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin"}) {
    write_file(ui.home() / "big" / "Big" / name, std::string(16 << 20, 'x'));
  }
  write_file(ui.home() / "big" / "small.txt", "small");
  write_file(ui.home() / "big" / "first.txt", "first");
  ASSERT_TRUE(viewer.connect_and_open(host)) << viewer.error << "\n" << ui.log();
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  open_folder(ui, "local", "big");
  open_folder(ui, "remote", "in");
  select_row(ui, "local", "first.txt");
  press(ui, "#transfer-to-host");
  ASSERT_TRUE(last_job_reads(ui, "first.txt \u2014 5 B")) << last_job_line(ui);
  select_row(ui, "local", "Big");
  press(ui, "#transfer-to-host");
  select_row(ui, "local", "small.txt");
  press(ui, "#transfer-to-host");
  // The host is held still once the first file of Big has landed whole, so
  // the copy is cut short however fast this machine copies the rest.
  const auto landed_whole = [&] {
    int whole = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(host.home.path() / "in" / "Big", ec)) {
      if (e.path().extension() == ".bin" && e.file_size(ec) == (16u << 20)) ++whole;
    }
    return whole;
  };
  ASSERT_TRUE(corvane_testkit::eventually([&] { return landed_whole() >= 1; }, 60s));
  ASSERT_EQ(::kill(host.served->pid(), SIGSTOP), 0);
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    return ui.script("return document.querySelector('.xfer-job[data-kind=folder]')?.dataset.status ?? null;") ==
           "running";
  }, 30s));
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('.xfer-job')].map(r => r.dataset.status);"),
            Json::parse(R"(["done", "running", "queued"])"));
  painted(ui);
  ui.screenshot("transfer", "dark");

  ui.call({{"cmd", "switch"}, {"handle", viewer.main_handle}});
  host.stop();
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.call({{"cmd", "windows"}}).size() == 1; }, 30s))
      << "the transfer window stayed after its session";
  // The copy was cut short: not every file of Big landed whole (a file the
  // host was still receiving stays as its partial file until the next start
  // sweeps it).
  EXPECT_LT(landed_whole(), 5) << "the copy went on after the host stopped";
  host.serve(ui.display());
  ASSERT_TRUE(viewer.connect_and_open(host)) << viewer.error << "\n" << ui.log();
  EXPECT_TRUE(corvane_testkit::eventually([&] { return ui.find(row("remote", "in")) == 1; }, 30s))
      << text(ui, ".xfer-pane[data-side=remote]");
  EXPECT_EQ(ui.find(".xfer-job"), 0) << "a new window starts with an empty queue";
}

}  // namespace
}  // namespace transfer_page_xvfb_test
