// The Settings pane in the program's window on a fresh HOME, tried as a new
// user would: every switch the backend answers keeps its new value across a
// restart (launch at login writes and removes the XDG autostart entry); a
// switch whose command fails (its folder made unwritable) flips back with the
// backend's reason; a relay URL the backend refuses keeps the typed text,
// leaving the section drops it, and an unchanged pane keeps its nodes. The
// Tailscale card and the connection path follow a fake daemon through
// verify, the path choice and unverify.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "page_steps.h"

namespace window_settings_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

// The pane's switches: label -> [checked, disabled].
Json switches(ShellUi& ui) {
  return ui.script("const out = {};"
                   "for (const b of document.querySelectorAll('#inspector input[type=checkbox]'))"
                   "  out[b.getAttribute('aria-label')] = [b.checked, b.disabled];"
                   "return out;");
}

bool settled(ShellUi& ui) {
  const Json s = switches(ui);
  if (s.empty()) return false;
  for (const auto& [label, v] : s.items()) {
    if (v[1] == true) return false;
  }
  return true;
}

void open_settings(ShellUi& ui) {
  ASSERT_EQ(ui.find("#rail", 20s), 1) << ui.program_stderr();
  go(ui, "settings");
  ASSERT_TRUE(eventually([&] { return settled(ui); }, 15s)) << switches(ui).dump();
}

void click_switch(ShellUi& ui, const std::string& label) {
  ui.script("[...document.querySelectorAll('#inspector input[type=checkbox]')]"
            ".find(b => b.getAttribute('aria-label') === arguments[0]).click();",
            Json::array({label}));
}

TEST(WindowSettings, SwitchesSurviveARestartAndFailuresLeaveThePaneAsItWas) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ShellUi ui;
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  open_settings(ui);
  shot(ui, "settings", "pane-light");

  // No tray here: Tray only says why it cannot be had, and asking for it is
  // refused with the reason; the switch stays off.
  const std::string tray_only = "Tray only (hide from the taskbar)";
  ASSERT_TRUE(switches(ui).contains(tray_only)) << switches(ui).dump();
  EXPECT_EQ(ui.script("const b = [...document.querySelectorAll('#inspector input[type=checkbox]')]"
                      ".find(b => b.getAttribute('aria-label') === arguments[0]);"
                      "return b.closest('.box').textContent.includes('There is no tray on this desktop');",
                      Json::array({tray_only})),
            true);
  click_switch(ui, tray_only);
  EXPECT_EQ(dialog_text(ui),
            "Could not change this setting: There is no tray on this desktop to hold Corvane's icon, so Corvane stays "
            "in the taskbar: otherwise its window could not be brought back.");
  shot(ui, "settings", "tray-only-refused");
  answer_dialog(ui, true);
  EXPECT_TRUE(eventually([&] { return settled(ui) && switches(ui)[tray_only][0] == false; }, 5s)) << switches(ui).dump();
  EXPECT_EQ(ui.invoke("get_menu_bar_only"), Json({{"ok", false}}));

  // Every other switch flipped, then a restart.
  Json before = switches(ui);
  before.erase(tray_only);
  const fs::path entry = ui.config_home() / "autostart" / "app.corvane.Desktop.desktop";
  EXPECT_FALSE(fs::exists(entry));
  for (const auto& [label, v] : before.items()) {
    click_switch(ui, label);
    ASSERT_TRUE(eventually([&] { return settled(ui) || ui.find("#ui-modal:not([hidden])") == 1; }, 10s)) << label;
    EXPECT_EQ(ui.find("#ui-modal:not([hidden])"), 0) << label << ": " << text_of(ui, "#ui-modal-msg");
    if (ui.find("#ui-modal:not([hidden])") == 1) answer_dialog(ui, true);
  }
  if (before.contains("Start Corvane at login")) {
    EXPECT_EQ(fs::exists(entry), before["Start Corvane at login"][0] == false);
  }
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  open_settings(ui);
  const Json after = switches(ui);
  for (const auto& [label, v] : before.items()) {
    ASSERT_TRUE(after.contains(label)) << label << " " << after.dump();
    EXPECT_NE(after[label][0], v[0]) << label;
  }
  // Back again: launch at login removes its entry.
  if (after.contains("Start Corvane at login") && after["Start Corvane at login"][0] == true) {
    click_switch(ui, "Start Corvane at login");
    ASSERT_TRUE(eventually([&] { return settled(ui); }, 10s));
    EXPECT_FALSE(fs::exists(entry));
  }

  // A failing switch goes back to where it was, with the backend's reason:
  // the autostart folder is a file now.
  fs::remove_all(ui.config_home() / "autostart");
  { std::ofstream(ui.config_home() / "autostart") << "not a folder"; }
  const bool at_login = switches(ui)["Start Corvane at login"][0].get<bool>();
  click_switch(ui, "Start Corvane at login");
  EXPECT_EQ(dialog_text(ui).rfind("Could not change autostart: ", 0), 0u) << text_of(ui, "#ui-modal-msg");
  answer_dialog(ui, true);
  EXPECT_TRUE(eventually([&] { return settled(ui) && switches(ui)["Start Corvane at login"][0] == at_login; }, 5s))
      << switches(ui).dump();

  // A URL the backend refuses keeps what was typed; leaving the section
  // drops it.
  const std::string refused = "ws://relay.example/ws";
  ui.keys({refused, "Enter"}, "#relay-url-input");  // Enter saves, as Save does
  EXPECT_EQ(dialog_text(ui).rfind("Could not save the relay URL: ", 0), 0u) << text_of(ui, "#ui-modal-msg");
  answer_dialog(ui, true);
  EXPECT_TRUE(eventually([&] { return ui.script("return document.getElementById('relay-url-input').value;") == refused; }, 5s));
  go(ui, "devices");
  go(ui, "settings");
  ASSERT_EQ(ui.find("#relay-url-input", 10s), 1);
  EXPECT_EQ(ui.script("return document.getElementById('relay-url-input').value;"), "");

  // An unchanged pane keeps its nodes across polls.
  ui.script("window.__box = document.querySelector('#inspector input[type=checkbox]');"
            "window.__save = document.querySelector('#inspector .relay-edit button');");
  for (int i = 0; i < 3; ++i) {
    ui.async_script("const done = arguments[arguments.length - 1]; setTimeout(() => done(true), 600);");
    EXPECT_EQ(ui.script("return window.__box === document.querySelector('#inspector input[type=checkbox]') &&"
                        " window.__save === document.querySelector('#inspector .relay-edit button');"),
              true);
  }
}

// Clipboard sharing switched off stays off when hosting starts, after a
// restart, and when hosting starts again.
TEST(WindowSettings, ClipboardSharingOffSurvivesHostingAndARestart) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ShellUi ui;
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  open_settings(ui);
  const std::string label = "Share clipboard with the remote machine";
  ASSERT_EQ(switches(ui)[label][0], true) << "on by default";
  click_switch(ui, label);
  ASSERT_TRUE(eventually([&] { return settled(ui) && switches(ui)[label][0] == false; }, 10s));
  const Json off = Json::parse(R"({"ok": false})");
  EXPECT_EQ(ui.invoke("get_clipboard_auto_sync"), off);

  const auto host = [&](const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(ui.invoke("start_host"), Json::parse(R"({"ok": "starting"})"));
    ASSERT_TRUE(eventually([&] { return ui.invoke("get_status")["ok"].value("accepting", false); }, 20s))
        << ui.invoke("get_status").dump() << ui.log();
    EXPECT_EQ(ui.invoke("get_status")["ok"]["clipboard_auto_sync"], false);
    EXPECT_EQ(ui.invoke("get_clipboard_auto_sync"), off);
    ASSERT_TRUE(eventually([&] { return settled(ui) && switches(ui)[label][0] == false; }, 10s))
        << switches(ui).dump();
  };
  host("the first start");
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  open_settings(ui);
  EXPECT_EQ(switches(ui)[label][0], false);
  EXPECT_EQ(ui.invoke("get_clipboard_auto_sync"), off);
  host("a start after the restart");
}

TEST(WindowSettings, ShowsInTheDarkTheme) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::ShellUiOptions options;
  options.env["GTK_THEME"] = "Adwaita:dark";
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  open_settings(ui);
  EXPECT_EQ(ui.script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  shot(ui, "settings", "pane-dark");
  click_switch(ui, "Tray only (hide from the taskbar)");
  EXPECT_EQ(dialog_text(ui).rfind("Could not change this setting: There is no tray on this desktop", 0), 0u);
  shot(ui, "settings", "tray-only-refused-dark");
  answer_dialog(ui, true);
}

// The Tailscale card: its pill, status line and button; and the connection
// path's radios: token -> [checked, disabled, hint].
Json tailnet_card(ShellUi& ui) {
  return ui.script(
      "const box = [...document.querySelectorAll('#inspector .box')]"
      "  .find(b => { const t = b.querySelector('.box-title'); return t && t.textContent === 'Verify with Tailscale'; });"
      "if (!box) return null;"
      "const b = box.querySelector('button');"
      "return {pill: box.querySelector('.pill').textContent, pill_class: box.querySelector('.pill').className,"
      " line: box.querySelector('.box-sub').textContent, button: b ? [b.textContent, b.disabled] : null};");
}

Json path_radios(ShellUi& ui) {
  return ui.script("const out = {};"
                   "for (const r of document.querySelectorAll('#inspector input[name=connection-path]'))"
                   "  out[r.value] = [r.checked, r.disabled, document.getElementById(r.getAttribute('aria-describedby')).textContent];"
                   "return out;");
}

void choose_path(ShellUi& ui, const std::string& token) {
  ui.click("#inspector input[name=connection-path][value=" + token + "]");
}

std::string stored_path(ShellUi& ui) {
  return ui.invoke("get_tailnet_verification")["ok"].value("path_policy", "");
}

TEST(WindowSettings, TheTailscaleRowsFollowTheDaemonThroughVerifyPathAndUnverify) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ShellUi ui;
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  corvane_testkit::FakeLocalApi api({ui.home(), "settings-proof", std::nullopt});
  const corvane_testkit::FakeNode self{"nSELF", "workstation", "workstation.tail1234.ts.net.", "alice@example.com", 42,
                                       {"100.64.0.7"}, "linux", true, {}};
  api.set_status(corvane_testkit::fake_status_body(self, {}));
  // The page reads the verification state when it starts: start it again
  // with the daemon answering.
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  open_settings(ui);

  ASSERT_TRUE(eventually([&] { return tailnet_card(ui).value("pill", "") == "alice@example.com · tail1234.ts.net"; }, 20s))
      << tailnet_card(ui).dump() << ui.invoke("get_tailnet_verification").dump();
  Json card = tailnet_card(ui);
  EXPECT_EQ(card["line"].get<std::string>().rfind(
                "This computer is signed into Tailscale as alice@example.com — use this identity for pairing?", 0),
            0u)
      << card.dump();
  EXPECT_EQ(card["pill_class"], "pill pill-mute");
  EXPECT_EQ(card["button"], Json::parse(R"(["Verify", false])"));
  Json radios = path_radios(ui);
  const std::string before = stored_path(ui);
  ASSERT_TRUE(radios.contains("never_relay")) << radios.dump();
  if (before != "never_relay") {
    EXPECT_EQ(radios["never_relay"][1], true) << radios.dump();
    EXPECT_EQ(radios["never_relay"][2], "Verify with Tailscale first.") << radios.dump();
  }
  EXPECT_EQ(radios["no_tailscale"][1], false) << radios.dump();
  // Each choice is named for what it does.
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('#inspector input[name=connection-path]')]"
                      ".map(r => r.getAttribute('aria-label'));"),
            Json::parse(R"(["Automatic", "Never use the relay", "This network, then the relay"])"));
  shot(ui, "settings", "tailscale-unverified");

  // Verify: the pill turns green and every path can be chosen.
  ASSERT_TRUE(press(ui, "#inspector", "Verify"));
  ASSERT_TRUE(eventually([&] { return tailnet_card(ui).value("pill_class", "") == "pill pill-ok"; }, 10s))
      << tailnet_card(ui).dump();
  card = tailnet_card(ui);
  EXPECT_EQ(card["line"].get<std::string>().rfind("Verified · alice@example.com", 0), 0u) << card.dump();
  EXPECT_EQ(card["button"], Json::parse(R"(["Unverify", false])"));
  EXPECT_EQ(ui.invoke("get_tailnet_verification")["ok"]["status"], "verified");
  ASSERT_TRUE(eventually([&] {
    const Json r = path_radios(ui);
    return r.size() == 3 && r["automatic"][1] == false && r["never_relay"][1] == false && r["no_tailscale"][1] == false;
  }, 10s)) << path_radios(ui).dump();

  // The path choice is stored, and the radio follows it.
  choose_path(ui, "never_relay");
  EXPECT_TRUE(eventually([&] { return stored_path(ui) == "never_relay"; }, 10s)) << stored_path(ui);
  EXPECT_TRUE(eventually([&] { return path_radios(ui)["never_relay"][0] == true; }, 10s)) << path_radios(ui).dump();
  EXPECT_EQ(ui.find("#ui-modal:not([hidden])"), 0) << text_of(ui, "#ui-modal-msg");
  shot(ui, "settings", "tailscale-verified");

  // Unverify: the chosen path stays checked and enabled; Automatic needs a
  // verification again.
  ASSERT_TRUE(press(ui, "#inspector", "Unverify"));
  ASSERT_TRUE(eventually([&] { return tailnet_card(ui)["button"] == Json::parse(R"(["Verify", false])"); }, 10s))
      << tailnet_card(ui).dump();
  EXPECT_EQ(ui.invoke("get_tailnet_verification")["ok"]["status"], "unverified");
  EXPECT_TRUE(eventually([&] {
    const Json r = path_radios(ui);
    return r["never_relay"] == Json::parse(R"([true, false, "Connect only over this network or Tailscale. If neither works, Corvane tells you why instead of using the relay."])") &&
           r["automatic"][1] == true && r["automatic"][2] == "Verify with Tailscale first.";
  }, 10s)) << path_radios(ui).dump();
  EXPECT_EQ(stored_path(ui), "never_relay");
  choose_path(ui, "no_tailscale");
  EXPECT_TRUE(eventually([&] { return stored_path(ui) == "no_tailscale"; }, 10s)) << stored_path(ui);
  shot(ui, "settings", "tailscale-unverified-after");

}

}  // namespace
}  // namespace window_settings_xvfb_test
