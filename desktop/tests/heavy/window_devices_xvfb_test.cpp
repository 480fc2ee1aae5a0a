// The Devices section in the program's real window. Two fresh windows, each
// on an X server of its own with its own folders and session bus, pair by
// code through the test relay as two new users would: A turns hosting on
// from the first-run column and shows a code and a QR that decodes to what
// its backend gave; B refuses five digits without asking the relay, takes
// A's code pasted with blanks around it and shows the digits to compare; A's
// approval card shows the same digits; both approve and both list each other.
// Then the page's own tables with polling stopped: the list's signature, the
// approval card per scope, the sheet's states, this machine's panel kept
// across passes, and a hostile device name shown as text.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_relay.h"
#include "page_steps.h"

namespace window_devices_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

// A fresh window whose only state is the relay's URL.
corvane_testkit::ShellUiOptions fresh(const std::string& relay_url, bool dark = false) {
  corvane_testkit::ShellUiOptions options;
  options.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";
  if (dark) options.env["GTK_THEME"] = "Adwaita:dark";
  options.prepare = [relay_url](const ShellUi& ui) {
    fs::create_directories(ui.app_dir());
    corvane_testkit::write_file(ui.app_dir() / "relay-url", relay_url);
  };
  return options;
}

bool sheet_open(ShellUi& ui) {
  return ui.script("const b = document.getElementById('sheet-backdrop'); return !!b && !b.hidden;") == true;
}

// The sheet's code field emptied.
void clear_code(ShellUi& ui) {
  ui.script("const i = document.querySelector('#sheet-body input'); i.value = ''; i.focus();");
}

// Lines of the UI trace that hold `secret` as a run of digits of its own.
std::string traced_with(const std::string& log, const std::string& secret) {
  std::string out;
  const std::regex alone("(^|[^0-9])" + secret + "([^0-9]|$)");
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find("[CV-UI]");
    if (at != std::string::npos && std::regex_search(line.substr(at), alone)) out += line + "\n";
  }
  return out;
}

TEST(WindowDevices, TwoFreshWindowsPairByCodeThroughTheRelay) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::TestRelay relay;
  ShellUi a(fresh(relay.ws_url()));
  ASSERT_TRUE(a.ready()) << a.session_error() << "\n" << a.program_stderr();
  ShellUi b(fresh(relay.ws_url(), true));
  ASSERT_TRUE(b.ready()) << b.session_error() << "\n" << b.program_stderr();
  ASSERT_EQ(a.find("#rail", 20s), 1);
  ASSERT_EQ(b.find("#rail", 20s), 1);

  // 1. A, fresh: the hosting switch above the first-run hero; a press
  // registers with the relay and the switch says so.
  go(a, "devices");
  ASSERT_TRUE(eventually([&] {
    return a.script("const c = document.getElementById('inspector').children;"
                    "return c.length >= 2 && !!c[0].querySelector('.switch[data-hosting-switch]') &&"
                    " c[1].classList.contains('empty-state');") == true;
  }, 15s)) << text_of(a, "#inspector");
  EXPECT_EQ(text_of(a, "#inspector .box-title"), "Not accepting connections");
  shot(a, "devices", "first-run");
  a.click("#inspector .switch[data-hosting-switch]");
  const auto registered = relay.wait_event("register", {{"accepted", true}}, 30s);
  ASSERT_TRUE(registered) << a.log();
  const std::string a_id = (*registered).value("device", "");
  const std::string a_name = (*registered).value("name", "").empty() ? a_id : (*registered).value("name", "");
  EXPECT_TRUE(eventually([&] { return text_of(a, "#inspector .box-title") == "Accepting connections"; }, 15s))
      << text_of(a, "#inspector");
  EXPECT_EQ(a.invoke("get_status")["ok"].value("device_id", ""), a_id);

  // 2. A "+ Pair": the code, its countdown and the QR, which decodes from a
  // capture of A's screen to exactly the backend's payload.
  a.click("#btn-pair");
  std::string code;
  Json pairing;
  ASSERT_TRUE(eventually([&] {
    pairing = a.invoke("get_status")["ok"]["pairing"];
    code = pairing.is_object() ? pairing.value("code", "") : "";
    return !code.empty() && text_of(a, "#sheet-body .pair-code") == code;
  }, 15s)) << text_of(a, "#sheet-body") << pairing.dump();
  ASSERT_TRUE(relay.wait_event("pairing_init", {{"device", a_id}, {"code", code}}, 15s));
  EXPECT_NE(text_of(a, "#sheet-body .pair-countdown"), "");
  ASSERT_EQ(a.find("#sheet-body img.pair-qr"), 1);
  EXPECT_EQ(a.script("return document.querySelector('#sheet-body img.pair-qr').src.startsWith('data:image/svg+xml');"), true);
  EXPECT_EQ(a.script("return document.querySelectorAll('#sheet-body svg').length;"), 0);
  shot(a, "devices", "pairing-sheet");
  corvane_testkit::TempDir capture_dir;
  const fs::path capture = capture_dir.path() / "a.png";
  corvane_testkit::ChildOptions on_a;
  on_a.env["DISPLAY"] = a.display();
  on_a.timeout = 30s;
  ASSERT_EQ(corvane_testkit::run_child({"/usr/bin/import", "-window", "root", capture.string()}, on_a).exit_code, 0);
  const auto decoded = corvane_testkit::run_child({"/usr/bin/zbarimg", "-q", "--raw", capture.string()}, on_a);
  ASSERT_EQ(decoded.exit_code, 0) << decoded.err;
  ASSERT_TRUE(pairing["payload_json"].is_string()) << pairing.dump();
  std::string payload = decoded.out;
  while (!payload.empty() && payload.back() == '\n') payload.pop_back();
  EXPECT_EQ(payload, pairing["payload_json"].get<std::string>());

  // A machine never pairs with itself: A's own code typed in A's sheet is
  // refused there, and the backend refuses it too, before the relay hears.
  a.keys({code, "Enter"}, "#sheet-body input");
  EXPECT_EQ(dialog_text(a), "That code is this machine's own. Enter the code shown on the other device.");
  answer_dialog(a, true);
  EXPECT_EQ(a.invoke("pair_with_host_by_code", {{"code", code}}),
            Json({{"error", "that code belongs to THIS device \u2014 enter the code from a different device"}}));
  relay.command("sync");
  EXPECT_TRUE(relay.events("pairing_confirm").empty());
  EXPECT_EQ(a.find("#sheet-body .sas-card"), 0);
  EXPECT_EQ(text_of(a, "#sheet-body .pair-self"), "A device pairing here sees this machine as " + a_id.substr(0, 8) + ".");

  // The sheet fits the window's smallest size: its Close stays in view and
  // the body scrolls between the title and it.
  const Json full_size = a.rect();
  a.set_window_size(656, 620);
  EXPECT_TRUE(eventually([&] {
    return a.script("const c = document.getElementById('sheet-close').getBoundingClientRect();"
                    "const card = document.querySelector('.sheet-card').getBoundingClientRect();"
                    "return innerHeight <= 640 && c.bottom <= innerHeight && card.top >= 0 && card.bottom <= innerHeight;") == true;
  }, 10s)) << a.script("return [innerWidth, innerHeight, document.getElementById('sheet-close').getBoundingClientRect().bottom];").dump();
  shot(a, "devices", "pairing-sheet-smallest");
  a.set_window_size(full_size["width"].get<int>(), full_size["height"].get<int>());

  // 3. B "+ Pair": five digits, bare or with blanks around them, get the
  // length message and never reach the relay.
  b.click("#btn-pair");
  ASSERT_EQ(b.find("#sheet-body input", 10s), 1);
  {
    const Json b_size = b.rect();
    b.set_window_size(656, 620);
    EXPECT_TRUE(eventually([&] {
      return b.script("const c = document.getElementById('sheet-close').getBoundingClientRect();"
                      "return innerHeight <= 640 && c.bottom <= innerHeight;") == true;
    }, 10s));
    shot(b, "devices", "pairing-sheet-smallest-dark");
    b.set_window_size(b_size["width"].get<int>(), b_size["height"].get<int>());
  }
  for (const std::string five : {"12345", " 12345 "}) {
    clear_code(b);
    b.keys({five, "Enter"}, "#sheet-body input");
    EXPECT_EQ(dialog_text(b), "Enter the 6-digit code shown on the host.") << "'" << five << "'";
    answer_dialog(b, true);
  }
  relay.command("sync");
  EXPECT_TRUE(relay.events("pairing_confirm").empty());

  // A's code pasted with blanks around it: B shows the digits to compare.
  corvane_testkit::write_file(capture_dir.path() / "paste.txt", " " + code + " ");
  corvane_testkit::ChildOptions on_b;
  on_b.env["DISPLAY"] = b.display();
  on_b.timeout = 30s;
  {
    corvane_testkit::BackgroundChild clipboard(
        {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i", (capture_dir.path() / "paste.txt").string()}, on_b);
    ASSERT_TRUE(eventually([&] {
      return corvane_testkit::run_child({"/usr/bin/xclip", "-o", "-selection", "clipboard"}, on_b).out == " " + code + " ";
    }, 10s));
    clear_code(b);
    b.keys({"Ctrl+v"});
    EXPECT_TRUE(eventually([&] { return b.script("return document.querySelector('#sheet-body input').value;") == " " + code + " "; }, 5s))
        << b.script("return document.querySelector('#sheet-body input').value;").dump();
  }
  b.keys({"Enter"}, "#sheet-body input");
  std::string sas;
  ASSERT_TRUE(eventually([&] {
    sas = text_of(b, "#sheet-body .sas");
    return !sas.empty();
  }, 30s)) << text_of(b, "#sheet-body") << b.log();
  const auto confirm = relay.wait_event("pairing_confirm", {{"code", code}}, 10s);
  ASSERT_TRUE(confirm);
  const std::string b_id = (*confirm).value("viewer", "");
  // Both machines may have one name: each prompt names the other by its
  // name and short id, and says how this machine appears there.
  EXPECT_NE(text_of(b, "#sheet-body").find("Confirm this matches the code shown on " + a_name + " (" + a_id.substr(0, 8) +
                                           ") before continuing."),
            std::string::npos)
      << text_of(b, "#sheet-body");
  EXPECT_NE(text_of(b, "#sheet-body .pair-self").find("(" + b_id.substr(0, 8) + ")."), std::string::npos)
      << text_of(b, "#sheet-body");
  shot(b, "devices", "compare-viewer");

  // 4. A's approval card shows the same digits and B's short id. A first
  // refuses: the code is spent, so A's round shows as ended (no code, no
  // countdown) and B's next try needs a new code.
  ASSERT_TRUE(eventually([&] { return text_of(a, "#sheet-body .sas-card .sas") == sas; }, 15s))
      << text_of(a, "#sheet-body") << " vs " << sas;
  EXPECT_NE(text_of(a, "#sheet-body .sas-card").find("(" + b_id.substr(0, 8) + ") is asking to pair"), std::string::npos)
      << text_of(a, "#sheet-body .sas-card");
  EXPECT_EQ(a.find("#sheet-body .pair-countdown"), 0) << "the code was spent by the request";
  shot(a, "devices", "approve-card-host");
  ASSERT_TRUE(press(a, "#sheet-body", "Don't allow"));
  EXPECT_TRUE(eventually([&] {
    return a.find("#sheet-body .sas-card") == 0 && a.find("#sheet-body .pair-countdown") == 0 &&
           text_of(a, "#sheet-body").find("No pairing code is active.") != std::string::npos;
  }, 10s)) << text_of(a, "#sheet-body");
  EXPECT_FALSE(a.invoke("get_status")["ok"]["pairing"].is_object());
  shot(a, "devices", "pairing-refused");
  ASSERT_TRUE(press(b, "#sheet-body", "Cancel"));
  const std::string refused_code = code;
  const std::string refused_sas = sas;
  ASSERT_TRUE(press(a, "#sheet-body", "New code"));
  ASSERT_TRUE(eventually([&] {
    code = text_of(a, "#sheet-body .pair-code");
    return !code.empty() && code != refused_code;
  }, 15s)) << text_of(a, "#sheet-body");
  ASSERT_EQ(b.find("#sheet-body input", 10s), 1) << text_of(b, "#sheet-body");
  b.keys({code, "Enter"}, "#sheet-body input");
  ASSERT_TRUE(eventually([&] {
    sas = text_of(b, "#sheet-body .sas");
    return !sas.empty();
  }, 30s)) << text_of(b, "#sheet-body") << b.log();
  ASSERT_TRUE(eventually([&] { return text_of(a, "#sheet-body .sas-card .sas") == sas; }, 15s))
      << text_of(a, "#sheet-body") << " vs " << sas;
  ASSERT_TRUE(press(a, "#sheet-body", "It matches — allow"));
  ASSERT_TRUE(eventually([&] { return press(b, "#sheet-body", "It matches — pair"); }, 5s));
  EXPECT_TRUE(eventually([&] { return !sheet_open(b); }, 15s)) << text_of(b, "#sheet-body");
  a.keys({"Escape"});
  EXPECT_TRUE(eventually([&] { return !sheet_open(a); }, 5s));
  const std::string b_row = "#list [data-key='controller:" + b_id + "']";
  const std::string a_row = "#list [data-key='host:" + a_id + "']";
  EXPECT_TRUE(eventually([&] { return text_of(a, b_row).find("Paired") != std::string::npos; }, 15s)) << text_of(a, "#list");
  EXPECT_TRUE(eventually([&] { return b.find(a_row) == 1; }, 15s)) << text_of(b, "#list");
  EXPECT_EQ(a.script("return [...document.querySelectorAll('#list > .section-label')].map(n => n.textContent);"),
            Json::parse(R"(["This machine", "Controllers"])"));
  EXPECT_EQ(b.script("return [...document.querySelectorAll('#list > .section-label')].map(n => n.textContent);"),
            Json::parse(R"(["This machine", "Hosts"])"));
  a.click(b_row);
  b.click(a_row);
  shot(a, "devices", "lists-light");
  shot(b, "devices", "lists-dark");

  // Escape during a second offer: B's next open asks for a code again.
  a.click("#btn-pair");
  std::string second;
  ASSERT_TRUE(eventually([&] {
    second = text_of(a, "#sheet-body .pair-code");
    return !second.empty() && second != code;
  }, 15s)) << text_of(a, "#sheet-body");
  b.click("#btn-pair");
  ASSERT_EQ(b.find("#sheet-body input", 10s), 1);
  b.keys({second, "Enter"}, "#sheet-body input");
  ASSERT_TRUE(eventually([&] { return !text_of(b, "#sheet-body .sas").empty(); }, 30s)) << text_of(b, "#sheet-body");
  b.keys({"Escape"});
  EXPECT_TRUE(eventually([&] { return !sheet_open(b); }, 5s));
  b.click("#btn-pair");
  EXPECT_EQ(b.find("#sheet-body input", 10s), 1) << text_of(b, "#sheet-body");
  EXPECT_EQ(b.find("#sheet-body .sas"), 0) << text_of(b, "#sheet-body");

  // 5. A wrong code: the backend's sentence after the sheet's own words.
  const std::string wrong = std::to_string((std::stoi(second) % 899'999) + 100'001);
  b.keys({wrong, "Enter"}, "#sheet-body input");
  const std::string refused = dialog_text(b);
  EXPECT_EQ(refused.rfind("Could not reach that host: ", 0), 0u) << refused;
  EXPECT_GT(refused.size(), std::string("Could not reach that host: ").size()) << refused;
  answer_dialog(b, true);

  // The UI trace of either window never holds a typed code or the digits.
  for (const std::string& secret : {refused_code, refused_sas, code, second, wrong, sas}) {
    EXPECT_EQ(traced_with(a.log(), secret), "") << secret;
    EXPECT_EQ(traced_with(b.log(), secret), "") << secret;
  }
  EXPECT_NE(b.log().find("[CV-UI]"), std::string::npos);
}

// A page answer as unordered JSON, to compare with an expected object.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// Runs `body` (an async function's body) in the page with polling stopped
// and the page's modules bound as S (state), P (pairing), I (identity);
// its value, or {"error": ...}.
Json in_page(ShellUi& ui, const std::string& body) {
  return ui.async_script(
      "const done = arguments[arguments.length - 1];"
      "(async () => {"
      "  const S = await import('/src/state.js');"
      "  const P = await import('/src/ui/pairing.js');"
      "  const I = await import('/src/model/identity.js');"
      "  (await import('/src/main.js')).stopPolling();"
      "  const frame = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
      "  const now = Math.floor(Date.now() / 1000);"
      "  const SVG = '<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"21\" height=\"21\"><rect width=\"7\" height=\"7\"/></svg>';" +
          body + "})().then(done, e => done({error: String(e && e.stack || e)}));");
}

// The seeded state every table starts from: this machine accepting, one
// controller, one host.
const char* const SEED =
    "const HS = () => ({device_id: 'self-1', accepting: true, relay: 'connected', session: {state: 'idle'},"
    "  paired_clients: [{device_id: 'c1', name: 'Laptop', status: 'paired'}],"
    "  pairing: null, pending_pairing: null, last_pairing: null, last_error: null});"
    "const VS = () => ({paired_hosts: [{device_id: 'h1', name: 'Desk', online: true}], last_error: null});";

TEST(WindowDevices, PageTablesWithPollingStopped) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ShellUi ui(fresh("ws://127.0.0.1:1/ws"));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  go(ui, "devices");
  ASSERT_EQ(ui.find("#list [data-key]", 15s) >= 1, true);

  // The list: an unchanged pass keeps every node, three times over; a
  // section away and back rebuilds once, and the next pass keeps that.
  const Json list = in_page(ui, std::string(SEED) + R"(
    S.setState({section: 'devices', selectedKey: 'c', hostStatus: HS(), viewerStatus: VS(), tailnetPeers: null});
    const nodes = () => [...document.getElementById('list').children].filter(n => n.id !== 'rdp-import-list');
    const first = nodes();
    const kept = [];
    for (let i = 0; i < 3; i += 1) {
      await frame();
      S.setState({hostStatus: HS(), viewerStatus: VS()});
      kept.push(nodes().length === first.length && nodes().every((n, k) => n === first[k]));
    }
    S.setState({section: 'history'});
    S.setState({section: 'devices'});
    const rebuilt = nodes();
    S.setState({hostStatus: HS()});
    return {rows: first.filter(n => n.dataset.key).map(n => n.dataset.key), kept,
            rebuilt: rebuilt.every(n => !first.includes(n)),
            keptAfter: nodes().every((n, k) => n === rebuilt[k])};
  )");
  EXPECT_EQ(plain(list), nlohmann::json::parse(R"({"rows": ["this-machine", "controller:c1", "host:h1"], "kept": [true, true, true],
                                  "rebuilt": true, "keptAfter": true})")) << list.dump();

  // The approval card: one node per scope while its request is the same,
  // its countdown moving in place; another origin or scope builds anew; an
  // expired request shows none.
  const Json card = in_page(ui, R"(
    const pp = (id) => ({pending_pairing: {sas: '123456', expires_at_unix: now + 120, client_device_id: id,
                                           client_name: 'Phone', shows_sas: true}});
    const a = P.pendingPairingCard(pp('c9'), now, 'table-a');
    const before = a.textContent;
    const again = P.pendingPairingCard(pp('c9'), now + 61, 'table-a');
    const other = P.pendingPairingCard(pp('c9'), now, 'table-b');
    const origin = P.pendingPairingCard(pp('c10'), now, 'table-a');
    return {same: a === again, moved: before !== again.textContent && again.textContent.includes('123456'),
            scope: other !== a, origin: origin !== a,
            expired: P.pendingPairingCard(pp('c10'), now + 121, 'table-a'),
            buttons: [...a.querySelectorAll('button')].map(b => b.textContent)};
  )");
  EXPECT_EQ(plain(card), nlohmann::json::parse(R"({"same": true, "moved": true, "scope": true, "origin": true, "expired": null,
                                  "buttons": ["It matches — allow", "Don't allow"]})")) << card.dump();

  // The sheet's states: what each input shows, and an unchanged pass keeping
  // the buttons under the pointer.
  const Json sheet = in_page(ui, std::string(SEED) + R"(
    S.setState({hostStatus: HS(), pairOffer: null});
    P.openPairingSheet();
    document.activeElement.blur();
    const body = document.getElementById('sheet-body');
    const view = () => ({
      input: body.querySelectorAll('input').length,
      code: (body.querySelector('.pair-code') || {}).textContent || null,
      qr: body.querySelectorAll('img.pair-qr').length,
      sas: [...body.querySelectorAll('.sas')].map(n => n.textContent),
      buttons: [...body.querySelectorAll('button')].map(b => b.textContent + (b.disabled ? ' (off)' : '')),
      says: [...body.querySelectorAll('.box-sub')].map(n => n.textContent).filter(t => !/^\d+:\d\d$|left|expire/i.test(t)),
    });
    const rows = {};
    const withHost = (patch) => S.setState({hostStatus: Object.assign(HS(), patch)});
    withHost({});
    rows.none = view();
    const pairing = {code: '482913', expires_at_unix: now + 300, qr_svg: SVG, lan_url: null};
    withHost({pairing});
    rows.code = view();
    const newCode = [...body.querySelectorAll('button')].find(b => b.textContent === 'New code');
    const keptNewCode = [];
    for (let i = 0; i < 3; i += 1) { withHost({pairing}); keptNewCode.push(body.contains(newCode)); }
    // Typing in the code field: a held request arriving shows its card, and
    // the field keeps its node, its text and the focus; so does its going.
    const field = body.querySelector('input');
    field.focus();
    field.value = '12';
    withHost({pairing, pending_pairing: {sas: '444555', expires_at_unix: now + 90, client_device_id: 'c4',
                                         client_name: 'Phone', shows_sas: true}});
    const typing = {field: body.querySelector('input') === field, value: field.value,
                    focused: document.activeElement === field, sas: [...body.querySelectorAll('.sas')].map(n => n.textContent)};
    withHost({pairing});
    typing.gone = body.querySelectorAll('.sas').length === 0 && body.querySelector('input') === field &&
                  document.activeElement === field;
    field.value = '';
    field.blur();
    S.setState({pairOffer: {device_id: 'h7', name: 'Desk <b>x</b>', sas: '654321', platform: 'Linux'}});
    rows.offer = view();
    const bold = body.querySelectorAll('b').length;
    S.setState({pairOffer: null});
    withHost({pairing, pending_pairing: {sas: '777111', expires_at_unix: now + 90, client_device_id: 'c5',
                                         client_name: 'Phone', shows_sas: true}});
    rows.held = view();
    withHost({last_pairing: {sas: '222333', at_unix: now, client_name: 'Phone', client_device_id: 'c5'}});
    rows.last = view();
    (await import('/src/ui/sheet.js')).closeSheet();
    return {rows, keptNewCode, bold, typing};
  )");
  ASSERT_FALSE(sheet.contains("error")) << sheet.dump();
  const Json& rows = sheet["rows"];
  EXPECT_EQ(rows["none"]["input"], 1) << rows.dump(1);
  EXPECT_EQ(rows["none"]["buttons"], Json::parse(R"(["Continue", "New code"])")) << rows.dump(1);
  EXPECT_NE(rows["none"]["says"].dump().find("No pairing code is active."), std::string::npos) << rows.dump(1);
  EXPECT_EQ(rows["code"]["code"], "482913");
  EXPECT_EQ(rows["code"]["qr"], 1);
  EXPECT_EQ(sheet["keptNewCode"], Json::parse("[true, true, true]"));
  EXPECT_EQ(rows["offer"]["input"], 0);
  EXPECT_EQ(rows["offer"]["sas"], Json::parse(R"(["654321"])"));
  EXPECT_EQ(rows["offer"]["buttons"], Json::parse(R"(["It matches — pair", "Cancel", "New code"])")) << rows.dump(1);
  EXPECT_NE(rows["offer"]["says"].dump().find("Confirm this matches the code shown on Desk <b>x</b> (h7) before continuing."),
            std::string::npos)
      << rows.dump(1);
  EXPECT_EQ(rows["held"]["sas"], Json::parse(R"(["777111"])")) << rows.dump(1);
  EXPECT_EQ(rows["held"]["buttons"], Json::parse(R"(["Continue", "It matches — allow", "Don't allow", "New code"])"))
      << rows.dump(1);
  EXPECT_EQ(rows["last"]["sas"], Json::parse(R"(["222333"])")) << rows.dump(1);
  EXPECT_NE(rows["last"]["says"].dump().find("Phone (c5) just paired."), std::string::npos) << rows.dump(1);
  EXPECT_EQ(rows["last"]["code"], nullptr);
  EXPECT_EQ(sheet["bold"], 0);
  EXPECT_EQ(plain(sheet["typing"]),
            nlohmann::json::parse(R"({"field": true, "value": "12", "focused": true, "sas": ["444555"], "gone": true})"))
      << sheet["typing"].dump();

  // This machine's panel while a code shows: the switch, the code and the
  // countdown are the same nodes across three passes a second apart, and
  // the countdown's text moves.
  const Json panel = in_page(ui, std::string(SEED) + R"(
    const pairing = {code: '482913', expires_at_unix: now + 300, qr_svg: SVG, lan_url: null};
    S.setState({section: 'devices', selectedKey: 'this-machine', hostStatus: Object.assign(HS(), {pairing})});
    const pick = () => ['.switch', '.code', '.pair-countdown', 'img.pair-qr', '#btn-report-problem']
        .map(css => document.querySelector('#inspector ' + css));
    const first = pick();
    const texts = [first[2].textContent];
    const kept = [];
    for (let i = 0; i < 3; i += 1) {
      await new Promise(r => setTimeout(r, 1100));
      S.setState({hostStatus: Object.assign(HS(), {pairing})});
      kept.push(pick().every((n, k) => n !== null && n === first[k]));
      texts.push(first[2].textContent);
    }
    return {kept, code: first[1].textContent, moved: new Set(texts).size > 1};
  )");
  EXPECT_EQ(plain(panel), nlohmann::json::parse(R"({"kept": [true, true, true], "code": "482913", "moved": true})")) << panel.dump();

  // A hostile controller name: control characters, a bidi override, markup
  // and 200 characters, shown as text with the override drawn as U+FFFD (it
  // would reverse what follows it), truncated in the row as the model
  // truncates it, whole in the heading, the row's title and the card.
  const Json hostile = in_page(ui, std::string(SEED) + R"(
    let name = '\u0007\u001b[31m\u202e<b>x</b><img src=x onerror="document.title=1"> ';
    while (name.length < 200) name += 'Workstation-';
    name = name.slice(0, 200);
    const title = document.title;
    const hs = HS();
    hs.paired_clients.push({device_id: 'c-hostile', name, status: 'paired'});
    S.setState({section: 'devices', selectedKey: 'controller:c-hostile', hostStatus: hs});
    await frame();
    const row = document.querySelector("#list [data-key='controller:c-hostile'] .primary");
    const drawn = name.replace(/[\u202A-\u202E\u2066-\u2069]/g, '\uFFFD');
    const bidi = /[\u202A-\u202E\u2066-\u2069]/;
    return {length: name.length, row: row.textContent === I.truncateMiddle(drawn, 24), rowTitle: row.title === drawn,
            heading: document.querySelector('#inspector h2').textContent === drawn,
            card: document.querySelector('#inspector .identity-card').textContent.includes(drawn),
            bidi: bidi.test(document.getElementById('list').textContent + document.getElementById('inspector').textContent),
            markup: document.querySelectorAll('#list b, #list img, #inspector b, #inspector img').length,
            title: document.title === title};
  )");
  EXPECT_EQ(plain(hostile), nlohmann::json::parse(R"({"length": 200, "row": true, "rowTitle": true, "heading": true, "card": true, "bidi": false, "markup": 0,
                                     "title": true})")) << hostile.dump();
  shot(ui, "devices", "hostile-name");
}

}  // namespace
}  // namespace window_devices_xvfb_test
