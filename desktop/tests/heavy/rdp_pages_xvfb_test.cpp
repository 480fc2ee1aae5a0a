// The RDP pages in the program's own window, tried as a new user would: the
// connect sheet, the certificate sheet and the saved computers, against the
// real profile file and a real Secret Service.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane_desktop/rdp/profile.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/window_close.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/shadow_rdp.h"
#include "corvane_testkit/shell_ui.h"
#include "corvane_testkit/test_sshd.h"

namespace {

using namespace std::chrono_literals;
using corvane_testkit::ShellUi;
using corvane_testkit::ShellUiOptions;
using Json = ShellUi::Json;

const std::string kRdpFingerprint = "3f1c5a0b9e27d4c68a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071";

void rdp_painted(ShellUi& ui) {
  ui.async_script("const done = arguments[arguments.length - 1];"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));");
}

std::string rdp_file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How many elements match, counted in the page: the saved computers' rows
// are rebuilt while the page runs, so no element handle is taken.
int rdp_count(ShellUi& ui, const std::string& css, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  int n = 0;
  corvane_testkit::eventually(
      [&] {
        n = ui.script("return document.querySelectorAll(arguments[0]).length;", Json::array({css})).get<int>();
        return n > 0;
      },
      wait);
  return n;
}

// Types into a field of the open sheet.
void rdp_type(ShellUi& ui, const std::string& id, const std::string& text) {
  ui.click("#" + id);
  ui.keys({text}, "#" + id);
}

// The window with its keyring; `dark` starts it in the dark theme.
struct RdpWindow {
  std::unique_ptr<corvane_testkit::SecretService> keyring = corvane_testkit::SecretService::start();
  std::unique_ptr<ShellUi> ui;
  explicit RdpWindow(bool dark, int screen_width = 1280, int screen_height = 800, int scale = 1) {
    ShellUiOptions o;
    o.width = screen_width;
    o.height = screen_height;
    if (scale != 1) o.env["GDK_SCALE"] = std::to_string(scale);
    o.env["DBUS_SESSION_BUS_ADDRESS"] = keyring->bus_address();
    if (dark) o.env["GTK_THEME"] = "Adwaita:dark";
    ui = std::make_unique<ShellUi>(std::move(o));
    if (!ui->ready()) ADD_FAILURE() << ui->session_error() << "\n" << ui->program_stderr();
  }
  // The profile file in the program's state folder, wherever below its
  // temporary root that is; empty while there is none.
  std::filesystem::path profiles() const {
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ui->home().parent_path(), ec)) {
      if (e.path().filename() == "rdp-profiles.json") return e.path();
    }
    return {};
  }
};

// Opens the certificate sheet the session would show, for a saved profile.
void open_rdp_certificate_sheet(ShellUi& ui, const std::string& profile_id) {
  ui.script(R"(
    window.__decided = [];
    import("/src/ui/rdpConnect.js").then(m => m.openRdpCertificateSheet(arguments[0],
      { subject: "CN=office-pc", issuer: "CN=office-pc", fingerprint_hex: arguments[1] },
      v => window.__decided.push(v)));
  )",
            Json::array({profile_id, kRdpFingerprint}));
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-certificate]", 5s), 1);
}

TEST(RdpPages, ConnectSheetCertificateAndSavedComputers) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  RdpWindow w(false);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;

  // The entry point shows once the backend offers RDP.
  ASSERT_EQ(ui.find("#btn-rdp-connect:not([hidden])", 20s), 1) << ui.program_stderr();
  ASSERT_EQ(rdp_count(ui, "#rdp-import-list #btn-rdp-import", 5s), 1);
  ui.click("#btn-rdp-connect");
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  EXPECT_EQ(ui.text("#sheet-title"), "Connect to a computer");
  // No VPN in this build: none of its controls is visible.
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return document.getElementById('rdp-vpn').closest('.box').hidden;") == true; }, 5s));
  EXPECT_EQ(ui.script("return ['vpn-username','vpn-password','vpn-otp','vpn-key-password']"
                      ".every(id => document.getElementById(id).getClientRects().length === 0);"),
            true);
  // The SSH fields follow the switch and the authentication.
  EXPECT_EQ(ui.script("return document.getElementById('rdp-ssh-host').getClientRects().length;"), 0);
  ui.click("#rdp-ssh-enabled");
  EXPECT_GT(ui.script("return document.getElementById('rdp-ssh-host').getClientRects().length;").get<int>(), 0);
  EXPECT_EQ(ui.script("return document.getElementById('rdp-ssh-password').getClientRects().length;"), 0);
  ui.click("#rdp-ssh-enabled");

  // A refused address stays in the sheet's error line and is never sent.
  rdp_type(ui, "rdp-address", "two words");
  rdp_type(ui, "rdp-username", "CORP\\alice");
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return document.getElementById('rdp-error').hidden;") == false; }, 5s));
  EXPECT_EQ(ui.text("#rdp-error"), "That does not look like an address Corvane can reach.");
  EXPECT_TRUE(w.profiles().empty());
  // It sits right under the address, and goes once the address is edited.
  EXPECT_EQ(ui.script("const e = document.getElementById('rdp-error');"
                      "return !!e.previousElementSibling && e.previousElementSibling.contains(document.getElementById('rdp-address'));"),
            true);
  rdp_painted(ui);
  ui.screenshot("rdp", "address-error");
  ui.keys({"Backspace"}, "#rdp-address");
  EXPECT_EQ(ui.script("return document.getElementById('rdp-error').hidden;"), true);

  ui.script("document.getElementById('rdp-address').value = '';");
  rdp_type(ui, "rdp-name", "Office PC");
  rdp_type(ui, "rdp-address", "office-pc:3390");
  rdp_type(ui, "rdp-password", "s3cret pass");
  ui.click("#rdp-remember");
  EXPECT_EQ(ui.text("#rdp-primary-monitor"), "Primary monitor: Automatic");
  ASSERT_EQ(ui.find("#rdp-monitor-0", 5s), 1);
  ui.click("#rdp-monitor-0");
  EXPECT_EQ(ui.text("#rdp-primary-monitor"), "Primary monitor: 1");
  rdp_painted(ui);
  ui.screenshot("rdp", "connect-sheet");
  // At the window's smallest size the sheet scrolls inside, Connect and
  // Close in view.
  const Json full_size = ui.rect();
  ui.set_window_size(656, 620);
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    return ui.script("const v = id => { const r = document.getElementById(id).getBoundingClientRect();"
                     "  return r.top >= 0 && r.bottom <= innerHeight && r.height > 0; };"
                     "return innerHeight <= 640 && v('rdp-connect') && v('sheet-close');") == true;
  }, 10s)) << ui.script("return [innerHeight, document.getElementById('rdp-connect').getBoundingClientRect().bottom];").dump();
  rdp_painted(ui);
  ui.screenshot("rdp", "connect-sheet-smallest");
  ui.set_window_size(full_size["width"].get<int>(), full_size["height"].get<int>());

  // The session starts and ends at once: no such computer is reachable.
  // The request was accepted and saved.
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 20s));
  EXPECT_EQ(ui.text("#ui-modal-msg"),
            "Can't reach office-pc. If it's on a work network, connect to that network's VPN first.");
  ui.click("#ui-modal-ok");
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);
  const Json listed = ui.invoke("rdp_list_profiles");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  const Json profile = listed["ok"][0];
  EXPECT_EQ(profile["name"], "Office PC");
  EXPECT_EQ(profile["host"], "office-pc");
  EXPECT_EQ(profile["port"], 3390);
  EXPECT_EQ(profile["username"], "alice");
  EXPECT_EQ(profile["domain"], "CORP");
  EXPECT_EQ(profile["display"]["selected_monitors"], Json::parse("[0]"));
  const std::string file = rdp_file_text(w.profiles());
  EXPECT_NE(file.find("\"office-pc\""), std::string::npos);
  EXPECT_EQ(file.find("s3cret"), std::string::npos);
  EXPECT_EQ(ui.log().find("s3cret"), std::string::npos);
  ui.keys({"Escape"});
  ASSERT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);

  // The certificate sheet shows the fingerprint twice; Accept pins it.
  const std::string id = profile["id"].get<std::string>();
  open_rdp_certificate_sheet(ui, id);
  EXPECT_EQ(ui.text("#rdp-fingerprint-plain"), kRdpFingerprint);
  const std::string colonised = ui.text("#rdp-fingerprint-colonised");
  EXPECT_EQ(colonised.substr(0, 12), "3F:1C:5A:0B:");
  EXPECT_EQ(colonised.size(), 64u + 31u);
  EXPECT_NE(ui.script("return document.getElementById('sheet-body').textContent;").get<std::string>().find(
                "Issued toCN=office-pc"),
            std::string::npos);
  rdp_painted(ui);
  ui.screenshot("rdp", "certificate-sheet");
  ui.click("#rdp-cert-accept");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return window.__decided;") == Json::parse("[true]"); }, 5s));
  EXPECT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);
  EXPECT_EQ(ui.invoke("rdp_list_profiles")["ok"][0]["pinned_cert_sha256"], kRdpFingerprint);
  EXPECT_NE(rdp_file_text(w.profiles()).find(kRdpFingerprint), std::string::npos);

  // Closing the sheet any other way decides false, once.
  open_rdp_certificate_sheet(ui, id);
  ui.keys({"Escape"});
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return window.__decided;") == Json::parse("[false]"); }, 5s));

  // The saved computers, with the actions the profile has.
  ui.script("import('/src/ui/rdpImport.js').then(m => m.refreshRdpProfiles());");
  const std::string row = "#rdp-import-list [data-profile-id='" + id + "']";
  ASSERT_EQ(rdp_count(ui, row, 5s), 1);
  EXPECT_EQ(ui.script("return [...document.querySelectorAll(arguments[0] + ' button')].map(b => b.textContent);",
                      Json::array({row})),
            Json::parse(R"(["Connect","Forget the saved password","Forget the saved fingerprint","Remove this computer"])"));
  EXPECT_NE(ui.script("return document.querySelector(arguments[0]).textContent;", Json::array({row}))
                .get<std::string>()
                .find("alice@office-pc:3390"),
            std::string::npos);
  ui.script("document.querySelector(arguments[0]).scrollIntoView();", Json::array({row}));
  rdp_painted(ui);
  ui.screenshot("rdp", "saved-computers");

  // "Connect" on a saved computer fills the sheet from it.
  ui.script("document.querySelector(arguments[0] + ' .btn-primary').click();", Json::array({row}));
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  EXPECT_EQ(ui.script("return ['rdp-name','rdp-address','rdp-username','rdp-domain','rdp-password']"
                      ".map(id => document.getElementById(id).value);"),
            Json::parse(R"(["Office PC","office-pc:3390","alice","CORP",""])"));
  EXPECT_EQ(ui.script("return document.getElementById('rdp-remember').checked;"), true);
  ui.keys({"Escape"});
  ASSERT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);

  // Removing it asks first, then the row and the remembered password go.
  ui.script("[...document.querySelectorAll(arguments[0] + ' button')].pop().click();", Json::array({row}));
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.text("#ui-modal-msg") == "Remove this computer: Office PC?"; }, 5s));
  ui.click("#ui-modal-ok");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return rdp_count(ui, row) == 0; }, 5s));
  EXPECT_EQ(ui.invoke("rdp_list_profiles")["ok"], Json::array());
}

TEST(RdpPages, DarkSheets) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  RdpWindow w(true);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;
  ASSERT_EQ(ui.find("#btn-rdp-connect:not([hidden])", 20s), 1) << ui.program_stderr();
  ASSERT_TRUE(ui.invoke("rdp_connect", Json::parse(R"({"req": {"name": "Lab", "address": "[fe80::1]:3390",
      "username": "bob", "save_profile": true}})"))
                  .contains("ok"));
  ui.script("import('/src/ui/rdpImport.js').then(m => m.refreshRdpProfiles());");
  ASSERT_EQ(rdp_count(ui, "#rdp-import-list [data-profile-id]", 5s), 1);
  EXPECT_NE(ui.script("return document.querySelector('#rdp-import-list [data-profile-id]').textContent;")
                .get<std::string>()
                .find("bob@[fe80::1]:3390"),
            std::string::npos);
  rdp_painted(ui);
  ui.screenshot("rdp", "saved-computers-dark");
  ui.script("document.querySelector('#rdp-import-list [data-profile-id] .btn-primary').click();");
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  EXPECT_EQ(ui.script("return document.getElementById('rdp-address').value;"), "[fe80::1]:3390");
  rdp_painted(ui);
  ui.screenshot("rdp", "connect-sheet-dark");
  ui.script("const a = document.getElementById('rdp-address'); a.value = 'two words';");
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return document.getElementById('rdp-error').hidden;") == false; }, 5s));
  rdp_painted(ui);
  ui.screenshot("rdp", "address-error-dark");
  {
    const Json full_size = ui.rect();
    ui.set_window_size(656, 620);
    EXPECT_TRUE(corvane_testkit::eventually([&] {
      return ui.script("const r = document.getElementById('rdp-connect').getBoundingClientRect();"
                       "return innerHeight <= 640 && r.bottom <= innerHeight && r.top >= 0;") == true;
    }, 10s));
    rdp_painted(ui);
    ui.screenshot("rdp", "connect-sheet-smallest-dark");
    ui.set_window_size(full_size["width"].get<int>(), full_size["height"].get<int>());
  }
  ui.click("#sheet-close");
  const std::string id = ui.invoke("rdp_list_profiles")["ok"][0]["id"].get<std::string>();
  open_rdp_certificate_sheet(ui, id);
  rdp_painted(ui);
  ui.screenshot("rdp", "certificate-sheet-dark");
}

// xdotool on the window's display.
corvane_testkit::ChildResult rdp_xdotool(ShellUi& ui, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = ui.display();
  o.timeout = 20s;
  return corvane_testkit::run_child(args, o);
}

// Waits for the program's .rdp chooser, makes it the active window, types
// `path` (when given) into its location entry until the entry holds it (read
// back through the clipboard: keys sent while the chooser was still taking
// focus can be lost), then presses `answer` until the chooser is gone (a key
// pressed while the location entry still completes only ends the completion).
void answer_rdp_chooser(ShellUi& ui, const std::optional<std::filesystem::path>& path, const std::string& answer) {
  const auto chooser_up = [&] { return rdp_xdotool(ui, {"search", "--name", "Import .rdp file"}).exit_code == 0; };
  ASSERT_TRUE(corvane_testkit::eventually(chooser_up, 20s)) << ui.program_stderr();
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        rdp_xdotool(ui, {"search", "--name", "Import .rdp file", "windowactivate", "--sync"});
        return rdp_xdotool(ui, {"getactivewindow", "getwindowname"}).out.starts_with("Import .rdp file");
      },
      20s));
  if (path) {
    std::string entry;
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] {
          rdp_xdotool(ui, {"key", "ctrl+l", "ctrl+a"});
          rdp_xdotool(ui, {"type", "--delay", "10", path->string()});
          rdp_xdotool(ui, {"key", "ctrl+a", "ctrl+c"});
          corvane_testkit::ChildOptions o;
          o.env["DISPLAY"] = ui.display();
          o.timeout = 5s;
          entry = corvane_testkit::run_child({"/usr/bin/xclip", "-selection", "clipboard", "-o"}, o).out;
          return entry == path->string();
        },
        30s))
        << "the location entry holds \"" << entry << "\"";
  }
  // A key pressed again after the chooser closed would reach the page
  // (Return would answer the dialog the import opens), so the next press
  // waits long enough for a loaded machine to have closed it.
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] {
        rdp_xdotool(ui, {"key", answer});
        return corvane_testkit::eventually([&] { return !chooser_up(); }, 5s);
      },
      30s));
}

// The import button's file chooser in the program: Escape changes nothing,
// a typed path saves the file as a computer and the page says what was not
// carried over.
TEST(RdpPages, ImportThroughTheFileChooser) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  for (const bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    RdpWindow w(dark);
    ASSERT_TRUE(w.ui->ready());
    ShellUi& ui = *w.ui;
    ASSERT_EQ(rdp_count(ui, "#rdp-import-list #btn-rdp-import", 20s), 1) << ui.program_stderr();
    const auto file = ui.home() / "Lab PC.rdp";
    std::ofstream(file) << "full address:s:lab.example:3390\r\nusername:s:CORP\\bob\r\n"
                           "gatewayhostname:s:gw.example\r\nsmart sizing:i:1\r\npassword 51:b:0100\r\n";

    ui.click("#btn-rdp-import");
    answer_rdp_chooser(ui, std::nullopt, "Escape");
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return ui.script("return document.getElementById('btn-rdp-import').disabled;") == false; }, 10s));
    EXPECT_EQ(ui.script("return document.getElementById('ui-modal').hidden;"), true);
    EXPECT_TRUE(w.profiles().empty());

    ui.click("#btn-rdp-import");
    answer_rdp_chooser(ui, file, "Return");
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 10s))
        << "saved computers file: " << w.profiles() << "\n" << ui.program_stderr();
    const std::string note = ui.text("#ui-modal-msg");
    EXPECT_TRUE(note.starts_with("The RDP connection was saved.")) << note;
    EXPECT_NE(note.find("gw.example"), std::string::npos) << note;
    rdp_painted(ui);
    ui.screenshot("rdp", dark ? "import-saved-dark" : "import-saved");
    ui.click("#ui-modal-ok");
    const std::string row = "#rdp-import-list [data-profile-id]";
    ASSERT_EQ(rdp_count(ui, row, 5s), 1);
    EXPECT_NE(ui.script("return document.querySelector(arguments[0]).textContent;", Json::array({row}))
                  .get<std::string>()
                  .find("Lab PC"),
              std::string::npos);
    const auto saved = ui.invoke("rdp_list_profiles")["ok"];
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["host"], "lab.example");
    EXPECT_EQ(saved[0]["domain"], "CORP");
    EXPECT_EQ(saved[0]["imported_options"]["warnings"],
              Json::parse(R"(["Unsupported or invalid setting on line 4 was skipped.",)"
                          R"("A stored password was skipped. Enter your password when connecting."])"));
    EXPECT_EQ(rdp_file_text(w.profiles()).find("D08C9DDF"), std::string::npos);
  }
}

// The X id of the window titled `title` on the window's display ("" while
// there is none).
std::string rdp_window_id(ShellUi& ui, const std::string& title) {
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = ui.display();
  const auto info = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", title}, o).out;
  const auto at = info.find("Window id: ");
  if (at == std::string::npos) return "";
  return info.substr(at + 11, info.find(' ', at + 11) - (at + 11));
}

// The colour at (x, y) of window `xid`, 0xRRGGBB.
std::optional<std::uint32_t> rdp_window_pixel(ShellUi& ui, const std::string& xid, int x, int y) {
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = ui.display();
  const auto out = corvane_testkit::run_child({"/bin/sh", "-c",
                                               "/usr/bin/xwd -silent -id " + xid +
                                                   " | /usr/bin/convert xwd:- -crop 1x1+" + std::to_string(x) +
                                                   "+" + std::to_string(y) + " -depth 8 txt:-"},
                                              o)
                       .out;
  const auto hash = out.find('#', out.find('\n'));
  if (hash == std::string::npos || hash + 7 > out.size()) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(out.substr(hash + 1, 6), nullptr, 16));
}

bool rdp_near(std::uint32_t got, std::uint32_t want) {
  for (int shift : {0, 8, 16}) {
    if (std::abs(static_cast<int>((got >> shift) & 0xff) - static_cast<int>((want >> shift) & 0xff)) > 8) return false;
  }
  return true;
}

// The colour shows in the session window; the window is then closed as the
// user would (openbox's Alt+F4) and goes.
void rdp_window_shows_then_close(ShellUi& ui, const std::string& title, std::uint32_t colour) {
  std::string xid;
  ASSERT_TRUE(corvane_testkit::eventually([&] { return !(xid = rdp_window_id(ui, title)).empty(); }, 20s))
      << ui.program_stderr();
  std::optional<std::uint32_t> pixel;
  EXPECT_TRUE(corvane_testkit::eventually([&] {
    pixel = rdp_window_pixel(ui, xid, 645, 428);
    return pixel && rdp_near(*pixel, colour);
  }, 30s)) << std::hex << pixel.value_or(0xDEAD);
  EXPECT_TRUE(corvane_testkit::close_by_window_manager(xid, {{"DISPLAY", ui.display()}}, [&] {
    return corvane_testkit::eventually([&] { return rdp_window_id(ui, title).empty(); }, 5s);
  }));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return ui.invoke("rdp_session_state")["ok"]["phase"] == "disconnected"; }, 10s))
      << ui.invoke("rdp_session_state").dump();
}

TEST(RdpPages, ConnectAcceptTheCertificateTypeThePasswordThenReconnectFromTheSavedList) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  constexpr std::uint32_t kColour = 0x2060C0;
  auto server = corvane_testkit::ShadowRdp::start_nla("tester", "shadow pw");
  server->painter().fill(0, 0, 640, 480, kColour);
  server->painter().sync();
  RdpWindow w(false);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;
  ASSERT_EQ(ui.find("#btn-rdp-connect:not([hidden])", 20s), 1) << ui.program_stderr();

  // A new user fills the sheet with no password.
  ui.click("#btn-rdp-connect");
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  rdp_type(ui, "rdp-name", "Shadow desk");
  rdp_type(ui, "rdp-address", "127.0.0.1:" + std::to_string(server->port()));
  rdp_type(ui, "rdp-username", "tester");
  // The moment the connect sheet goes, the user opens "Report a problem":
  // the certificate question waits behind it, and the main window comes
  // over the session's window that would hide it.
  ui.async_script(R"(
    const done = arguments[arguments.length - 1];
    import("/src/ui/bugReport.js").then((m) => {
      const backdrop = document.getElementById("sheet-backdrop");
      new MutationObserver((_, watch) => {
        if (backdrop.hidden) {
          watch.disconnect();
          m.openBugReportSheet();
        }
      }).observe(backdrop, { attributes: true });
      done(true);
    });
  )");
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.invoke("rdp_session_state")["ok"].contains("certificate"); }, 30s))
      << ui.program_stderr();
  EXPECT_EQ(ui.find("#sheet-backdrop[data-sheet=bug-report]"), 1);
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return rdp_xdotool(ui, {"getactivewindow", "getwindowname"}).out == "Corvane Desktop\n"; }, 10s))
      << rdp_xdotool(ui, {"getactivewindow", "getwindowname"}).out;
  EXPECT_FALSE(rdp_window_id(ui, "Shadow desk").empty());
  rdp_painted(ui);
  ui.screenshot("rdp", "question-behind-report-sheet");
  ui.click("#sheet-close");

  // The server's certificate is shown, as shadow.crt's digest.
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-certificate]", 30s), 1) << ui.program_stderr();
  EXPECT_EQ(ui.text("#rdp-fingerprint-plain"), server->pin_sha256());
  EXPECT_EQ(ui.text("#rdp-fingerprint-colonised"),
            corvane_desktop::rdp::profile::colonise_fingerprint(server->pin_sha256()));
  EXPECT_NE(ui.script("return document.getElementById('sheet-body').textContent;").get<std::string>().find(
                "Issued to"),
            std::string::npos);
  rdp_painted(ui);
  ui.screenshot("rdp", "live-certificate-sheet");
  ui.click("#rdp-cert-accept");

  // Then the password.
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-session-password]", 30s), 1) << ui.program_stderr();
  rdp_painted(ui);
  ui.screenshot("rdp", "session-password-sheet");
  rdp_type(ui, "rdp-session-password", "shadow pw");
  ui.keys({"Enter"}, "#rdp-session-password");  // Enter answers, as the button does
  rdp_window_shows_then_close(ui, "Shadow desk", kColour);

  // The profile holds its pin; no password went into a file or the log.
  const Json listed = ui.invoke("rdp_list_profiles");
  ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["ok"][0]["pinned_cert_sha256"], server->pin_sha256());
  EXPECT_EQ(rdp_file_text(w.profiles()).find("shadow pw"), std::string::npos);
  EXPECT_EQ(ui.log().find("shadow pw"), std::string::npos);

  // Reconnecting from the saved list asks nothing but the password typed in
  // the sheet.
  const std::string id = listed["ok"][0]["id"].get<std::string>();
  ui.script("import('/src/ui/rdpImport.js').then(m => m.refreshRdpProfiles());");
  const std::string row = "#rdp-import-list [data-profile-id='" + id + "']";
  ASSERT_EQ(rdp_count(ui, row, 5s), 1);
  ui.script("document.querySelector(arguments[0] + ' .btn-primary').click();", Json::array({row}));
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  rdp_type(ui, "rdp-password", "shadow pw");
  ui.click("#rdp-connect");
  std::string xid;
  ASSERT_TRUE(corvane_testkit::eventually([&] { return !(xid = rdp_window_id(ui, "Shadow desk")).empty(); }, 20s));
  EXPECT_TRUE(corvane_testkit::eventually(
      [&] { return ui.invoke("rdp_session_state")["ok"]["phase"] == "connected"; }, 30s))
      << ui.invoke("rdp_session_state").dump();
  EXPECT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-certificate]"), 0);
  EXPECT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-session-password]"), 0);
  rdp_window_shows_then_close(ui, "Shadow desk", kColour);
}

// Where the inside of the window titled `title` is on the screen, as
// xwininfo reports it (below the window manager's title bar): {X, Y,
// WIDTH, HEIGHT}; empty while there is none.
std::map<std::string, int> rdp_window_geometry(ShellUi& ui, const std::string& title) {
  corvane_testkit::ChildOptions o;
  o.env["DISPLAY"] = ui.display();
  const auto out = corvane_testkit::run_child({"/usr/bin/xwininfo", "-name", title}, o).out;
  std::map<std::string, int> g;
  const std::pair<const char*, const char*> fields[] = {
      {"Absolute upper-left X:", "X"}, {"Absolute upper-left Y:", "Y"}, {"Width:", "WIDTH"}, {"Height:", "HEIGHT"}};
  for (const auto& [label, key] : fields) {
    const auto at = out.find(label);
    if (at != std::string::npos) g[key] = std::stoi(out.substr(at + std::strlen(label)));
  }
  return g;
}

// A window of another program that offers `items` (paths, or URIs as
// written) as text/uri-list when dragged, placed right of the main window.
struct RdpDragSource {
  std::unique_ptr<corvane_testkit::BackgroundChild> child;
  std::map<std::string, int> at;
  RdpDragSource(ShellUi& ui, const std::vector<std::string>& items, int x = 1400) {
    std::vector<std::string> argv{"/usr/bin/python3", corvane_testkit::source_path("testkit/scripts/drag_source.py").string(),
                                  std::to_string(x), "40"};
    argv.insert(argv.end(), items.begin(), items.end());
    corvane_testkit::ChildOptions o;
    o.env["DISPLAY"] = ui.display();
    o.env["NO_AT_BRIDGE"] = "1";
    child = std::make_unique<corvane_testkit::BackgroundChild>(argv, o);
    EXPECT_TRUE(corvane_testkit::line_starting(*child, "ready", 20s));
    corvane_testkit::eventually([&] { return (at = rdp_window_geometry(ui, "corvane drag source")).size() == 4; }, 10s);
  }
  // Drags from the middle of the source to (x, y) on the screen, as a hand
  // would: press, a first move past GTK's threshold, the way there, a last
  // small move over the target, release. The source's "end" line.
  std::string drag_to(ShellUi& ui, int x, int y) {
    const int sx = at["X"] + 60, sy = at["Y"] + 60;
    const auto move = [](int mx, int my) { return std::vector<std::string>{"mousemove", std::to_string(mx), std::to_string(my)}; };
    std::vector<std::string> steps;
    const auto add = [&](std::vector<std::string> more) { steps.insert(steps.end(), more.begin(), more.end()); };
    add(move(sx, sy));
    add({"sleep", "0.2", "mousedown", "1", "sleep", "0.2"});
    add(move(sx - 20, sy + 10));
    add({"sleep", "0.3"});
    add(move((sx + x) / 2, (sy + y) / 2));
    add({"sleep", "0.3"});
    add(move(x, y));
    add({"sleep", "0.3"});
    add(move(x + 3, y + 3));
    add({"sleep", "0.5", "mouseup", "1"});
    EXPECT_EQ(rdp_xdotool(ui, steps).exit_code, 0);
    return corvane_testkit::line_starting(*child, "end", 10s).value_or("no end");
  }
};

// Files dragged from another program onto the device list: the shell hands
// the page their local paths and where they fell, and the page imports only the
// .rdp file; a drop while that import still runs (its note is open) does
// nothing.
TEST(RdpPages, DropFilesOnTheDeviceList) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  RdpWindow w(false, 1600);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;
  ASSERT_EQ(rdp_count(ui, "#rdp-import-list #btn-rdp-import", 20s), 1) << ui.program_stderr();
  const auto rdp = ui.home() / "Lab PC.rdp";
  const auto txt = ui.home() / "notes.txt";
  const auto other = ui.home() / "Other.RDP";
  std::ofstream(rdp) << "full address:s:lab.example:3390\r\nusername:s:bob\r\n";
  std::ofstream(txt) << "full address:s:txt.example\r\n";
  std::ofstream(other) << "full address:s:other.example\r\n";
  // A second listener beside the import section's sees what each drop carried.
  ui.script("window.__drops = []; __CORVANE__.onFileDrop(d => window.__drops.push(d));");

  std::map<std::string, int> main;
  ASSERT_TRUE(corvane_testkit::eventually([&] { return (main = rdp_window_geometry(ui, "Corvane Desktop")).size() == 4; }, 10s));
  const Json list = ui.rect("#list");
  const int tx = main["X"] + list["x"].get<int>() + list["width"].get<int>() / 2;
  const int ty = main["Y"] + list["y"].get<int>() + std::min(60, list["height"].get<int>() / 2);

  // Beside the two files, a web address and a file of another machine,
  // which are no paths here.
  RdpDragSource both(ui, {rdp.string(), "https://example.com/remote.rdp", txt.string(),
                          "file://elsewhere.example/srv/far.rdp"});
  ASSERT_EQ(both.at.size(), 4u) << "the drag source did not show";
  EXPECT_EQ(both.drag_to(ui, tx, ty), "end copy");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return window.__drops.length;") == 1; }, 10s))
      << ui.program_stderr();
  const Json drop = ui.script("return window.__drops[0];");
  EXPECT_EQ(drop["paths"], Json::array({rdp.string(), txt.string()}));
  EXPECT_NEAR(drop["position"]["x"].get<double>(), tx + 3 - main["X"], 2);
  EXPECT_NEAR(drop["position"]["y"].get<double>(), ty + 3 - main["Y"], 2);
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 10s))
      << ui.program_stderr();
  EXPECT_TRUE(ui.text("#ui-modal-msg").starts_with("The RDP connection was saved."));
  rdp_painted(ui);
  ui.screenshot("rdp", "drop-imported");

  // The import is still running while its note is open: this drop reaches
  // the page and imports nothing.
  RdpDragSource late(ui, {other.string()});
  EXPECT_EQ(late.drag_to(ui, tx, ty), "end copy");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return window.__drops.length;") == 2; }, 10s));
  ui.click("#ui-modal-ok");
  ASSERT_EQ(rdp_count(ui, "#rdp-import-list [data-profile-id]", 5s), 1);
  const Json saved = ui.invoke("rdp_list_profiles")["ok"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["host"], "lab.example");
  EXPECT_EQ(ui.script("return document.getElementById('ui-modal').hidden;"), true);
}

// A saved computer whose pinned certificate is an earlier one of the
// server's: reconnecting from the saved list shows the mismatch and asks
// nothing; the pin stays.
TEST(RdpPages, ASavedComputerPresentingANewCertificateIsRefused) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  const std::string earlier = corvane_testkit::ShadowRdp::start_tls()->pin_sha256();
  auto server = corvane_testkit::ShadowRdp::start_nla("tester", "shadow pw");
  ASSERT_NE(server->pin_sha256(), earlier);
  RdpWindow w(false);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;
  ASSERT_EQ(ui.find("#btn-rdp-connect:not([hidden])", 20s), 1) << ui.program_stderr();
  const Json accepted = ui.invoke("rdp_connect", {{"req", {{"name", "Shadow desk"},
                                                           {"address", "127.0.0.1:" + std::to_string(server->port())},
                                                           {"username", "tester"},
                                                           {"save_profile", true}}}});
  ASSERT_TRUE(accepted.contains("ok")) << accepted.dump();
  const std::string id = accepted["ok"]["profile_id"].get<std::string>();
  ASSERT_TRUE(ui.invoke("rdp_pin_certificate", {{"profileId", id}, {"fingerprintHex", earlier}}).contains("ok"));

  ui.script("import('/src/ui/rdpImport.js').then(m => m.refreshRdpProfiles());");
  const std::string row = "#rdp-import-list [data-profile-id='" + id + "']";
  ASSERT_EQ(rdp_count(ui, row, 5s), 1);
  ui.script("document.querySelector(arguments[0] + ' .btn-primary').click();", Json::array({row}));
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  rdp_type(ui, "rdp-password", "shadow pw");
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 30s))
      << ui.program_stderr();
  EXPECT_TRUE(ui.text("#ui-modal-msg").starts_with("The fingerprint does not match the one you accepted")) << ui.text("#ui-modal-msg");
  EXPECT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-certificate]"), 0);
  EXPECT_TRUE(rdp_window_id(ui, "Shadow desk").empty());
  rdp_painted(ui);
  ui.screenshot("rdp", "certificate-mismatch");
  ui.click("#ui-modal-ok");
  EXPECT_EQ(ui.invoke("rdp_list_profiles")["ok"][0]["pinned_cert_sha256"], earlier);
  EXPECT_EQ(ui.log().find("shadow pw"), std::string::npos);
}

// The SHA-256 fingerprints ("SHA256:...") of the daemon's host keys.
std::vector<std::string> rdp_host_key_fingerprints(const corvane_testkit::TestSshd& sshd) {
  std::vector<std::string> out;
  for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
    const auto listed = corvane_testkit::run_child({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", sshd.host_key(type).string()}).out;
    const auto at = listed.find("SHA256:");
    if (at != std::string::npos) out.push_back(listed.substr(at, listed.find(' ', at) - at));
  }
  return out;
}

// Fills the open connect sheet for the shadow server reached through the
// jump host with its password user.
void rdp_fill_jump_sheet(ShellUi& ui, const std::string& name, std::uint16_t rdp_port, int ssh_port) {
  rdp_type(ui, "rdp-name", name);
  rdp_type(ui, "rdp-address", "127.0.0.1:" + std::to_string(rdp_port));
  rdp_type(ui, "rdp-username", "tester");
  rdp_type(ui, "rdp-password", "shadow pw");
  ui.click("#rdp-ssh-enabled");
  rdp_type(ui, "rdp-ssh-host", "127.0.0.1:" + std::to_string(ssh_port));
  rdp_type(ui, "rdp-ssh-user", corvane_testkit::TestSshd::kPasswordUser);
  ui.script("const s = document.getElementById('rdp-ssh-auth'); s.value = 'password';"
            "s.dispatchEvent(new Event('change'));");
  ASSERT_GT(ui.script("return document.getElementById('rdp-ssh-password').getClientRects().length;").get<int>(), 0);
  rdp_type(ui, "rdp-ssh-password", corvane_testkit::TestSshd::kPassword);
}

// "Reach through an SSH host": the trust question shows the jump host's
// fingerprint and the session connects through it. Closing the sheet while
// that question is open stops the start before rdp_start_session: nothing
// is saved, no session starts and the jump host sees no login.
TEST(RdpPages, ReachThroughAnSshHost) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Root);
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  constexpr std::uint32_t kColour = 0x30A050;
  corvane_testkit::TestSshd sshd(corvane_testkit::TestSshd::Mode::Password);
  ASSERT_TRUE(sshd.start()) << sshd.error;
  auto server = corvane_testkit::ShadowRdp::start_nla("tester", "shadow pw");
  server->painter().fill(0, 0, 640, 480, kColour);
  server->painter().sync();
  RdpWindow w(false);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;
  ASSERT_EQ(ui.find("#btn-rdp-connect:not([hidden])", 20s), 1) << ui.program_stderr();
  const auto logins = [&] {
    const std::string log = sshd.log();
    int n = 0;
    for (auto at = log.find("Accepted password"); at != std::string::npos; at = log.find("Accepted password", at + 1)) ++n;
    return n;
  };
  const std::string jump = std::string(corvane_testkit::TestSshd::kPasswordUser) + "@127.0.0.1:" + std::to_string(sshd.port);

  ui.click("#btn-rdp-connect");
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  rdp_fill_jump_sheet(ui, "Jump desk", server->port(), sshd.port);
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 20s))
      << ui.program_stderr();
  const std::string question = ui.text("#ui-modal-msg");
  EXPECT_TRUE(question.starts_with("Trust this SSH host?")) << question;
  EXPECT_NE(question.find(jump), std::string::npos) << question;
  const auto at = question.find("SHA256:");
  ASSERT_NE(at, std::string::npos) << question;
  const auto keys = rdp_host_key_fingerprints(sshd);
  EXPECT_NE(std::find(keys.begin(), keys.end(), question.substr(at, question.find_first_of(" \n", at) - at)), keys.end())
      << question;
  EXPECT_EQ(logins(), 0);
  rdp_painted(ui);
  ui.screenshot("rdp", "ssh-trust-question");
  ui.click("#ui-modal-ok");

  // The server's own certificate, then its desktop through the tunnel.
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-certificate]", 30s), 1) << ui.program_stderr();
  EXPECT_EQ(ui.text("#rdp-fingerprint-plain"), server->pin_sha256());
  ui.click("#rdp-cert-accept");
  rdp_window_shows_then_close(ui, "Jump desk", kColour);
  EXPECT_EQ(logins(), 1) << sshd.log();
  const Json listed = ui.invoke("rdp_list_profiles")["ok"];
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["reach_via_ssh"]["port"], sshd.port);
  EXPECT_EQ(ui.log().find(corvane_testkit::TestSshd::kPassword), std::string::npos);

  // A new computer through the same jump: the sheet is closed while the
  // question is open (the question's backdrop covers the sheet, so its
  // close button is pressed from the page), then the question is answered.
  ui.click("#btn-rdp-connect");
  ASSERT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-connect]", 5s), 1);
  rdp_fill_jump_sheet(ui, "Never started", server->port(), sshd.port);
  ui.click("#rdp-connect");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 20s));
  EXPECT_TRUE(ui.text("#ui-modal-msg").starts_with("Trust this SSH host?"));
  ui.script("document.getElementById('sheet-close').click();");
  ASSERT_EQ(ui.find("#sheet-backdrop:not([hidden])"), 0);
  ui.click("#ui-modal-ok");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ui.invoke("rdp_list_profiles")["ok"].size(), 1u);
  EXPECT_EQ(ui.invoke("rdp_session_state")["ok"]["phase"], "disconnected") << ui.invoke("rdp_session_state").dump();
  EXPECT_TRUE(rdp_window_id(ui, "Never started").empty());
  EXPECT_EQ(logins(), 1) << sshd.log();
  EXPECT_EQ(ui.find("#sheet-backdrop[data-sheet=rdp-certificate]"), 0);
}

// At a scale of 2 the drop's position is in device pixels, twice the
// page's: the page divides it back and finds the device list.
TEST(RdpPages, DropPositionInDevicePixelsAtScaleTwo) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  RdpWindow w(false, 3200, 1800, 2);
  ASSERT_TRUE(w.ui->ready());
  ShellUi& ui = *w.ui;
  ASSERT_EQ(rdp_count(ui, "#rdp-import-list #btn-rdp-import", 20s), 1) << ui.program_stderr();
  EXPECT_EQ(ui.script("return window.devicePixelRatio;"), 2);
  const auto rdp = ui.home() / "Scaled.rdp";
  std::ofstream(rdp) << "full address:s:scaled.example\r\n";
  ui.script("window.__drops = []; __CORVANE__.onFileDrop(d => window.__drops.push(d));");
  std::map<std::string, int> main;
  ASSERT_TRUE(corvane_testkit::eventually([&] { return (main = rdp_window_geometry(ui, "Corvane Desktop")).size() == 4; }, 10s));
  const Json list = ui.rect("#list");
  const int tx = main["X"] + 2 * (list["x"].get<int>() + list["width"].get<int>() / 2);
  const int ty = main["Y"] + 2 * (list["y"].get<int>() + std::min(60, list["height"].get<int>() / 2));

  RdpDragSource source(ui, {rdp.string()}, 3000);
  ASSERT_EQ(source.at.size(), 4u) << "the drag source did not show";
  EXPECT_EQ(source.drag_to(ui, tx, ty), "end copy");
  ASSERT_TRUE(corvane_testkit::eventually([&] { return ui.script("return window.__drops.length;") == 1; }, 10s))
      << ui.program_stderr();
  const Json drop = ui.script("return window.__drops[0];");
  EXPECT_NEAR(drop["position"]["x"].get<double>(), tx + 3 - main["X"], 2);
  EXPECT_NEAR(drop["position"]["y"].get<double>(), ty + 3 - main["Y"], 2);
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script("return !document.getElementById('ui-modal').hidden;") == true; }, 10s));
  ui.click("#ui-modal-ok");
  const Json saved = ui.invoke("rdp_list_profiles")["ok"];
  ASSERT_EQ(saved.size(), 1u) << saved.dump();
  EXPECT_EQ(saved[0]["host"], "scaled.example");
}

}  // namespace
