// The main page in the program's own window, tried as a new user would: the
// rail and its keys, what the page policy lets run, the dialogs over a sheet,
// the state filled from the real backend and the press trace in the log.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"

namespace {

using namespace std::chrono_literals;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using Json = ShellUi::Json;

// Starts the program and records a failed start without stopping, because a fatal assertion can't
// be used in a function that returns a value. The caller gets the object either way and has to
// check ready() itself.
std::unique_ptr<ShellUi> start(ShellUiOptions options = {}) {
  auto ui = std::make_unique<ShellUi>(std::move(options));
  if (!ui->ready()) ADD_FAILURE() << ui->session_error() << "\n" << ui->program_stderr();
  return ui;
}

// All tests of this fixture share one running program, started by the first SetUp and closed after
// the last test. What a test leaves open, focused or logged is still there for the next, so each
// test should close its sheets and dialogs and return to the full window.
class MainPage : public ::testing::Test {
 public:
  static void TearDownTestSuite() { ui_.reset(); }

 protected:
  void SetUp() override {
    CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
    // Only a null pointer leads to a start. After a failed one the object stays, so later tests
    // fail at the ready() check instead of each starting the program again.
    if (!ui_) ui_ = start();
    ASSERT_TRUE(ui_->ready());
    ASSERT_EQ(ui_->find("#rail", 20s), 1) << ui_->program_stderr();
  }
  static std::unique_ptr<ShellUi> ui_;
};
std::unique_ptr<ShellUi> MainPage::ui_;

// Whether the first polls have filled the list and the inspector.
bool filled(ShellUi& ui) {
  // Both conditions are needed: the list must have a row and the inspector must have content.
  // Returns false after 10 seconds, leaving the caller to assert.
  return corvane_testkit::eventually(
      [&] {
        return ui.script("return document.querySelector('#list [data-key]') !== null &&"
                         " document.getElementById('inspector').childElementCount > 0;") == true;
      },
      10s);
}

// Waits for two frames, so a screenshot shows what the DOM holds.
void painted(ShellUi& ui) {
  // The script's last argument is the callback that ends the wait. A frame callback runs before
  // its own frame is painted, so only the second one shows that a frame with the current DOM has
  // been drawn.
  ui.async_script("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

// Reads the section marked as the current page, which is separate from the focused button. The key
// test depends on that difference.
std::string section(ShellUi& ui) {
  return ui.script("return document.querySelector('#rail [aria-current=page]').dataset.section;").get<std::string>();
}

TEST_F(MainPage, TitleRailAndItsKeys) {
  auto& ui = *ui_;
  EXPECT_EQ(ui.script("return document.title;"), "Corvane Desktop");
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('#rail [data-section]')].map(b => b.dataset.section);"),
            Json::parse(R"(["devices","sessions","history","updates","settings"])"));
  // Each icon of the rail, and the toolbar's compact glyph, names itself on hover.
  EXPECT_EQ(ui.script("return [...document.querySelectorAll('#rail button, #btn-compact')].map(b => b.title);"),
            Json::parse(R"j(["Compact mode (Ctrl+Shift+E)","Devices","Sessions","History","Updates","Settings"])j"));
  ASSERT_TRUE(filled(ui));
  painted(ui);
  ui.screenshot("main-page", "shell-light");
  // An arrow moves the focus only; Enter switches.
  ui.click("#rail [data-section=devices]");
  // Devices is the first entry and Settings the last, so going up from Devices wraps round. The
  // focus moves while the current section stays until Enter.
  ui.keys({"ArrowUp"});
  EXPECT_EQ(ui.script("return document.activeElement.dataset.section;"), "settings");
  EXPECT_EQ(section(ui), "devices");
  ui.keys({"Enter"});
  EXPECT_EQ(section(ui), "settings");
  // The same wrap in the other direction, from the last entry to the first.
  ui.keys({"ArrowDown"});
  EXPECT_EQ(ui.script("return document.activeElement.dataset.section;"), "devices");
  EXPECT_EQ(section(ui), "settings");
  ui.keys({"Enter"});
  EXPECT_EQ(section(ui), "devices");
}

// Checks both sides of the policy: an inline script and eval must be stopped, while a style
// attribute and an SVG image from a data URL must still work. The width of 37 shows the style was
// applied, as a plain div would take its width from the body. Both image handlers call done, so a
// blocked image reports -1 instead of leaving the script waiting.
TEST_F(MainPage, ThePagePolicyAtWork) {
  auto& ui = *ui_;
  const Json got = ui.async_script(R"(
    const done = arguments[arguments.length - 1];
    window.__inlineRan = false;
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.body.append(s);
    let evalThrows = false;
    try { window.eval("1 + 1"); } catch (e) { evalThrows = true; }
    const d = document.createElement("div");
    d.setAttribute("style", "width: 37px");
    document.body.append(d);
    const width = d.getBoundingClientRect().width;
    d.remove();
    const img = new Image();
    img.onload = () => done({ inline: window.__inlineRan, evalThrows, width, svg: img.naturalWidth });
    img.onerror = () => done({ inline: window.__inlineRan, evalThrows, width, svg: -1 });
    img.src = "data:image/svg+xml," + encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg" width="12" height="9"/>');
  )");
  // Both sides are parsed into nlohmann::json, which sorts object keys, so the order in which the
  // page lists them doesn't matter.
  EXPECT_EQ(nlohmann::json::parse(got.dump()),
            nlohmann::json::parse(R"({"inline": false, "evalThrows": true, "width": 37, "svg": 12})"))
      << got.dump();
}

TEST_F(MainPage, DialogsOverASheet) {
  auto& ui = *ui_;
  // The third argument is the close hook. It throws on purpose, which matters only when the sheet
  // is closed at the end of this test.
  ui.script(R"(
    window.__answers = [];
    import("/src/ui/sheet.js").then(m => m.openSheet("Sheet", () => document.createTextNode("body"), () => { throw new Error("hook"); }, "probe"));
  )");
  ASSERT_EQ(ui.find("#sheet-backdrop:not([hidden])", 5s), 1);
  // Three dialogs are asked for at once, yet they must show one at a time in this order. Each
  // answer is recorded under its name, so the final list shows both the order and the values.
  ui.script(R"(
    import("/src/bridge.js").then(b => {
      b.uiConfirm("first").then(v => window.__answers.push(["first", v]));
      b.uiAlert("second").then(() => window.__answers.push(["second"]));
      b.uiConfirm("third").then(v => window.__answers.push(["third", v]));
    });
  )");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.text("#ui-modal-msg") == "first"; }, 5s));
  painted(ui);
  ui.screenshot("main-page", "dialog-over-sheet");
  // Escape answers the dialog and leaves the sheet under it.
  ui.keys({"Escape"});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.text("#ui-modal-msg") == "second"; }, 5s));
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 1);
  ui.keys({"Enter"});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.text("#ui-modal-msg") == "third"; }, 5s));
  // With the focus on the cancel button, Enter must press that button, so the third answer is
  // false and not a confirmation.
  ui.script("document.getElementById('ui-modal-cancel').focus();");
  ui.keys({"Enter"});
  // The answers arrive through promises after the key press, so the count is polled before the
  // list is compared.
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return window.__answers.length;") == 3; }, 5s));
  EXPECT_EQ(ui.script("return window.__answers;"), Json::parse(R"([["first", false], ["second"], ["third", false]])"));
  // A close hook that throws still leaves the sheet closed and empty.
  ui.click("#sheet-close");
  // A removed data attribute reads as undefined, which is turned into null so that the array can
  // be compared as JSON.
  EXPECT_EQ(ui.script("const b = document.getElementById('sheet-backdrop');"
                      "return [b.hidden, document.getElementById('sheet-body').childNodes.length, b.dataset.sheet || null];"),
            Json::parse(R"([true, 0, null])"));
}

TEST_F(MainPage, StateFillsFromTheBackend) {
  auto& ui = *ui_;
  // Compares the page's state with answers fetched from the backend at the same moment. Values are
  // compared as JSON text, and the null checks keep a state that was not yet filled from counting
  // as a match. A rejected call is returned as an error object without "host", so the polling
  // below tries again.
  const char* read = R"(
    const done = arguments[arguments.length - 1];
    Promise.all([
      import("/src/state.js"),
      window.__CORVANE__.invoke("get_status"),
      window.__CORVANE__.invoke("get_viewer_status"),
      window.__CORVANE__.invoke("check_permissions"),
    ]).then(([m, host, viewer, perms]) => {
      const s = m.getState();
      const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
      done({ host: same(s.hostStatus && s.hostStatus.accepting, host.accepting) && s.hostStatus !== null,
             viewer: s.viewerStatus !== null && same(s.viewerStatus.transport, viewer.transport),
             permissions: same(s.permissions, perms), accepting: !!(s.hostStatus && s.hostStatus.accepting) });
    }, e => done({ error: String(e && e.message || e) }));
  )";
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    const Json got = ui.async_script(read);
    return got.contains("host") && got["host"] == true && got["viewer"] == true && got["permissions"] == true;
  }, 10s)) << ui.async_script(read).dump();
  EXPECT_EQ(ui.invoke("start_host_accepting").contains("ok"), true);
  // The page has to pick up the change by itself within a second; the test only reads its state.
  EXPECT_TRUE(corvane_testkit::eventually([&] { return ui.async_script(read)["accepting"] == true; }, 1s));
}

TEST_F(MainPage, AToolbarPressIsTraced) {
  auto& ui = *ui_;
  // The toolbar settles first: the RDP entry unhides once the page's own
  // rdp_available call is answered, moving "+ Pair" beside it.
  (void)ui.invoke("rdp_available");
  ui.async_script("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
  ui.click("#btn-pair");
  // The button's label "+ Pair" is logged with its space as an underscore. The line may arrive
  // after the click returns, so the log is polled.
  EXPECT_TRUE(corvane_testkit::eventually([&] { return ui.log().find("[CV-UI] press:+_Pair|{") != std::string::npos; }, 5s))
      << ui.log();
  // Closes what the press opened, so that it doesn't cover the shared window in the next test.
  ui.keys({"Escape"});
}

TEST_F(MainPage, TheProblemReportSheet) {
  auto& ui = *ui_;
  // On a machine with nothing paired the entry sits under the first-run view.
  ui.click("#rail [data-section=devices]");
  ASSERT_EQ(ui.find("#btn-report-problem", 10s), 1);
  ui.click("#btn-report-problem");
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=bug-report]:not([hidden])", 5s), 1);
  EXPECT_EQ(ui.text("#sheet-title"), "What went wrong?");
  // Of 130 typed characters the field must keep 120.
  ui.keys({std::string(130, 'x')}, "#report-title");
  EXPECT_EQ(ui.script("return document.getElementById('report-title').value.length;"), 120);
  ui.click(".report-sheet summary");
  // Reads the last item of the report's contents list. The same script runs before and after the
  // box is unticked, so a changed text shows that the list follows the choice.
  const char* last = "const items = document.querySelectorAll('.report-sheet details li');"
                     "return items[items.length - 1].textContent;";
  EXPECT_EQ(ui.script(last), "Your display and machine names");
  ui.click("#report-no-machine-names");
  EXPECT_EQ(ui.script(last), "No display or machine names (you unticked them)");
  painted(ui);
  ui.screenshot("report", "sheet");
  ui.keys({"Escape"});
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);
}

// A first start on an empty home mints this machine's viewer identity: an
// info line, and no line of the start at error level.
TEST_F(MainPage, AFirstStartLogsNoError) {
  auto& ui = *ui_;
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.log().find("MINTED a fresh CLIENT identity") != std::string::npos; }, 10s))
      << ui.log();
  const std::string log = ui.log();
  // Cuts out the whole log line around the message. In "A\nB MINTED\n" the newline before it is at
  // 1, so the line starts at 2. If the message is on the first line, rfind gives npos, and adding
  // 1 wraps to 0, the start of the log.
  const auto at = log.rfind('\n', log.find("MINTED a fresh CLIENT identity"));
  const std::string line = log.substr(at + 1, log.find('\n', at + 1) - at - 1);
  EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
  // The log belongs to the shared program, so this also covers what the tests run before this one
  // caused.
  EXPECT_EQ(log.find(" ERROR "), std::string::npos) << log;
}

TEST_F(MainPage, CompactAndBack) {
  auto& ui = *ui_;
  // Returns the whole reply, with the size under "ok", parsed again so that key order doesn't
  // affect the comparisons.
  const auto size = [&] { return nlohmann::json::parse(ui.invoke("plugin:window|inner_size").dump()); };
  // Taken before the switch, because the way back is checked against this size and not a fixed
  // one.
  const auto full = size();
  ui.keys({"Ctrl+Shift+E"});
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return size() == nlohmann::json::parse(R"({"ok": {"width": 400, "height": 480}})"); }, 10s))
      << size().dump();
  EXPECT_EQ(ui.script("return document.body.classList.contains('compact');"), true);
  EXPECT_EQ(ui.script("return getComputedStyle(document.getElementById('rail')).display;"), "none");
  painted(ui);
  ui.screenshot("compact", "pairing");
  // The button is found by its label, so a changed label makes this script throw.
  ui.script("[...document.querySelectorAll('#compact-root button')].find(b => b.textContent === 'Expand').click();");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return size() == full; }, 10s)) << size().dump() << " " << full.dump();
  // The stored record must follow the return to the full window too, not only the window's size.
  const Json record = ui.script("return JSON.parse(localStorage.getItem('corvane.windowState'));");
  EXPECT_EQ(record["compact"], false) << record.dump();
}

// Not part of the fixture, because the theme is passed in the environment when the program starts
// and so needs a program of its own.
TEST(MainPageDark, ShowsInTheDarkTheme) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  ShellUiOptions options;
  options.env["GTK_THEME"] = "Adwaita:dark";
  auto ui = start(options);
  ASSERT_TRUE(ui->ready());
  ASSERT_EQ(ui->find("#rail", 20s), 1);
  EXPECT_EQ(ui->script("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  ASSERT_TRUE(filled(*ui));
  painted(*ui);
  EXPECT_NE(ui->text("#inspector"), "");
  ui->screenshot("main-page", "shell-dark");
}

}  // namespace
