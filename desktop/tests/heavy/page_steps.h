// Steps the page tests share: waiting for a paint before a screenshot, the
// rail, the answers of the modal dialog, reading a pane's text and tiles.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/shell_ui.h"

namespace page_steps {

using namespace std::chrono_literals;
using corvane_testkit::ShellUi;

// The program's application-data folder made before its first start, with
// the relay (and, with `updates`, the update server) a closed loopback port:
// nothing it does leaves the machine.
inline void prepare_unreachable_servers(const ShellUi& shell, bool updates = false) {
  std::filesystem::create_directories(shell.app_dir());
  std::filesystem::permissions(shell.app_dir(), std::filesystem::perms::owner_all);
  std::ofstream(shell.app_dir() / "relay-url") << "wss://127.0.0.1:1/ws";
  if (updates) std::ofstream(shell.app_dir() / "update-server") << "127.0.0.1:1";
}

// Options whose program finds `relay_url` as its relay at its first start.
inline corvane_testkit::ShellUiOptions with_relay(std::string relay_url, corvane_testkit::ShellUiOptions options = {}) {
  options.prepare = [relay_url = std::move(relay_url)](const ShellUi& shell) {
    std::filesystem::create_directories(shell.app_dir());
    std::ofstream(shell.app_dir() / "relay-url") << relay_url;
  };
  return options;
}

// Waits for two frames, so a screenshot shows what the DOM holds.
inline void painted(ShellUi& ui) {
  ui.async_script("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

inline void shot(ShellUi& ui, const std::string& test, const std::string& name) {
  painted(ui);
  ui.screenshot(test, name);
}

// The words of a line (a program's "<id> <key>" answer, a port file).
inline std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The Sessions pane's tiles: label -> the rest of the tile's text.
inline ShellUi::Json tiles(ShellUi& ui) {
  return ui.script("const out = {};"
                   "for (const t of document.querySelectorAll('#inspector .tile')) {"
                   "  const l = t.querySelector('.label').textContent; out[l] = t.textContent.slice(l.length); }"
                   "return out;");
}

inline void go(ShellUi& ui, const std::string& section) { ui.click("#rail [data-section=" + section + "]"); }

// The text of the first element `css` matches ("" when none).
inline std::string text_of(ShellUi& ui, const std::string& css) {
  return ui.script("const n = document.querySelector(arguments[0]); return n ? n.textContent : '';", ShellUi::Json::array({css}))
      .get<std::string>();
}

// Clicks the first button inside `scope` whose text is `label`; false when none.
inline bool press(ShellUi& ui, const std::string& scope, const std::string& label) {
  return ui.script("const b = [...document.querySelectorAll(arguments[0] + ' button')]"
                   ".find(b => b.textContent === arguments[1] && !b.disabled);"
                   "if (!b) return false; b.click(); return true;",
                   ShellUi::Json::array({scope, label})) == true;
}

// Waits for the modal dialog; its message ("" when none shows).
inline std::string dialog_text(ShellUi& ui) {
  std::string message;
  (void)corvane_testkit::eventually(
      [&] {
        message = ui.script("const b = document.getElementById('ui-modal');"
                            "const m = document.getElementById('ui-modal-msg');"
                            "return b && !b.hidden && m ? m.textContent : '';")
                      .get<std::string>();
        return !message.empty();
      },
      10s);
  return message;
}

// Answers the dialog showing: OK or Cancel.
inline void answer_dialog(ShellUi& ui, bool ok) { ui.click(ok ? "#ui-modal-ok" : "#ui-modal-cancel"); }

}  // namespace page_steps
