// Every command of desktop/commands.txt driven through the page's bridge in
// the program's own window with what a broken or hostile page could send:
// missing arguments, wrong types, null, texts of a MiB, nesting 100,000
// deep and at the bridge's bound, numbers out of every range, arguments that
// are no object, repeated keys, a lone surrogate. Each call must be answered
// once (a value or the command's error sentence), and the program must live
// on to the end: one program start for all of it, one script for each case.
//
// The hostile payloads vary one argument at a time around well-typed ones
// (of the types commands.txt gives), so every argument is reached, and the
// well-typed huge and out-of-range values reach the command's body.
//
// The relay and the update server are closed loopback ports; the native
// choosers the commands open are cancelled as a user would.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_desktop/host_folders.h"
#include "corvane_desktop/rdp/import.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "page_steps.h"

namespace command_bridge_hostile_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using Json = ShellUi::Json;

// The drive of a list of commands, in the page: one command after another,
// each command's calls `width` at a time. Arguments: the commands ([{name,
// args: [[key, type], ...]}], the keys and types of desktop/commands.txt),
// the time one call may take to answer (ms), the width; answers one {name,
// calls, unanswered, alive, ms} for each command. globalThis.__hostileDrive
// says which command is driven and which call was made last.
constexpr const char* kDrive = R"JS(
const [commands, limitMs, width, done] = arguments;
const bridge = globalThis.__CORVANE__;
const handler = window.webkit.messageHandlers.corvane;
const where = (globalThis.__hostileDrive = { command: "", call: "" });

// One answer per call, a value or an error, within the limit.
const settle = (label, promise) => new Promise((resolve) => {
  where.call = label;
  const timer = setTimeout(() => resolve({ unanswered: label }), limitMs);
  promise.then((value) => { clearTimeout(timer); resolve({ value }); },
               (e) => { clearTimeout(timer); resolve({ error: e instanceof Error ? e.message : String(e) }); });
});
const send = (name, args) => { try { return bridge.invoke(name, args); } catch (e) { return Promise.reject(e); } };

// A well-typed value of each argument type, from which the hostile ones vary.
const SAMPLE = { string: "text", boolean: true, u8: 1, u32: 1, index: 1 };
const HUGE = "\u00e9x".repeat(350000) + "\u202e\u0000<b>";  // a MiB of UTF-8
const NUMBERS = [-1, 256, 65536, 4294967296, 2 ** 53 + 2, 1e308, -1e308, 0.5, -0];
const RAW_NUMBERS = ["1e999", "-1e999", "123456789012345678901234567890", "-9223372036854775809",
                     "18446744073709551616"];
// Past the bridge's bound (which refuses them whole) and deep enough to
// overflow the stack of any reader that walks them by recursion.
const DEPTH = 100000;
const deepArray = "[".repeat(DEPTH) + "]".repeat(DEPTH);
const deepObject = '{"a":'.repeat(DEPTH) + "1" + "}".repeat(DEPTH);
// A tree of records inside each other: too deep for the bridge, and as deep
// as it lets through (the message, its args and the argument hold three levels).
const tree = (levels) => '{"name":"x","kind":1,"size":1,"children":['.repeat(levels) + '{"name":"y"}' + "]}".repeat(levels);
const deepTree = tree(DEPTH);
const treeAtBound = tree(254);
// Inner fields of the record arguments (a connect request, a problem
// report, a jump host, a plan tree, a VPN profile): each holds the value.
const INNER = ["title", "body", "category", "consentLog", "diagnosticsText", "session", "readiness", "permissions",
  "rdp", "host", "port", "username", "user", "domain", "password", "profileId", "name", "children", "size", "kind",
  "relPath", "path", "sshPassword", "ssh_password", "jump", "fingerprintHex", "id", "url", "server", "display"];
const record = (value) => Object.fromEntries(INNER.map((k) => [k, value]));
const hugeRecord = record("\u00e9x".repeat(350000 / INNER.length) + "\u202e");  // a MiB in all
const arraysAtBound = `{${INNER.map((f) => `"${f}":${"[".repeat(500)}${"]".repeat(500)}`).join(",")}}`;
const longArray = new Array(100000).fill(0);
const wrong = (v) => typeof v === "string" ? [["number", 12345], ["object", {}], ["array", ["x"]], ["true", true]]
                                            : [["text", "text"], ["number", 12345], ["array", []], ["object", {}]];

const drive = async ({ name, args: table }) => {
  where.command = name;
  const started = performance.now();
  const unanswered = [];
  // The calls, made `width` at a time.
  const jobs = [];
  const answered = (label, send) => jobs.push(async () => {
    if ((await settle(label, send())).unanswered) unanswered.push(label);
  });
  const call = (label, args) => answered(label, () => send(name, args));
  // A message as raw text, for what JSON.stringify cannot make.
  const post = (label, text) => answered(label, () => handler.postMessage(text()));
  const message = (args) => `{"cmd":${JSON.stringify(name)},"args":${args}}`;
  const base = Object.fromEntries(table.map(([k, type]) => [k, SAMPLE[type.replace("?", "")] ?? {}]));
  const records = new Set(table.filter(([, type]) => !(type.replace("?", "") in SAMPLE)).map(([k]) => k));
  const withRaw = (key, text) => () => {
    const rest = Object.entries(base).filter(([k]) => k !== key).map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`);
    return message(`{${[...rest, `${JSON.stringify(key)}:${text}`].join(",")}}`);
  };

  call("well-typed", base);
  const keys = Object.keys(base);
  // An argument no command reads, for the commands that take none.
  for (const k of keys.length ? keys : ["unused"]) {
    const { [k]: _gone, ...rest } = base;
    const at = (v) => ({ ...base, [k]: v });
    if (keys.length) {
      call(`without ${k}`, rest);
      call(`${k}=null`, at(null));
      for (const [label, v] of wrong(base[k])) call(`${k}=${label}`, at(v));
      for (const n of NUMBERS) call(`${k}=${n}`, at(n));
      call(`${k}=lone surrogate`, at("\ud800x"));
    }
    // A text reaches the body only where a text is read (elsewhere it is
    // the wrong type, as "text" was).
    if (!keys.length || typeof base[k] === "string") call(`${k}=huge text`, at(HUGE));
    call(`${k}=record of numbers`, at(record(1e308)));
    call(`${k}=long array`, at(longArray));
    post(`${k}=deep array`, withRaw(k, deepArray));
    post(`${k}=tree at the bound`, withRaw(k, treeAtBound));
    if (keys.length) {
      call(`${k}=record of nulls`, at(record(null)));
      post(`${k}=record of arrays at the bound`, withRaw(k, arraysAtBound));
    }
    // What only a record's reader walks.
    if (records.has(k)) {
      call(`${k}=record of huge texts`, at(hugeRecord));
      post(`${k}=deep tree`, withRaw(k, deepTree));
    }
    for (const n of RAW_NUMBERS) post(`${k}=${n}`, withRaw(k, n));
    post(`${k} twice`, () => message(`{${JSON.stringify(k)}:"a",${JSON.stringify(k)}:"b"}`));
  }
  // Messages that are no call of this command's shape.
  post("args an array", () => message("[]"));
  post("args a text", () => message('"text"'));
  post("args null", () => message("null"));
  post("no args", () => `{"cmd":${JSON.stringify(name)}}`);
  post("args twice", () => `{"cmd":${JSON.stringify(name)},"args":{},"args":{}}`);
  post("cut short", () => message("{").slice(0, -1));
  post("deep args", () => message(deepArray));
  post("deep object args", () => message(deepObject));
  let next = 0;
  const worker = async () => { while (next < jobs.length) await jobs[next++](); };
  await Promise.all(Array.from({ length: width }, worker));
  // The program lives on and answers.
  const status = await settle("get_status", send("get_status"));
  return { name, calls: jobs.length, unanswered, alive: status.value !== undefined,
           ms: Math.round(performance.now() - started) };
};

const results = [];
for (const c of commands) results.push(await drive(c));
done(results);
)JS";

// A command of desktop/commands.txt: its name, subsystem and arguments
// ([[key, type], ...]).
struct Command {
  std::string name;
  int subsystem = 0;
  Json args = Json::array();
};

// The commands of desktop/commands.txt whose subsystem is one of `subsystems`
// (all of them when empty).
std::vector<Command> commands_of(const std::set<int>& subsystems) {
  std::ifstream in(corvane_testkit::source_path("desktop/commands.txt"));
  std::vector<Command> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Command c;
    std::string mode;
    words >> c.name >> c.subsystem >> mode;
    for (std::string field; words >> field;) {
      const auto colon = field.find(':');
      if (colon != std::string::npos) c.args.push_back(Json::array({field.substr(0, colon), field.substr(colon + 1)}));
    }
    if (subsystems.empty() || subsystems.count(c.subsystem)) out.push_back(std::move(c));
  }
  return out;
}

// Cancels the native choosers the commands open, as a user would: a window
// the window manager takes on (openbox keeps _NET_CLIENT_LIST on the root
// window) with a chooser's title gets Escape, pressed again while it stays
// listed.
class ChooserCanceller {
 public:
  explicit ChooserCanceller(std::string display)
      : display_(std::move(display)),
        titles_{std::string(corvane_desktop::host_commands::FOLDER_CHOOSER_TITLE),
                std::string(corvane_desktop::rdp::import::kChooserTitle)} {
    int screen_number = 0;
    conn_ = xcb_connect(display_.c_str(), &screen_number);
    if (xcb_connection_has_error(conn_)) return;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      it.data->root_visual, 0, nullptr);
    client_list_ = atom("_NET_CLIENT_LIST");
    name_ = atom("_NET_WM_NAME");
    utf8_ = atom("UTF8_STRING");
    thread_ = std::thread([this] { run(); });
  }
  ~ChooserCanceller() {
    if (thread_.joinable()) {
      // Wakes the thread with a message to our own window.
      xcb_client_message_event_t wake{};
      wake.response_type = XCB_CLIENT_MESSAGE;
      wake.format = 32;
      wake.window = window_;
      wake.type = XCB_ATOM_NONE;
      xcb_send_event(conn_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&wake));
      xcb_flush(conn_);
      thread_.join();
    }
    if (conn_ != nullptr) xcb_disconnect(conn_);
  }
  ChooserCanceller(const ChooserCanceller&) = delete;
  ChooserCanceller& operator=(const ChooserCanceller&) = delete;

  bool watching() const { return thread_.joinable(); }

 private:
  xcb_atom_t atom(const std::string& name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t a = reply != nullptr ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    return a;
  }

  // The words of a property (a list of windows, a UTF-8 title).
  std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    auto* reply = xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, window, name, type, 0, 1 << 16), nullptr);
    std::string out;
    if (reply != nullptr) {
      out.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<std::size_t>(xcb_get_property_value_length(reply)) * (reply->format / 8));
    }
    std::free(reply);
    return out;
  }

  // Presses Escape on every listed chooser; whether one was listed.
  bool cancel_listed() {
    const std::string list = property(root_, client_list_, XCB_ATOM_WINDOW);
    bool any = false;
    for (std::size_t at = 0; at + sizeof(xcb_window_t) <= list.size(); at += sizeof(xcb_window_t)) {
      xcb_window_t window = 0;
      std::memcpy(&window, list.data() + at, sizeof window);
      const std::string title = property(window, name_, utf8_);
      if (std::find(titles_.begin(), titles_.end(), title) == titles_.end()) continue;
      any = true;
      corvane_testkit::ChildOptions options;
      options.env["DISPLAY"] = display_;
      options.timeout = 5s;
      (void)corvane_testkit::run_child({"/usr/bin/xdotool", "windowactivate", "--sync", std::to_string(window), "key",
                                        "--clearmodifiers", "Escape"},
                                       options);
    }
    return any;
  }

  // Waits for the list of windows to change; while a chooser stays listed
  // after its Escape, presses again each second.
  void run() {
    bool listed = cancel_listed();
    for (;;) {
      xcb_flush(conn_);
      bool changed = false;
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        const auto type = event->response_type & 0x7f;
        if (type == XCB_CLIENT_MESSAGE) {
          std::free(event);
          return;
        }
        if (type == XCB_PROPERTY_NOTIFY && reinterpret_cast<xcb_property_notify_event_t*>(event)->atom == client_list_) {
          changed = true;
        }
        std::free(event);
      }
      if (xcb_connection_has_error(conn_)) return;
      if (changed) {
        listed = cancel_listed();
        continue;
      }
      pollfd connection{xcb_get_file_descriptor(conn_), POLLIN, 0};
      if (::poll(&connection, 1, listed ? 1000 : -1) == 0) listed = cancel_listed();
    }
  }

  std::string display_;
  std::vector<std::string> titles_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  xcb_atom_t client_list_ = XCB_ATOM_NONE;
  xcb_atom_t name_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_ = XCB_ATOM_NONE;
  std::thread thread_;
};

// One program for every case: the cases are the subsystems' commands, in
// the order of desktop/commands.txt.
class CommandBridgeHostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ShellUiOptions o;
    o.prepare = [](const ShellUi& shell) { page_steps::prepare_unreachable_servers(shell, true); };
    ui_ = new ShellUi(std::move(o));
    if (ui_->ready() && ui_->find("#rail", 20s) == 1) canceller_ = new ChooserCanceller(ui_->display());
    if (canceller_ != nullptr && !canceller_->watching()) {
      delete canceller_;
      canceller_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    if (ui_ != nullptr && ui_->ready()) {
      EXPECT_EQ(ui_->log().find("[PANIC]"), std::string::npos) << ui_->log();
    }
    delete canceller_;
    canceller_ = nullptr;
    delete ui_;
    ui_ = nullptr;
  }

  // Drives each command of `subsystems` in one script; every call must be
  // answered and the program must answer get_status after each command.
  void drive(const std::set<int>& subsystems) {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    ASSERT_NE(canceller_, nullptr) << ui_->session_error() << "\n" << ui_->program_stderr();
    ShellUi& ui = *ui_;
    const auto commands = commands_of(subsystems);
    ASSERT_FALSE(commands.empty());
    Json list = Json::array();
    for (const auto& c : commands) list.push_back(Json{{"name", c.name}, {"args", c.args}});
    Json results;
    try {
      results = ui.call({{"cmd", "async_script"}, {"source", kDrive}, {"args", Json::array({list, kCallLimitMs, kWidth})},
                         {"timeout_s", kDriveLimit.count()}},
                        kDriveLimit + 10s);
    } catch (const std::exception& e) {
      Json where;
      try {
        where = ui.script("return globalThis.__hostileDrive || null;");
      } catch (const std::exception&) {
      }
      FAIL() << "the drive ended at " << where.dump() << ": " << e.what() << "\n" << ui.program_stderr();
    }
    ASSERT_TRUE(results.is_array()) << results.dump();
    ASSERT_EQ(results.size(), commands.size()) << results.dump();
    // The drive's time and its longest command, in the test's record.
    double total_ms = 0;
    const Json* longest = nullptr;
    for (const auto& r : results) {
      total_ms += r["ms"].get<double>();
      if (longest == nullptr || r["ms"].get<double>() > (*longest)["ms"].get<double>()) longest = &r;
    }
    RecordProperty("drive_ms", static_cast<int>(total_ms));
    RecordProperty("longest",
                   (*longest)["name"].get<std::string>() + " " + (*longest)["ms"].dump() + " ms");
    for (const auto& r : results) {
      const std::string name = r["name"].get<std::string>();
      EXPECT_EQ(r["unanswered"], Json::array()) << name << " (driven in " << r["ms"].dump() << " ms)";
      EXPECT_GE(r["calls"].get<int>(), 20) << name;
      EXPECT_EQ(r["alive"], true) << name << " left the program without an answer to get_status\n" << ui.program_stderr();
    }
  }

  static constexpr int kCallLimitMs = 30000;
  // Calls of one command in flight at once.
  static constexpr int kWidth = 8;
  static constexpr std::chrono::seconds kDriveLimit{100};
  static inline ShellUi* ui_ = nullptr;
  static inline ChooserCanceller* canceller_ = nullptr;
};

TEST(CommandBridgeHostileList, TheCasesCoverEveryCommand) {
  EXPECT_EQ(commands_of({}).size(), 141u);
  EXPECT_EQ(commands_of({6, 7, 8, 9, 10, 11, 12, 14, 15}).size(), 141u);
}

// One case for each subsystem's commands (one script each), in one program.
TEST_F(CommandBridgeHostile, SharingFilesAndPermissionCommands) { drive({6, 7, 8}); }
TEST_F(CommandBridgeHostile, DiscoveryAndPairingCommands) { drive({9}); }
TEST_F(CommandBridgeHostile, HostCommands) { drive({10}); }
TEST_F(CommandBridgeHostile, ViewerCommands) { drive({11}); }
TEST_F(CommandBridgeHostile, ShellAndSettingsCommands) { drive({12}); }
TEST_F(CommandBridgeHostile, RdpCommands) { drive({14}); }
TEST_F(CommandBridgeHostile, UpdateAndReportCommands) { drive({15}); }

}  // namespace
}  // namespace command_bridge_hostile_xvfb_test
