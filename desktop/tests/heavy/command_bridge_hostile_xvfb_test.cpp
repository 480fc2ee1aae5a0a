// Every command of desktop/commands.txt driven through the page's bridge in
// the program's own window with what a broken or hostile page could send:
// missing arguments, wrong types, null, texts of 2 MiB, nesting 100,000
// deep, numbers out of every range, arguments that are no object, repeated
// keys, a lone surrogate. Each call must be answered once (a value or the
// command's error sentence), and the program must live on to the end: one
// program start for all of it.
//
// The page learns each command's arguments from the answers alone: a call
// with {} names the first missing argument ("<name>: argument <key>:
// missing"), a guess of the wrong kind names what the argument expects, and
// so on until the command runs. The hostile payloads then vary one argument
// at a time around those well-typed ones, so every argument is reached, and
// the well-typed huge and out-of-range values reach the command's body.
//
// The relay and the update server are closed loopback ports; the native
// choosers the commands open are cancelled as a user would.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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

// One command's drive, in the page. Arguments: the command's name, the time
// one call may take to answer (ms); answers {kinds, calls, unanswered}.
constexpr const char* kDrive = R"JS(
const [name, limitMs, done] = arguments;
const bridge = globalThis.__CORVANE__;
const handler = window.webkit.messageHandlers.corvane;
let calls = 0;
const unanswered = [];
const settle = (label, promise) => new Promise((resolve) => {
  calls += 1;
  const timer = setTimeout(() => { unanswered.push(label); resolve(null); }, limitMs);
  promise.then(
    (value) => { clearTimeout(timer); resolve({ value }); },
    (e) => { clearTimeout(timer); resolve({ error: e instanceof Error ? e.message : String(e) }); });
});
const call = (label, args) => {
  let p;
  try { p = bridge.invoke(name, args); } catch (e) { p = Promise.reject(e); }
  return settle(label, p);
};
// A message as raw text, for what JSON.stringify cannot make.
const post = (label, text) => settle(label, handler.postMessage(text).then((reply) => {
  const r = JSON.parse(reply);
  if (!r.ok) throw new Error(r.error);
  return r.value;
}));

// The arguments, learnt from the answers.
const GUESSES = ["text", true, 1, {}, []];
const argumentError = (r) => {
  if (!r || r.error === undefined) return null;
  const m = /^([a-z0-9_]+): argument ([A-Za-z0-9_]+): ([\s\S]*)$/.exec(r.error);
  return m && m[1] === name ? { key: m[2], reason: m[3] } : null;
};
const base = {};
const guess = {};
let r = await call("{}", {});
for (let round = 0; round < 40; round++) {
  const a = argumentError(r);
  if (!a) break;
  const next = a.key in base ? guess[a.key] + 1 : 0;
  if (next >= GUESSES.length) break;
  guess[a.key] = next;
  base[a.key] = GUESSES[next];
  r = await call(`learn ${a.key}`, base);
}

const HUGE = "\u00e9x".repeat(1 << 20) + "\u202e\u0000<b>";  // about 3 MiB of UTF-8
const NUMBERS = [-1, 256, 65536, 4294967296, 2 ** 53 + 2, 1e308, -1e308, 0.5, -0];
const RAW_NUMBERS = ["1e999", "-1e999", "123456789012345678901234567890", "-9223372036854775809",
                     "18446744073709551616"];
const DEPTH = 100000;
const deepArray = "[".repeat(DEPTH) + "]".repeat(DEPTH);
const deepObject = '{"a":'.repeat(DEPTH) + "1" + "}".repeat(DEPTH);
// A tree of records inside each other: too deep for the bridge, and as deep
// as it takes.
const tree = (levels) => '{"name":"x","kind":1,"size":1,"children":['.repeat(levels) + '{"name":"y"}' + "]}".repeat(levels);
// Inner fields of the record arguments (a connect request, a problem
// report, a jump host, a plan tree, a VPN profile): each holds the value.
const INNER = ["title", "body", "category", "consentLog", "diagnosticsText", "session", "readiness", "permissions",
  "rdp", "host", "port", "username", "user", "domain", "password", "profileId", "name", "children", "size", "kind",
  "relPath", "path", "sshPassword", "ssh_password", "jump", "fingerprintHex", "id", "url", "server", "display"];
const record = (value) => Object.fromEntries(INNER.map((k) => [k, value]));
const SPREAD = "\u00e9x".repeat((1 << 20) / INNER.length) + "\u202e";  // the record holds about 3 MiB in all
const wrong = (v) => typeof v === "string" ? [["number", 12345], ["object", {}], ["array", ["x"]], ["true", true]]
                                            : [["text", "text"], ["number", 12345], ["array", []], ["object", {}]];
const message = (args) => `{"cmd":${JSON.stringify(name)},"args":${args}}`;
const withRaw = (key, text) => {
  const rest = Object.entries(base).filter(([k]) => k !== key).map(([k, v]) => `${JSON.stringify(k)}:${JSON.stringify(v)}`);
  return message(`{${[...rest, `${JSON.stringify(key)}:${text}`].join(",")}}`);
};

const keys = Object.keys(base);
// An argument no command reads, for the commands that take none.
const targets = keys.length ? keys : ["unused"];
for (const k of targets) {
  const { [k]: _gone, ...rest } = base;
  const at = (v) => ({ ...base, [k]: v });
  if (keys.length) {
    await call(`without ${k}`, rest);
    await call(`${k}=null`, at(null));
    for (const [label, v] of wrong(base[k])) await call(`${k}=${label}`, at(v));
    for (const n of NUMBERS) await call(`${k}=${n}`, at(n));
    await call(`${k}=lone surrogate`, at("\ud800x"));
  }
  await call(`${k}=huge text`, at(HUGE));
  await call(`${k}=record of huge texts`, at(record(SPREAD)));
  await call(`${k}=record of numbers`, at(record(1e308)));
  await call(`${k}=record of nulls`, at(record(null)));
  await call(`${k}=long array`, at(new Array(100000).fill("x")));
  await post(`${k}=deep array`, withRaw(k, deepArray));
  await post(`${k}=deep object`, withRaw(k, deepObject));
  await post(`${k}=deep tree`, withRaw(k, tree(DEPTH)));
  await post(`${k}=tree at the bound`, withRaw(k, tree(254)));
  await post(`${k}=record of deep arrays`, withRaw(k, `{${INNER.map((f) => `"${f}":${"[".repeat(10000)}${"]".repeat(10000)}`).join(",")}}`));
  for (const n of RAW_NUMBERS) await post(`${k}=${n}`, withRaw(k, n));
  await post(`${k} twice`, message(`{${JSON.stringify(k)}:"a",${JSON.stringify(k)}:"b"}`));
}
// Messages that are no call of this command's shape.
await post("args an array", message("[]"));
await post("args a text", message('"text"'));
await post("args null", message("null"));
await post("no args", `{"cmd":${JSON.stringify(name)}}`);
await post("args twice", `{"cmd":${JSON.stringify(name)},"args":{},"args":{}}`);
await post("cut short", message("{").slice(0, -1));
await post("deep args", message(deepArray));
done({ kinds: Object.fromEntries(keys.map((k) => [k, typeof base[k]])), calls, unanswered });
)JS";

// The commands of desktop/commands.txt whose subsystem is one of `subsystems`.
std::vector<std::string> command_names(const std::set<int>& subsystems) {
  std::ifstream in(corvane_testkit::source_path("desktop/commands.txt"));
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string name;
    int subsystem = 0;
    words >> name >> subsystem;
    if (subsystems.empty() || subsystems.count(subsystem)) names.push_back(name);
  }
  return names;
}

// Cancels the native choosers the commands open (Escape on each), until
// stopped.
class ChooserCanceller {
 public:
  explicit ChooserCanceller(std::string display) : display_(std::move(display)), thread_([this] { run(); }) {}
  ~ChooserCanceller() {
    stop_ = true;
    thread_.join();
  }
  int cancelled() const { return cancelled_; }

 private:
  void run() {
    corvane_testkit::ChildOptions options;
    options.env["DISPLAY"] = display_;
    options.timeout = 5s;
    const std::vector<std::string> titles{std::string(corvane_desktop::host_commands::FOLDER_CHOOSER_TITLE),
                                          std::string(corvane_desktop::rdp::import::kChooserTitle)};
    while (!stop_) {
      for (const auto& title : titles) {
        const auto found =
            corvane_testkit::run_child({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}, options);
        std::istringstream ids(found.out);
        for (std::string id; ids >> id;) {
          (void)corvane_testkit::run_child(
              {"/usr/bin/xdotool", "windowactivate", "--sync", id, "key", "--clearmodifiers", "Escape"}, options);
          ++cancelled_;
        }
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  std::string display_;
  std::atomic<bool> stop_{false};
  std::atomic<int> cancelled_{0};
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

  // Drives each command of `subsystems`; every call must be answered and
  // the program must answer get_status after each command.
  void drive(const std::set<int>& subsystems) {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    ASSERT_NE(canceller_, nullptr) << ui_->session_error() << "\n" << ui_->program_stderr();
    ShellUi& ui = *ui_;
    const auto names = command_names(subsystems);
    ASSERT_FALSE(names.empty());
    for (const auto& name : names) {
      Json answer;
      try {
        answer = ui.call({{"cmd", "async_script"}, {"source", kDrive}, {"args", Json::array({name, kCallLimitMs})},
                          {"timeout_s", 100}},
                         110s);
      } catch (const std::exception& e) {
        FAIL() << name << ": the drive ended: " << e.what() << "\n" << ui.program_stderr();
      }
      ASSERT_TRUE(answer.is_object()) << name << ": " << answer.dump();
      EXPECT_EQ(answer["unanswered"], Json::array()) << name << " (arguments " << answer["kinds"].dump() << ")";
      EXPECT_GE(answer["calls"].get<int>(), 20) << name;
      const Json status = ui.invoke("get_status");
      ASSERT_TRUE(status.contains("ok")) << name << ": " << status.dump() << "\n" << ui.program_stderr();
    }
  }

  static constexpr int kCallLimitMs = 30000;
  static inline ShellUi* ui_ = nullptr;
  static inline ChooserCanceller* canceller_ = nullptr;
};

TEST(CommandBridgeHostileList, TheCasesCoverEveryCommand) {
  EXPECT_EQ(command_names({}).size(), 141u);
  EXPECT_EQ(command_names({6, 7, 8, 9, 10, 11, 12, 14, 15}).size(), 141u);
}

TEST_F(CommandBridgeHostile, SharingFilesAndPermissionCommands) { drive({6, 7, 8}); }
TEST_F(CommandBridgeHostile, DiscoveryAndPairingCommands) { drive({9}); }
TEST_F(CommandBridgeHostile, HostCommands) { drive({10}); }
TEST_F(CommandBridgeHostile, ViewerCommands) { drive({11}); }
TEST_F(CommandBridgeHostile, ShellAndSettingsCommands) { drive({12}); }
TEST_F(CommandBridgeHostile, RdpCommands) { drive({14}); }
TEST_F(CommandBridgeHostile, UpdateAndReportCommands) { drive({15}); }

}  // namespace
}  // namespace command_bridge_hostile_xvfb_test
