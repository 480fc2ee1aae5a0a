// The command registry: names, argument readers, the manifest and the
// registry's own bodies, through dispatch with a recording Responder.
#include "corvane_desktop/registry.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <regex>
#include <set>

#include "corvane_desktop/rdp/tunnel.h"
#include "corvane_desktop/service_install_commands.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_desktop/viewer_files.h"
#include "corvane_desktop/vpn_commands.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace registry_test {
namespace {

namespace reg = corvane_desktop::registry;
namespace bridge = corvane_desktop::command_bridge;
using Json = corvane_core::json::Json;

// Records the one answer a Responder gives.
struct Recorder {
  // Guards answer, because the callback may run on another thread than the one that sits in wait.
  std::mutex mu;
  std::condition_variable cv;
  // Stays empty until the callback has run. The wait tests this value and not the notification
  // alone, so an answer given before wait is called is still seen.
  std::optional<reg::Answer> answer;

  bridge::Responder responder() {
    // The callback holds the recorder's address, so a Recorder has to outlive every Responder made
    // from it. Tests therefore declare the recorder before the call that carries its responder.
    return bridge::Responder::for_callback([this](reg::Answer a) {
      std::lock_guard lock(mu);
      answer = std::move(a);
      // Notified with the lock held: the waiter can't return, and its local Recorder can't be
      // destroyed, while notify_all is still using the condition variable.
      cv.notify_all();
    });
  }
  reg::Answer wait() {
    std::unique_lock lock(mu);
    // The limit turns a command that never answers into a text no test expects, instead of a run
    // that hangs. The predicate also covers early answers and spurious wake-ups.
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); })) {
      return std::unexpected(std::string("<no answer>"));
    }
    return *answer;
  }
};

// Calls a command and waits for its answer.
reg::Answer invoke(std::string name, Json args = Json::object()) {
  // Declared outside the block so that it outlives the call. The call is destroyed before the wait
  // starts, so a responder still left in it gives its "ended without an answer" error at once,
  // rather than after the 30 seconds.
  Recorder rec;
  {
    bridge::Call call{std::move(name), std::move(args), rec.responder(), nullptr, "main"};
    // A false result means that no command took the call. The angle brackets keep this text apart
    // from an error that a command gives itself.
    if (!reg::dispatch(call)) return std::unexpected(std::string("<declined>"));
  }
  return rec.wait();
}

std::string text_of(const reg::Answer& a) {
  // Folds both outcomes into one string, so a table row can hold either. A JSON null reads "ok
  // null" and a JSON string keeps its quotes, as in ok "unsupported".
  return a ? "ok " + corvane_core::json::dump_compact(*a).value_or("?") : "error " + a.error();
}

// This and the next two texts are written out here instead of being taken from the program, so a
// change of wording there fails the tests.
constexpr std::string_view kVpnOff = "DRAFT: VPN is not enabled in this build.";
constexpr std::string_view kWindowsOnly = "Remote login at the secure desktop is a Windows-only feature.";
constexpr std::string_view kNotHosting =
    "This machine is not hosting, so there is no host runtime to carry this action. If you just turned off remote "
    "login at the sign-in screen, restart Corvane Desktop to resume hosting.";

TEST(Registry, ArgumentReadersStopAtTheFirstBadKey) {
  struct Case {
    std::string name;
    std::string args;
    std::string answer;  // "error <text>" or "ok <json>"
  };
  // Shared by four rows: one below the range, one above it (4294967296 is 2^32), a fraction, and a
  // number sent as a string. A key that isn't there has a text of its own.
  const std::string slot = "error viewer_remove_virtual_display: argument slot: expected an integer from 0 to 4294967295";
  // Two rows fix the order of reading. With rootId, relPath and kind all bad, only rootId is
  // named; with profileId missing and staticOtp of a wrong type, the missing profileId is named.
  // The readers thus stop at the first failure in the order of the parameters.
  const std::vector<Case> cases = {
      {"viewer_remove_virtual_display", R"({"slot":-1})", slot},
      {"viewer_remove_virtual_display", R"({"slot":4294967296})", slot},
      {"viewer_remove_virtual_display", R"({"slot":1.5})", slot},
      {"viewer_remove_virtual_display", R"({"slot":"3"})", slot},
      {"viewer_remove_virtual_display", R"({})", "error viewer_remove_virtual_display: argument slot: missing"},
      {"fs_create", R"({"rootId":"r","relPath":"p","kind":256})",
       "error fs_create: argument kind: expected an integer from 0 to 255"},
      {"fs_create", R"({"rootId":1,"relPath":2,"kind":256})", "error fs_create: argument rootId: expected a string"},
      {"viewer_select_display", R"({"index":-1})",
       "error viewer_select_display: argument index: expected a non-negative integer"},
      {"set_viewer_clipboard_auto_sync", R"({"enabled":"true"})",
       "error set_viewer_clipboard_auto_sync: argument enabled: expected true or false"},
      // An optional argument: null and a missing key alike; a wrong type is refused.
      {"vpn_begin", R"({"profileId":"p","target":"t","staticOtp":null})", "error " + std::string(kVpnOff)},
      {"vpn_begin", R"({"profileId":"p","target":"t"})", "error " + std::string(kVpnOff)},
      {"vpn_begin", R"({"profileId":"p","target":"t","staticOtp":"yes"})",
       "error vpn_begin: argument staticOtp: expected true, false or null"},
      {"vpn_begin", R"({"target":"t","staticOtp":1})", "error vpn_begin: argument profileId: missing"},
      // Extra keys are never read.
      {"vpn_disconnect", R"({"surplus":[1,2]})", "ok null"},
      {"fs_cancel", R"({"x":1})", "ok null"},
      {"fs_build_plan", R"({"tree":{"name":"a","kind":"x"},"direction":"send","existing":"nothing"})", ""},
  };
  // The largest value each reader allows passes the reader (what the
  // command then says is its own business).
  const std::vector<std::pair<std::string, std::string>> largest = {
      {"viewer_remove_virtual_display", R"({"slot":4294967295})"},
      {"fs_create", R"({"rootId":"r","relPath":"p","kind":255})"},
      {"viewer_select_display", R"({"index":18446744073709551615})"},
  };
  // The values are 2^32-1, 255 and 2^64-1, each the last one its reader accepts. Only the ":
  // argument " part of a refusal is looked for, so the body is free to answer with an error of its
  // own.
  for (const auto& [name, args] : largest) {
    const auto answer = text_of(invoke(name, corvane_core::json::parse(args).value()));
    EXPECT_EQ(answer.find(": argument "), std::string::npos) << name << " " << args << ": " << answer;
  }
  for (const auto& c : cases) {
    auto answer = text_of(invoke(c.name, corvane_core::json::parse(c.args).value()));
    // An empty expected answer marks the fs_build_plan row, whose refusal is checked by its
    // beginning only. The rest of that text is not fixed here, except that it must not contain the
    // bad value.
    if (c.answer.empty()) {
      EXPECT_TRUE(answer.starts_with("error fs_build_plan: argument tree: ")) << answer;
      // The value itself is never quoted back.
      EXPECT_EQ(answer.find("\"x\""), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.name << " " << c.args;
    }
  }
  // A valid argument reaches the body, whose own answer comes back.
  auto body = text_of(invoke("viewer_remove_virtual_display", Json{{"slot", 7}}));
  // Any other answer will do, an error included: the point is that slot 7 got past the reader.
  EXPECT_FALSE(body.starts_with("error viewer_remove_virtual_display: argument")) << body;
}

// The viewer's queued requests: the file queue's entries, the display pick
// and the virtual display to remove.
std::string pending_requests() {
  namespace vc = corvane_desktop::viewer_commands;
  // Built in a fixed order of files, pick, removal, whatever order the commands came in. An empty
  // result means that nothing is queued in these three places. Nothing is taken out, so calling it
  // again shows the same requests.
  std::string out;
  {
    auto& q = corvane_desktop::viewer_files::requests::Q();
    // Held for the inner block only, so the file queue's lock is free again before the lock of the
    // display removal is taken.
    std::lock_guard lock(q.mu);
    for (const auto& r : q.q) {
      if (const auto* create = std::get_if<corvane_desktop::viewer_files::FsRequest::Create>(&r.value)) {
        out += "create " + create->root_id + "/" + create->rel_path + " " + std::to_string(create->kind) + "; ";
      } else if (std::holds_alternative<corvane_desktop::viewer_files::FsRequest::Roots>(r.value)) {
        out += "roots; ";
      } else {
        // Other kinds of request still leave a mark, so a request nobody expected can't pass for
        // an empty queue.
        out += "other; ";
      }
    }
  }
  // NO_DISPLAY_PICK is the value for "nothing picked", so index 0 can still be shown as a real
  // pick.
  if (const auto pick = vc::VIEWER_PENDING_DISPLAY_PICK.load(); pick != vc::NO_DISPLAY_PICK) {
    out += "pick " + std::to_string(pick) + "; ";
  }
  std::lock_guard lock(vc::VIEWER_PENDING_REMOVE_VDISPLAY.mu);
  if (vc::VIEWER_PENDING_REMOVE_VDISPLAY.value) {
    out += "remove " + std::to_string(*vc::VIEWER_PENDING_REMOVE_VDISPLAY.value) + "; ";
  }
  return out;
}

// A viewer streaming from a host that allows everything: every body below
// would queue its request if it ran.
struct StreamingViewer {
  StreamingViewer() {
    namespace vc = corvane_desktop::viewer_commands;
    // Clears what an earlier test left in this process-wide state before the streaming state is
    // set up on top of it.
    corvane_testkit::reset_viewer_files();
    vc::viewer_status()->connection_state = vc::ViewerConnectionState::Streaming;
    vc::apply_viewer_control(true);
    // Two displays make index 1 a valid pick, and slot 3 on the next line is the one that may be
    // removed. The good calls in ArgumentErrorsLeaveTheBodysStateAlone use just these values.
    vc::set_viewer_displays(std::vector<std::string>{"A", "B"}, 0);
    vc::set_virtual_display_removal_state(true, {3});
    // The bits add up to 0x36. Both 0x02 and 0x04 have to be among them for file requests such as
    // fs_roots; OwnBodiesAnswerTheirFixedValues shows that either one alone is refused.
    corvane_desktop::viewer_files::PEER_CAPS.store(0x06 | 0x10 | 0x20);
    corvane_desktop::viewer_files::SESSION_LIVE.store(true);
  }
  // Resetting in the destructor also covers a test that leaves early on a failed ASSERT, so later
  // tests don't start with a streaming viewer.
  ~StreamingViewer() { corvane_testkit::reset_viewer_files(); }
};

// Uses a viewer on which each of these bodies would succeed. An empty queue after a refusal then
// shows that the body did not run, not merely that it had nothing to do.
TEST(Registry, ArgumentErrorsLeaveTheBodysStateAlone) {
  StreamingViewer viewer;
  struct Case {
    std::string name;
    std::string args;
  };
  const std::vector<Case> refused = {
      {"viewer_remove_virtual_display", R"({"slot":-1})"},
      {"viewer_remove_virtual_display", R"({"slot":"3"})"},
      {"viewer_remove_virtual_display", R"({})"},
      {"fs_create", R"({"rootId":"r","relPath":"p","kind":256})"},
      {"fs_create", R"({"rootId":"r","kind":1})"},
      {"fs_create", R"({"rootId":1,"relPath":"p","kind":1})"},
      {"viewer_select_display", R"({"index":-1})"},
      {"viewer_select_display", R"({"index":1.5})"},
  };
  for (const auto& c : refused) {
    const auto answer = text_of(invoke(c.name, corvane_core::json::parse(c.args).value()));
    EXPECT_TRUE(answer.starts_with("error " + c.name + ": argument ")) << answer;
    // Checked after each row, so a request that slips through is reported with the arguments that
    // caused it. Nothing clears the queue between rows.
    EXPECT_EQ(pending_requests(), "") << c.name << " " << c.args;
  }
  // The same rows with good arguments reach the bodies, which queue.
  EXPECT_EQ(text_of(invoke("viewer_remove_virtual_display", Json{{"slot", 3}})), "ok null");
  EXPECT_EQ(text_of(invoke("fs_create", Json{{"rootId", "r"}, {"relPath", "p"}, {"kind", 1}})), "ok null");
  EXPECT_EQ(text_of(invoke("viewer_select_display", Json{{"index", 1}})), "ok null");
  // The removal was asked for first but stands last, since pending_requests lists by place and not
  // by time. Each request appears once, with nothing left over from the refused rows.
  EXPECT_EQ(pending_requests(), "create r/p 1; pick 1; remove 3; ");
}

TEST(Registry, NamesMatchExactly) {
  EXPECT_TRUE(invoke("get_status").has_value());
  // One change each from a name that was just accepted: a capital, a trailing space, nothing at
  // all, a letter short, a trailing newline. Dispatch must neither trim nor fold case nor match a
  // prefix.
  for (std::string name : {"Get_status", "get_status ", "", "get_statu", "get_status\n"}) {
    Recorder rec;
    // Built by hand instead of through invoke, because the call itself is looked at after dispatch
    // has declined it.
    bridge::Call call{name, Json::object(), rec.responder(), nullptr, "main"};
    EXPECT_FALSE(reg::dispatch(call)) << "[" << name << "]";
    // Declined calls are left as they came: unanswered.
    EXPECT_TRUE(call.responder.pending());
    // Read while the call is still alive: its responder would give an answer of its own when
    // destroyed.
    EXPECT_FALSE(rec.answer.has_value());
    EXPECT_EQ(call.name, name);
  }
}

// desktop/commands.txt as the table holds it: the 141 names of the page,
// 36 of them run as tasks and 3 more that wait run as tasks too; the rows
// follow the table (the build checks that), each with the adapter its mode
// calls.
TEST(Registry, TheTableHoldsEveryCommandOnce) {
  // Lower-case words joined by single underscores, starting with a letter. "fs_create" passes;
  // "fs__create", "_fs" and "fs_" do not.
  const std::regex snake("^[a-z][a-z0-9]*(_[a-z0-9]+)*$");
  std::size_t async = 0, waits = 0;
  for (const auto& c : corvane_desktop::commands::ALL) {
    const std::string name(c.name);
    EXPECT_TRUE(std::regex_match(name, snake)) << name;
    EXPECT_GE(name.size(), 7u) << name;
    EXPECT_LE(name.size(), 36u) << name;
    // Compares addresses, not names. If two entries shared a name, find could return only one of
    // them and the other would fail here, so this also proves the names unique.
    EXPECT_EQ(corvane_desktop::commands::find(c.name), &c) << name;
    // Each condition adds 0 or 1. A row that waits is left out of the first counter and counted in
    // the second, so the two never overlap: 36 and 3 make 39 rows.
    async += c.mode == reg::Mode::Async && !c.waits;
    waits += c.waits;
    std::set<std::string_view> keys;
    for (const auto& p : c.params) EXPECT_TRUE(keys.insert(p.key).second) << name << " reads " << p.key << " twice";
  }
  EXPECT_EQ(corvane_desktop::commands::ALL.size(), 141u);
  EXPECT_EQ(async, 36u);
  EXPECT_EQ(waits, 3u);
  // Has to be an ASSERT: the loop below uses one index for both tables and would read past the end
  // of the shorter one.
  ASSERT_EQ(reg::rows().size(), corvane_desktop::commands::ALL.size());
  for (std::size_t i = 0; i < reg::rows().size(); ++i) {
    const auto& row = reg::rows()[i];
    EXPECT_EQ(row.mode, corvane_desktop::commands::ALL[i].mode) << row.name;
    // Only the adapter that fits the row's mode must be set; the other one is not looked at.
    EXPECT_TRUE(row.mode == reg::Mode::Async ? row.async != nullptr : row.sync != nullptr) << row.name;
  }
}

// Every command reads its arguments by the keys of its line: an argument
// object without them is refused naming the first required key, one whose
// first argument has a wrong type naming that key, before any body runs.
TEST(Registry, EveryCommandReadsTheKeysOfItsLine) {
  // Lets a body that runs by mistake leave a trace in pending_requests.
  StreamingViewer viewer;
  for (const auto& c : corvane_desktop::commands::ALL) {
    // A command without parameters has no argument to refuse, so calling it here would run its
    // body.
    if (c.params.empty()) continue;
    const std::string name(c.name);
    // The first required key need not be the first key. Optional ones before it accept being
    // absent, so with an empty object the first complaint is about this one.
    const auto required = std::find_if(c.params.begin(), c.params.end(),
                                       [](const auto& p) { return !corvane_desktop::commands::optional(p); });
    if (required != c.params.end()) {
      EXPECT_EQ(text_of(invoke(name)), "error " + name + ": argument " + std::string(required->key) + ": missing");
    }
    const std::string first(c.params.front().key);
    // An array holding 1 stands in for a wrong type. The other keys are absent, yet the first key
    // must be the one named: fs_create with only a bad rootId complains of rootId, not of the
    // missing relPath.
    const auto wrong = text_of(invoke(name, Json{{first, Json::array({1})}}));
    EXPECT_TRUE(wrong.starts_with("error " + name + ": argument " + first + ": ")) << wrong;
    EXPECT_EQ(pending_requests(), "") << name;
  }
}

// Restores the viewer's file flags.
struct FileFlags {
  // Puts back the two flags on every way out of the test. It does not touch the request queue,
  // which the test empties through session_ended.
  ~FileFlags() {
    corvane_desktop::viewer_files::SESSION_LIVE.store(false);
    corvane_desktop::viewer_files::PEER_CAPS.store(0);
  }
};

// The RDP rows of a build without a live session, and their argument errors.
TEST(Registry, RdpRowsWithoutASession) {
  // Taken before the call, since the counter is process-wide and may have moved already. The check
  // asks only that it grows, even though there is no session to end.
  const std::uint64_t before = corvane_desktop::rdp::tunnel::generation();
  EXPECT_EQ(text_of(invoke("rdp_end_session")), "ok null");
  EXPECT_GT(corvane_desktop::rdp::tunnel::generation(), before);  // every probe so far is void
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"rdp_available", "ok true"},
      {"rdp_certificate_decision", "error That connection has already ended."},
      {"rdp_supply_password", "error That connection has already ended."},
  };
  // One object serves all three rows: a command reads its own keys and ignores the rest, so accept
  // and password can travel together.
  const Json args = Json{{"accept", true}, {"password", "pw"}};
  for (const auto& [name, answer] : rows) EXPECT_EQ(text_of(invoke(name, args)), answer) << name;
  EXPECT_EQ(text_of(invoke("rdp_connect", Json{{"req", Json{{"username", "u"}}}})),
            "error rdp_connect: argument req: connect request: missing field `address`");
  EXPECT_EQ(text_of(invoke("rdp_start_session", Json{{"req", "pc"}})),
            "error rdp_start_session: argument req: connect request: invalid type: a string, expected struct "
            "RdpConnectRequest");
  // Compares the position with 0, which checks the beginning of the text only. A null profileId
  // passes, so the complaint is about jump, the next key.
  EXPECT_EQ(text_of(invoke("rdp_ssh_host_key", Json{{"profileId", nullptr}, {"jump", Json{{"host", "jump"}}}})).find(
                "error rdp_ssh_host_key: argument jump: "),
            0u);
  EXPECT_EQ(text_of(invoke("rdp_pin_certificate", Json{{"profileId", "p"}})),
            "error rdp_pin_certificate: argument fingerprintHex: missing");
  EXPECT_EQ(text_of(invoke("rdp_import_file", Json{{"path", 7}})),
            "error rdp_import_file: argument path: expected a string or null");
  // Neither file exists. The .txt path gets the text about the kind of file and the .rdp path
  // below gets the read error, so the extension is judged before the file is opened.
  EXPECT_EQ(text_of(invoke("rdp_import_file", Json{{"path", "/nowhere/office.txt"}})), "error Choose a .rdp file.");
  EXPECT_EQ(text_of(invoke("rdp_import_file", Json{{"path", "/nowhere/office.rdp"}})),
            "error Could not read the .rdp file.");
}

TEST(Registry, OwnBodiesAnswerTheirFixedValues) {
  FileFlags restore;
  namespace vf = corvane_desktop::viewer_files;
  struct Roots {
    bool live;
    std::uint8_t caps;
    std::string answer;
  };
  // The caps value 0x06 is 0x02 and 0x04 together. Rows two and three lack one bit each, and the
  // first has both but no live session, so the last row alone meets all three conditions.
  for (const auto& r : std::vector<Roots>{{false, 0x06, "error unsupported"},
                                          {true, 0x02, "error unsupported"},
                                          {true, 0x04, "error unsupported"},
                                          {true, 0x06, "ok null"}}) {
    vf::session_ended();
    // The flags are set after session_ended, so the row's own values hold whatever that call does
    // to them.
    vf::SESSION_LIVE.store(r.live);
    vf::PEER_CAPS.store(r.caps);
    EXPECT_EQ(text_of(invoke("fs_roots")), r.answer) << r.live << " " << int(r.caps);
    // Only the allowed call queues its request, once.
    EXPECT_EQ(pending_requests(), r.answer == "ok null" ? "roots; " : "") << r.live << " " << int(r.caps);
  }
  vf::session_ended();

  // The pieces join into one line of compact JSON. It is compared as text in the table below, so
  // the order of the keys and the lack of spaces count.
  const std::string report =
      R"({"verdict":"Unknown","freshness":"unknown","needs_attention":false,"registered_path":null,)"
      R"("expected_path":null,"sidecar_digest":null,"registered_digest":null,"sidecar_sig":"not-checked",)"
      R"("running_build":null,"running_confirmed":false,"detail":"Remote login at the secure desktop is a Windows-only feature."})";
  // No helper installation where the test points the commands.
  corvane_testkit::TempDir nowhere;
  // Both paths lie in a new, empty folder, so the VPN answers below do not depend on whether this
  // machine has a helper installed.
  corvane_vpn_broker::HelperLocation location;
  location.socket_path = (nowhere.path() / "helper.sock").string();
  location.unit_path = (nowhere.path() / "unit.service").string();
  corvane_desktop::vpn_commands::set_helper_location(location);

  const std::vector<std::pair<std::string, std::string>> fixed = {
      {"fs_cancel", "ok null"},
      {"stop_host", "error " + std::string(kNotHosting)},
      {"send_clipboard", "error " + std::string(kNotHosting)},
      {"request_desktop_takeover", "error " + std::string(kNotHosting)},
      {"remote_login_supported", "ok false"},
      {"remote_login_service_state", R"(ok "unsupported")"},
      {"vpn_available", "ok false"},
      {"vpn_admin_access_state", R"(ok "unsupported")"},
      {"vpn_poll", "error " + std::string(kVpnOff)},
      {"vpn_list_profiles", "error " + std::string(kVpnOff)},
      {"vpn_disconnect", "ok null"},
      {"start_remote_login_service", "error " + std::string(kWindowsOnly)},
      {"install_remote_login_service", "error " + std::string(kWindowsOnly)},
      {"uninstall_remote_login_service", "error " + std::string(kWindowsOnly)},
      {"get_service_binary_report", "ok " + report},
      {"toggle_virtual_display",
       "error The virtual display is available only while Remote login is on: the Corvane service is the one part "
       "of Corvane allowed to add a monitor."},
  };
  for (const auto& [name, answer] : fixed) EXPECT_EQ(text_of(invoke(name)), answer) << name;
  EXPECT_EQ(text_of(invoke("unpair_client", Json{{"deviceId", "d"}})), "error " + std::string(kNotHosting));
  EXPECT_EQ(text_of(invoke("vpn_set_admin_access", Json{{"enabled", true}})), R"(ok "unsupported")");
  EXPECT_EQ(text_of(invoke("vpn_set_admin_access", Json{{"enabled", false}})), R"(ok "unsupported")");
  EXPECT_EQ(text_of(invoke("vpn_import_profile", Json{{"id", "i"}, {"name", "n"}, {"ovpn", "client\nremote x"}})),
            "error " + std::string(kVpnOff));
  // Undone before the temporary folder goes, so no later test is left with paths into it.
  corvane_desktop::vpn_commands::set_helper_location(std::nullopt);

  namespace sic = corvane_desktop::service_install_commands;
  // Asking twice must give equal reports, and dropping the stored one must lead to the same
  // content again.
  EXPECT_EQ(sic::get_service_binary_report(), sic::get_service_binary_report());
  sic::invalidate_service_binary_report();
  EXPECT_EQ(sic::get_service_binary_report().to_json().dump(), Json::parse(report).dump());
  // The counts cover the whole process, so zeros show that none of the install, uninstall or
  // admin-access calls above raised an elevation. A test in this process that did raise one would
  // change this text.
  EXPECT_EQ(corvane_desktop::elevation::evidence_text(),
            "[CV-ELEVATE] since process start: total=0\n"
            "[CV-ELEVATE] reason=enable_remote_login count=0\n"
            "[CV-ELEVATE] reason=disable_remote_login count=0\n"
            "[CV-ELEVATE] reason=uninstall count=0\n");
}

TEST(Registry, ClipboardAutoSyncNeedsBothKeys) {
  struct Case {
    std::optional<std::string> host, viewer;
    bool answer;
  };
  // A missing key counts as true, so the first row, with neither stored, is on. A "false" on
  // either side is enough to turn the answer off.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, true},
                                         {"true", "true", true},
                                         {"false", std::nullopt, false},
                                         {"true", "false", false},
                                         {std::nullopt, "false", false}}) {
    // A new state folder for each row, since a key written for one row would otherwise still be
    // there for a row that wants it missing.
    corvane_testkit::TempStateDir state;
    if (c.host) state.write_raw("clipboard-auto-sync", *c.host);
    if (c.viewer) state.write_raw("viewer-clipboard-auto-sync", *c.viewer);
    EXPECT_EQ(text_of(invoke("get_clipboard_auto_sync")), c.answer ? "ok true" : "ok false")
        << c.host.value_or("-") << " " << c.viewer.value_or("-");
  }
}

TEST(Registry, VpnSecretsAreWipedFromTheCall) {
  Recorder rec;
  // Kept in the test rather than sent through invoke, whose call is gone by the time it returns:
  // the arguments have to be examined afterwards.
  bridge::Call call{"vpn_credentials", Json{{"username", "alice"}, {"password", "hunter22"}, {"otp", "123456"}},
                    rec.responder(), nullptr, "main"};
  ASSERT_TRUE(reg::dispatch(call));
  EXPECT_EQ(text_of(rec.wait()), "error " + std::string(kVpnOff));
  for (const char* key : {"username", "password", "otp"}) {
    // Refers to the string inside the call, not to a copy. Its characters must have been
    // overwritten with zero bytes, so that "hunter22" becomes eight of them.
    const auto& text = call.args[key].get_ref<const std::string&>();
    EXPECT_EQ(text, std::string(text.size(), '\0')) << key;
  }
  // The page's message text, as the web view hands it over, is wiped once
  // the call ends: every secret-bearing row, a malformed message, and the
  // plugin road alike.
  bridge::set_command_handler(reg::dispatch);
  const std::vector<std::string> messages = {
      R"({"cmd":"vpn_credentials","args":{"username":"alice","password":"hunter22","otp":"123456"}})",
      R"({"cmd":"vpn_import_profile","args":{"id":"i","name":"n","ovpn":"client\n<key>secret</key>"}})",
      R"({"cmd":"vpn_credentials","args":{"password":"hunter22","password":"again"}})",
      R"({"cmd":"plugin:window|inner_size","args":{"password":"hunter22"}})",
  };
  // Matched to the messages by index. The repeated password key makes the third message malformed
  // instead of letting one value win, and the "plugin:" name of the fourth goes to the callback
  // given to route, not to dispatch.
  const std::vector<std::string> answers = {"error " + std::string(kVpnOff), "error " + std::string(kVpnOff),
                                            "error malformed command message", "error plugin refused"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    Recorder sent;
    // A copy, because route overwrites the text it is given; the original is still needed for its
    // length and for the failure message.
    std::string text = messages[i];
    bridge::route(text, "main", nullptr, sent.responder(),
                  [](std::string_view, std::string_view, const Json&) -> reg::Answer {
                    return std::unexpected(std::string("plugin refused"));
                  });
    // The answer is awaited before the text is looked at, since the wipe belongs to the end of the
    // call.
    EXPECT_EQ(text_of(sent.wait()), answers[i]) << messages[i];
    EXPECT_EQ(text, std::string(messages[i].size(), '\0')) << messages[i];
  }
  // The handler is process-wide, so it is taken out again for the tests that follow.
  bridge::set_command_handler({});
}

TEST(Registry, ResponderAnswersOnceAndWhenDropped) {
  Recorder dropped;
  { auto r = dropped.responder(); }
  EXPECT_EQ(text_of(dropped.wait()), "error the command ended without an answer");
  int calls = 0;
  // The callback refers to calls, which is declared first and so outlives the responder.
  auto r = bridge::Responder::for_callback([&](reg::Answer) { ++calls; });
  r.ok(Json(1));
  r.fail("again");
  // The later fail is dropped without an error: the first answer stands and the callback does not
  // run again.
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(r.pending());
}

}  // namespace
}  // namespace registry_test
