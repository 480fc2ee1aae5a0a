// The settings pane's commands, launch at login, the fix and permission
// commands and the uninstall, through the registry over a temporary state
// folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_desktop/fix_commands.h"
#include "corvane_desktop/lifecycle.h"
#include "corvane_desktop/registry.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/uninstall_commands.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/command_call.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace settings_pane_test {
namespace {

namespace fs = std::filesystem;
namespace reg = corvane_desktop::registry;
namespace bridge = corvane_desktop::command_bridge;
namespace sc = corvane_desktop::settings_commands;
using Json = corvane_core::json::Json;

// Most calls here pass no app, so a null one goes to the command; the tests that need a tray, a
// main thread or an app data folder build an App and hand it in.
reg::Answer invoke(std::string name, Json args = Json::object(), std::shared_ptr<corvane_desktop::app::App> app = nullptr) {
  return corvane_testkit::invoke_command(std::move(name), std::move(args), std::move(app));
}

// Gives an answer as one string, so a single comparison covers outcome and value: "ok " and the
// value as JSON ("ok null" for a command with nothing to return, quotes kept round a string), or
// "error " and the sentence.
std::string text_of(const reg::Answer& a) { return corvane_testkit::answer_text(a); }

// Pins how each on/off key is read in five stored forms, since the keys differ in their default
// and in what they take for on, then checks what the setters store.
TEST(SettingsPane, KeyReadings) {
  struct Key {
    std::string key, command;
    // absent, " 0\n", "1", "yes", a folder at the key
    std::array<bool, 5> readings;
  };
  // Reading across a row shows the rule of that key. close-to-tray is on unless it holds a 0;
  // menu-bar-only and remote-login-enabled want a "1"; peer-share-stats stays on even for "0" and
  // turns off when the key can't be read as a file; share-connection-stats takes none of these
  // forms as on, not even "1".
  const std::vector<Key> keys = {
      {"close-to-tray", "get_close_to_tray", {true, false, true, true, true}},
      {"menu-bar-only", "get_menu_bar_only", {false, false, true, false, false}},
      {"peer-share-stats", "get_peer_share_stats", {true, true, true, true, false}},
      {"share-connection-stats", "get_share_connection_stats", {false, false, false, false, false}},
      {"remote-login-enabled", "get_remote_login_enabled", {false, false, true, false, false}},
  };
  for (const auto& k : keys) {
    for (std::size_t form = 0; form < 5; ++form) {
      // A new state folder for each form keeps one reading from seeing the file or folder the last
      // one left. Form 0 writes nothing and so tests the default.
      corvane_testkit::TempStateDir state;
      fs::create_directories(state.state_dir());
      // The space and the newline check trimming: close-to-tray reads this as a plain 0 and
      // answers false, where an exact comparison with "0" would answer true.
      if (form == 1) state.write_raw(k.key, " 0\n");
      if (form == 2) state.write_raw(k.key, "1");
      if (form == 3) state.write_raw(k.key, "yes");
      // A folder at the key exists but can't be read as a file, which is a different case from an
      // absent key: peer-share-stats is on when absent and off here.
      if (form == 4) fs::create_directories(state.key_path(k.key));
      EXPECT_EQ(text_of(invoke(k.command)), k.readings[form] ? "ok true" : "ok false") << k.key << " form " << form;
    }
  }
  corvane_testkit::TempStateDir state;
  EXPECT_EQ(text_of(invoke("set_close_to_tray", Json{{"enabled", false}})), "ok null");
  // Off is stored as "0", while on, being the default, is stored by removing the key. Code that
  // looks at the file must therefore take its absence as on.
  EXPECT_EQ(state.read_raw("close-to-tray"), "0");
  EXPECT_EQ(text_of(invoke("set_close_to_tray", Json{{"enabled", true}})), "ok null");
  EXPECT_FALSE(state.exists("close-to-tray"));
  // The table shows that "1" doesn't turn this key on, so the setter has to store another form.
  // Setting and reading back checks that the two agree without fixing that form here.
  EXPECT_EQ(text_of(invoke("set_share_connection_stats", Json{{"enabled", true}})), "ok null");
  EXPECT_EQ(text_of(invoke("get_share_connection_stats")), "ok true");
  EXPECT_EQ(text_of(invoke("menu_bar_only_supported")), "ok true");
  EXPECT_EQ(text_of(invoke("stable_desktop_supported")), "ok false");
  const std::string portal = "error Desktop portal approval is not used by this build";
  EXPECT_EQ(text_of(invoke("forget_remote_control_approval")), portal);
  EXPECT_EQ(text_of(invoke("set_remember_remote_control_approval", Json{{"enabled", true}})), portal);
}

// Tray only needs a tray to hold the icon: without one it is refused with
// the reason and nothing is stored; turning it off always goes. The
// taskbar change a stopped main thread refuses is logged.
TEST(SettingsPane, MenuBarOnlyNeedsATrayAndARefusedTaskbarChangeIsLogged) {
  corvane_testkit::TempStateDir state;
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  auto app = std::make_shared<corvane_desktop::app::App>(main, state.config_dir() / "app-data");
  // The refusal depends on the app that is passed in, which has no tray. The next checks make sure
  // that the refusal came before the write, as a stored "on" would take effect at a later start.
  EXPECT_EQ(text_of(invoke("set_menu_bar_only", Json{{"enabled", true}}, app)),
            "error " + std::string(corvane_desktop::tray::NO_TRAY_FOR_TRAY_ONLY));
  EXPECT_FALSE(state.exists("menu-bar-only"));
  EXPECT_EQ(text_of(invoke("get_menu_bar_only")), "ok false");
  EXPECT_EQ(text_of(invoke("set_menu_bar_only", Json{{"enabled", false}}, app)), "ok null");
  // The settings answer carries tray_shown, so the pane can tell that there is no tray. The ASSERT
  // guards the dereference, since a failed answer holds no value.
  const auto settings = invoke("get_settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["tray_shown"], false);
  // After this the app takes no more work for its main thread, which makes the change below fail.
  // The call gives no result to check, so the log line is the evidence.
  app->stop_accepting();
  corvane_testkit::LogCapture logs;
  corvane_desktop::settings_commands::apply_menu_bar_only(*app, true);
  EXPECT_TRUE(logs.contains("activation policy change failed")) << logs.dump();
}

TEST(SettingsPane, RelayUrlAndNicknames) {
  corvane_testkit::TempStateDir state;
  const std::string fallback = "wss://relay.corvane.app/ws";
  ASSERT_EQ(text_of(invoke("set_relay_url", Json{{"url", "wss://r.example/ws"}})), "ok null");
  // A URL with the wrong scheme is refused with the input quoted in the sentence, and the override
  // saved just before must survive, which the raw read of the key confirms.
  EXPECT_EQ(text_of(invoke("set_relay_url", Json{{"url", "http://x"}})),
            "error Invalid relay URL (must start with ws:// or wss://): \"http://x\"");
  EXPECT_EQ(state.read_raw("relay-url"), "wss://r.example/ws");
  // Blank input isn't an invalid URL but the way to clear the override: afterwards the override is
  // null and the effective URL is the default again.
  ASSERT_EQ(text_of(invoke("set_relay_url", Json{{"url", "   "}})), "ok null");
  auto settings = invoke("get_settings");
  ASSERT_TRUE(settings);
  // Comparing the whole compact dump, and not single fields, also fixes the names, the order and
  // the number of the fields, so a field added to the answer has to be added here.
  EXPECT_EQ(corvane_core::json::dump_compact(*settings).value(),
            R"({"default_relay_url":")" + fallback + R"(","relay_url_override":null,"effective_relay_url":")" +
                fallback + R"(","remote_control_approval_supported":false,"remember_remote_control_approval":false,"tray_shown":false})");

  ASSERT_TRUE(corvane_core::storage::add_paired_host_with_origin("host-1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Host One",
                                                                 corvane_core::storage::PairingOrigin::Code));
  // The nickname "Old" is there to be cleared by the last case below; without it, finding no "Old"
  // in the file would prove nothing.
  ASSERT_EQ(corvane_core::storage::set_paired_host_nickname("host-1", "Old"), true);
  struct Case {
    Json args;
    std::string answer;
  };
  // An unknown scope is an error, and a quote inside it comes back escaped. An unknown device is
  // no error but "ok false", meaning nothing was changed. A blank nickname is accepted and removes
  // the stored one, so "   " for host-1 gives "ok true".
  for (const auto& c : std::vector<Case>{
           {Json{{"scope", "client"}, {"deviceId", "host-1"}, {"nickname", "x"}},
            R"(error unknown nickname scope "client"; expected "controller" or "host")"},
           {Json{{"scope", "cl\"ient"}, {"deviceId", "host-1"}, {"nickname", nullptr}},
            R"(error unknown nickname scope "cl\"ient"; expected "controller" or "host")"},
           {Json{{"scope", "host"}, {"deviceId", "nobody"}, {"nickname", "x"}}, "ok false"},
           {Json{{"scope", "host"}, {"deviceId", "host-1"}, {"nickname", "   "}}, "ok true"},
       }) {
    EXPECT_EQ(text_of(invoke("set_device_nickname", c.args)), c.answer) << c.args.dump();
  }
  EXPECT_EQ(state.read_raw("paired-hosts").find("Old"), std::string::npos);
}

// Writes a script that records its arguments, one a line, into `out`.
fs::path recording_script(const fs::path& path, const fs::path& out) {
  // "$0" comes first, so the record starts with the path the script was started by. The single ">"
  // round the whole loop replaces an earlier record. The unnamed stream closes at the end of the
  // statement, so the script is complete before it can be run.
  std::ofstream(path) << "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > '" << out.string()
                      << "'\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Takes awkward program names through the entry text and two launchers, and checks that the
// program gets started under its exact path with --hidden. The second half covers turning the
// entry on, off and over again in the state folder.
TEST(SettingsPane, AutostartEntryStartsTheProgramHiddenThroughGio) {
  corvane_testkit::TempDir temp;
  struct Case {
    std::string name;  // the file name of the program
    bool accepted;
  };
  // The accepted names hold characters that need quoting or escaping in an Exec line. The refused
  // ones can't be carried: "%" starts a field code there, a newline would end the line, and the
  // byte \xff makes the name invalid UTF-8.
  const std::vector<Case> cases = {
      {"plain", true},         {"with space", true}, {"dollar$HOME", true}, {"quote\"d", true},
      {"back`tick", true},     {"back\\slash", true}, {"per%cent", false},  {"new\nline", false},
      {"bad\xff" "utf8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = temp.path() / "args.txt";
    fs::remove(out);
    const fs::path program = temp.path() / c.name;
    // The program file is not there yet at this point, so entry_text judges the path by its text.
    // Whether the program exists is checked by set_autostart_of, further down.
    auto text = sc::entry_text(program.string());
    if (!c.accepted) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), "app path is not usable in an autostart entry: " + program.string());
      continue;
    }
    ASSERT_TRUE(text) << text.error();
    recording_script(program, out);
    const fs::path entry = temp.path() / "entry.desktop";
    std::ofstream(entry) << *text;
    // A launcher that reads the quoted program as the entry format defines
    // it (a shell's double quotes, with \" \` \$ \\ escaped), then GLib's
    // (which expands no "$", so it alone would miss an unescaped one).
    const auto at = text->find("\nExec=") + 6;
    std::string exec;
    // Undoes one of two layers of escaping. A quote in the name stands in the file as two
    // backslashes and a quote; the loop keeps the first backslash, skips the second and copies the
    // quote, which leaves \" for the shell to turn into a plain quote.
    for (std::size_t i = at; (*text)[i] != '\n'; ++i) {
      exec.push_back((*text)[i]);
      if ((*text)[i] == '\\') ++i;  // the key file's doubled backslash
    }
    // Both launchers have to agree: the shell expands an unescaped "$" or backtick, and gio reads
    // the real entry file, with its key file escapes and field codes.
    for (const std::vector<std::string>& launch :
         {std::vector<std::string>{"/bin/sh", "-c", exec}, {"/usr/bin/gio", "launch", entry.string()}}) {
      SCOPED_TRACE(launch[0]);
      // Without this the second launcher could pass on the record that the first one left.
      fs::remove(out);
      auto run = corvane_testkit::run_child(launch);
      ASSERT_EQ(run.exit_code, 0) << run.err;
      // gio may return before the program has run, so the record is waited for. The redirect
      // creates the file empty before the loop writes to it, hence the check of the size as well.
      ASSERT_TRUE(corvane_testkit::eventually([&] { return fs::exists(out) && fs::file_size(out) > 0; },
                                              std::chrono::seconds(10)));
      std::ifstream in(out);
      std::vector<std::string> args;
      for (std::string line; std::getline(in, line);) args.push_back(line);
      EXPECT_EQ(args, (std::vector<std::string>{program.string(), "--hidden"}));
    }
    fs::remove(program);
  }
  // Relative and missing programs are refused before anything is written.
  corvane_testkit::TempStateDir state;
  EXPECT_EQ(text_of(invoke("get_autostart")), "ok false");
  // Turning it off with no entry there is a success and leaves it off.
  EXPECT_EQ(text_of(invoke("set_autostart", Json{{"enabled", false}})), "ok null");
  EXPECT_EQ(text_of(invoke("get_autostart")), "ok false");
  ASSERT_EQ(text_of(invoke("set_autostart", Json{{"enabled", true}})), "ok null");
  // The second call finds the entry already there and must replace it, not add another; the count
  // of files in the folder below shows that one remains.
  ASSERT_EQ(text_of(invoke("set_autostart", Json{{"enabled", true}})), "ok null");
  const fs::path dir = state.config_dir() / "autostart";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The folder is made by the command, with access for the owner alone, whatever wider mode the
  // usual umask would have given.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path entry = dir / "app.corvane.Desktop.desktop";
  EXPECT_EQ(text_of(invoke("get_autostart")), "ok true");
  // An entry without --hidden is rewritten at start; an absent one stays absent.
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nName=Corvane Desktop\nExec=/old/path\n";
  // The entry written above has an Exec line without --hidden, as a stale one would. The rewrite
  // has to put the argument at the end of the line, which the search for " --hidden" with the
  // newline checks.
  sc::rewrite_autostart_hidden_args_if_enabled();
  std::ifstream rewritten(entry);
  std::string body((std::istreambuf_iterator<char>(rewritten)), std::istreambuf_iterator<char>());
  EXPECT_NE(body.find(" --hidden\n"), std::string::npos) << body;
  EXPECT_TRUE(sc::remove_autostart_entry());
  // Removing an entry that is already gone also counts as success, so callers needn't look first.
  EXPECT_TRUE(sc::remove_autostart_entry());
  // The rewrite at start must not create an entry, or a user who turned launch at login off would
  // find it on again.
  sc::rewrite_autostart_hidden_args_if_enabled();
  EXPECT_FALSE(fs::exists(entry));

  EXPECT_FALSE(sc::auto_launch(fs::path("relative/bin")).has_value() &&
               sc::auto_launch(fs::path("relative/bin"))->program.starts_with('/'));
  // Turning it on for a relative or a missing program gives the sentence
  // and writes no entry.
  const fs::path missing = temp.path() / "gone" / "corvane-desktop";
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {fs::path("relative/corvane-desktop"), "app path is not absolute: relative/corvane-desktop"},
      {missing, "app path doesn't exist: " + missing.string()},
  };
  for (const auto& [program, sentence] : refused) {
    const auto set = sc::set_autostart_of(program, true);
    ASSERT_FALSE(set) << program;
    EXPECT_EQ(set.error(), sentence);
    EXPECT_FALSE(fs::exists(entry)) << program;
    // The folder is still there from the earlier calls, so it being empty shows that no partly
    // written or temporary file was left beside the entry's name either.
    EXPECT_TRUE(fs::is_empty(dir)) << program;
  }
}

// Follows auto_launch through its order of choice for a program in a versioned folder: the link in
// the home folder's .local/bin, then the path through "current", then the path as given. The first
// two don't name the version, so an entry that uses them holds when "current" moves on.
TEST(SettingsPane, InstallRootProgram) {
  corvane_testkit::TempDir temp;
  const fs::path root = temp.path() / "root";
  const fs::path exe = root / "versions" / "1.2" / "bin" / "corvane-desktop";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "";
  fs::create_directory_symlink(root / "versions" / "1.2", root / "current");
  // The value is copied into a string because the pointer from getenv may no longer hold once
  // setenv changes the variable.
  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home != nullptr ? old_home : "";
  ::setenv("HOME", (temp.path() / "home").c_str(), 1);
  // The home folder has no link yet, so versions/1.2/bin/corvane-desktop becomes
  // current/bin/corvane-desktop under the same root.
  EXPECT_EQ(sc::auto_launch(exe)->program, (root / "current" / "bin" / "corvane-desktop").string());
  fs::create_directories(temp.path() / "home" / ".local" / "bin");
  fs::create_symlink(root / "current" / "bin" / "corvane-desktop", temp.path() / "home" / ".local" / "bin" / "corvane-desktop");
  // Same program, but now the link in the home folder leads to it and wins over "current".
  EXPECT_EQ(sc::auto_launch(exe)->program, (temp.path() / "home" / ".local" / "bin" / "corvane-desktop").string());
  // Outside such a layout the path comes back unchanged. The file doesn't exist, so auto_launch
  // doesn't require that it does.
  EXPECT_EQ(sc::auto_launch(temp.path() / "elsewhere")->program, (temp.path() / "elsewhere").string());
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(SettingsPane, FixesAndPermissions) {
  const std::string long_id(49, 'a');
  // The answers come in stages: the form of the id, then whether it is known, then whether it
  // applies to this platform. "Win.bitlocker" fails on its capital before it is looked up,
  // "win.unknown" is well formed but not listed, and "win.bitlocker" is listed but not for here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "error malformed fix id: "},
      {long_id, "error malformed fix id: " + long_id},
      {"a..b", "error malformed fix id: a..b"},
      {"Win.bitlocker", "error malformed fix id: Win.bitlocker"},
      {"win.unknown", "error unknown fix id: win.unknown"},
      {"win.bitlocker", "error win.bitlocker is not available on this platform"},
      {"corvane.remote_login", R"(ok "remote_login")"},
  };
  for (const auto& [id, answer] : cases) EXPECT_EQ(text_of(invoke("open_fix", Json{{"fixId", id}})), answer) << id;

  EXPECT_EQ(text_of(invoke("request_permission", Json{{"kind", "camera"}})), "error unknown permission kind: camera");
  const char* old = std::getenv("DISPLAY");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("DISPLAY", ":9931", 1);
  // The sentence names the display taken from DISPLAY at the time of the call, which is why the
  // variable is set first. Both permission kinds depend on the display and give the same answer.
  EXPECT_EQ(text_of(invoke("request_permission", Json{{"kind", "screen_recording"}})),
            "error Corvane cannot open the X display :9931");
  EXPECT_EQ(text_of(invoke("request_permission", Json{{"kind", "accessibility"}})),
            "error Corvane cannot open the X display :9931");
  // An unset variable has to be unset again, as an empty DISPLAY is not the same as none.
  if (old != nullptr) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

// Sets environment variables for the scope and puts them back.
struct ScopedEnv {
  // An empty optional marks a variable that was not set before, so that it is removed and not left
  // as an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  // A null value unsets the variable for the scope. List each name once: values are put back in
  // the listed order, so a second entry for a name would restore what the first one had set.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      if (value != nullptr) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
  }
  // Being a destructor, this also runs when an ASSERT leaves the test early. The environment
  // belongs to the whole process, so later tests would see whatever stayed behind.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
};

// The guide goes through xdg-open, which with no desktop and no display
// hands the address to $BROWSER: a script recording each start, one line of
// its arguments a start. The refused fixes before it start nothing.
TEST(SettingsPane, TheGuideOpensThroughXdgOpenAndRefusedFixesStartNothing) {
  if (!fs::exists("/usr/bin/xdg-open")) GTEST_SKIP() << "xdg-open is not installed";
  corvane_testkit::TempDir temp;
  const fs::path out = temp.path() / "starts.txt";
  const fs::path browser = temp.path() / "browser";
  // Each argument is followed by "|" and each start by a newline, so one start with one address
  // reads "address|". The ">>" appends, so a start by a refused fix would stay visible in front of
  // the expected one.
  std::ofstream(browser) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << out.string() << "'\necho >> '" << out.string()
                         << "'\n";
  fs::permissions(browser, fs::perms::owner_all);
  // The nulls take away the displays and the marks by which xdg-open recognizes a desktop; with
  // one of them left it could open the user's real browser and not the script.
  ScopedEnv env{{"BROWSER", browser.c_str()}, {"DISPLAY", nullptr},         {"WAYLAND_DISPLAY", nullptr},
                {"XDG_CURRENT_DESKTOP", nullptr}, {"DESKTOP_SESSION", nullptr}, {"KDE_FULL_SESSION", nullptr},
                {"GNOME_DESKTOP_SESSION_ID", nullptr}, {"MATE_DESKTOP_SESSION_ID", nullptr}};
  for (const char* id : {"win.bitlocker", "win.power_options", "win.device_manager", "win.unknown", "Win.bitlocker"}) {
    EXPECT_TRUE(text_of(invoke("open_fix", Json{{"fixId", id}})).starts_with("error ")) << id;
  }
  EXPECT_EQ(text_of(invoke("open_fix", Json{{"fixId", "corvane.remote_login"}})), R"(ok "remote_login")");
  EXPECT_EQ(text_of(invoke("open_fix", Json{{"fixId", "tailscale.run_unattended_guide"}})), "ok null");
  const std::string expected = std::string(corvane_desktop::fix_commands::unattended_guide_url()) + "|\n";
  // Kept outside the lambda, so that the text which ended the wait is the one compared afterwards,
  // and shown if it differs.
  std::string seen;
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] {
        std::ifstream in(out);
        seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return !seen.empty();
      },
      std::chrono::seconds(10)));
  // Exactly one start, with exactly the configured address.
  EXPECT_EQ(seen, expected);
}

// Hosting on launch turned on while hosting runs: the runtime is left as it
// is, the outcome is logged, and the setting is saved.
TEST(SettingsPane, HostOnLaunchWhileHostingSucceeds) {
  namespace hr = corvane_host_runtime::host_runtime;
  corvane_testkit::TempStateDir state;
  // The exchange does two things: it pretends that hosting runs, without starting a runtime, and
  // its old value shows that no earlier test left the flag on.
  ASSERT_FALSE(hr::HOST_STARTED.exchange(true));
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(text_of(invoke("set_host_on_launch", Json{{"enabled", true}})), "ok null");
  // The flag is shared by the whole process, so it is put back before the assertions, which may
  // leave the test early.
  hr::HOST_STARTED.store(false);
  const auto line = logs.find("host-on-launch save armed hosting immediately");
  ASSERT_TRUE(line) << logs.dump();
  ASSERT_NE(line->field("state"), nullptr);
  EXPECT_EQ(*line->field("state"), "already-started");
  EXPECT_EQ(text_of(invoke("get_host_on_launch")), "ok true");
}

// A controller's nickname refreshes the host's list of paired controllers;
// an id nobody has changes nothing and refreshes nothing.
TEST(SettingsPane, ControllerNicknameRefreshesTheHostsList) {
  namespace hr = corvane_host_runtime::host_runtime;
  corvane_testkit::TempStateDir state;
  ASSERT_TRUE(corvane_core::storage::add_paired_client_with_origin(
      "ctl-1", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "Laptop", corvane_core::storage::PairingOrigin::Code));
  // Returns a copy of the list, so the handle from status() is gone before the next command runs
  // and the rows don't change under the checks.
  const auto listed = [] {
    auto status = hr::status();
    return status->paired_clients;
  };
  // ctl-1 is already in storage but the list in the status is emptied, so a refresh after a
  // command shows up as a row. An empty list means that no refresh happened.
  hr::status()->paired_clients.clear();
  EXPECT_EQ(text_of(invoke("set_device_nickname", Json{{"scope", "controller"}, {"deviceId", "nobody"}, {"nickname", "x"}})),
            "ok false");
  EXPECT_TRUE(listed().empty()) << "refreshed for an unknown id";
  EXPECT_EQ(
      text_of(invoke("set_device_nickname", Json{{"scope", "controller"}, {"deviceId", "ctl-1"}, {"nickname", " Desk "}})),
      "ok true");
  const auto rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].device_id, "ctl-1");
  // " Desk " was sent, so the refreshed row also shows that the spaces round a nickname are
  // trimmed before it is stored.
  EXPECT_EQ(rows[0].nickname, std::optional<std::string>("Desk"));
  hr::status()->paired_clients.clear();
}

TEST(SettingsPane, RemoveCorvaneWithNothingToReach) {
  namespace un = corvane_desktop::uninstall_commands;
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempStateDir state;
  auto app = std::make_shared<corvane_desktop::app::App>(main, state.config_dir() / "app-data");
  const std::string closing = un::closing_sentence();
  // No credential, no runtime, no helper: four paragraphs.
  ASSERT_EQ(text_of(invoke("set_autostart", Json{{"enabled", true}})), "ok null");
  ASSERT_TRUE(corvane_core::storage::save_host_on_launch(true));
  // Launch at login and hosting on launch were both turned on just before, so the report has
  // something to undo, and the two checks after it confirm that the sentences match what was done.
  auto report = invoke("remove_corvane", Json::object(), app);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->get<std::string>(),
            "Could NOT reach the relay, so devices paired to this machine were not told. They will keep listing it "
            "until they remove it by hand.\n\n"
            "Stopped Corvane from opening when you log in, so nothing will try to start it after you delete the app.\n\n"
            "Wiped this machine's identity and pairing records, and turned off hosting so reopening Corvane cannot put "
            "this machine back online.\n\n" +
                closing);
  EXPECT_FALSE(fs::exists(state.config_dir() / "autostart" / "app.corvane.Desktop.desktop"));
  EXPECT_FALSE(corvane_core::storage::load_host_on_launch());

  // A folder where a pairing file should be is named; the other files go.
  // (Without device-id: a credential would start hosting to send the unpair.)
  for (const char* name : un::IDENTITY_FILES) {
    // The names are C strings; without the string_view the comparison would be between pointers
    // and not between texts.
    if (std::string_view(name) != "device-id") state.write_raw(name, "x");
  }
  fs::remove(state.key_path("paired-hosts"));
  // The folder inside makes paired-hosts non-empty, so removing it as a single file fails and the
  // report has a failure to name.
  fs::create_directories(state.key_path("paired-hosts") / "inner");
  auto second = invoke("remove_corvane", Json::object(), app);
  ASSERT_TRUE(second);
  EXPECT_NE(second->get<std::string>().find(
                "Some identity files could NOT be removed (paired-hosts) — they may survive uninstall."),
            std::string::npos)
      << second->get<std::string>();
  // The sentence about the wiped identity must not appear next to the failure, since it would
  // claim more than was done.
  EXPECT_EQ(second->get<std::string>().find("Wiped this machine's identity"), std::string::npos);
  for (const char* name : un::IDENTITY_FILES) {
    if (std::string_view(name) != "paired-hosts") {
      // The failure on paired-hosts must not stop the rest: the other files are gone whatever
      // their place in the list.
      EXPECT_FALSE(state.exists(name)) << name;
    }
  }
}

// With a host runtime running, the report's first paragraph says what the
// runtime answered to the unpair.
TEST(SettingsPane, RemoveCorvaneSaysWhatTheRuntimeUnpaired) {
  namespace un = corvane_desktop::uninstall_commands;
  namespace hr = corvane_host_runtime::host_runtime;
  struct Case {
    std::optional<std::size_t> removed;  // none: the runtime drops the question
    std::string first;
  };
  // 1 and 0 are both confirmed answers but get different wording, since an empty list here says
  // nothing about the relay's records. The third case has no answer at all, and the report says so
  // instead of giving a number.
  const Case cases[] = {
      {1,
       "Asked the relay to revoke every pairing for this machine (1 known here; the relay revokes from its own "
       "records, which may hold more)."},
      {0,
       "Asked the relay to revoke every pairing for this machine. This machine's own list was already empty, so the "
       "relay's records are what count."},
      {std::nullopt,
       "Devices paired to this machine may not have been told (the host runtime exited without confirming the "
       "unpair). They will keep listing it until they remove it by hand."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    corvane_testkit::TempStateDir state;
    auto [tx, rx] = corvane_core::channel::unbounded<hr::UiCmd>();
    // Puts the sending end where the uninstall looks for a running runtime; the thread below plays
    // that runtime on the receiving end.
    hr::UI_CMD_TX.fill(tx);
    std::vector<std::string> asked;
    std::thread runtime([&, rx = std::move(rx)]() mutable {
      // The time limit ends the loop when no command comes, so the join below can't hang if the
      // uninstall never sends a Teardown.
      for (auto cmd = rx.recv_timeout(std::chrono::seconds(10)); cmd; cmd = rx.recv_timeout(std::chrono::seconds(10))) {
        asked.push_back(std::string(cmd->name()));
        if (auto* unpair = std::get_if<hr::UiCmd::UnpairAll>(&cmd->value)) {
          if (c.removed) {
            unpair->reply.send(*c.removed);
          } else {
            // The moved reply is destroyed at the end of this block without an answer, so the
            // asker sees the channel close, as when a runtime exits, and needn't sit out its time
            // limit.
            auto dropped = std::move(unpair->reply);
          }
        } else if (auto* teardown = std::get_if<hr::UiCmd::Teardown>(&cmd->value)) {
          // The thread serves until the Teardown and confirms it before leaving. A Teardown sent
          // first would end it at once, and the order checked below would not match.
          teardown->done.send(std::monostate{});
          return;
        }
      }
    });
    // The relay is not reached: no wait for it.
    const auto report = un::remove_corvane(state.config_dir() / "app-data",
                                           {std::chrono::milliseconds(0), std::chrono::milliseconds(1),
                                            std::chrono::milliseconds(10'000), std::chrono::milliseconds(10'000)});
    // The thread writes to asked, so it must have ended before the list is read.
    runtime.join();
    // Empties the shared slot, so that a later case or test doesn't find a sender whose receiver
    // is gone.
    hr::UI_CMD_TX.take();
    EXPECT_EQ(asked, (std::vector<std::string>{"UnpairAll", "Teardown"}));
    // Paragraphs are parted by a blank line, so this cuts out the first one and leaves the others
    // to the test above.
    EXPECT_EQ(report.substr(0, report.find("\n\n")), c.first);
  }
}

}  // namespace
}  // namespace settings_pane_test
