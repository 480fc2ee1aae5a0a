// Names a peer or a file chose, drawn by the program's pages: paired hosts
// and devices, saved and imported RDP connections (a profile's name, user
// and host) and the session history, each with a direction control of every
// kind and with markup, in the real window. In every section that lists
// them, and in the device panels, no text node and no tooltip holds a
// direction control (so none reorders what is drawn), the markup is text
// (no element is made from it) and each name reads in its own order, the
// control shown as U+FFFD.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane_core/paired_record.h"
#include "corvane_core/session_history.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "page_steps.h"

namespace drawn_names_xvfb_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

const std::vector<std::string> kControls{"\u202A", "\u202B", "\u202C", "\u202D", "\u202E",
                                         "\u2066", "\u2067", "\u2068", "\u2069"};

// The page's drawn text: every text node and tooltip of the document (a
// long name shows whole in its tooltip), the
// direction controls found in them, and the elements a name's markup would
// have made.
constexpr const char* kDrawn = R"JS(
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
let text = "";
const controls = [];
for (let n = walker.nextNode(); n; n = walker.nextNode()) {
  text += n.data + "\n";
  for (const c of n.data) if (/[\u202A-\u202E\u2066-\u2069]/.test(c)) controls.push(c.codePointAt(0).toString(16));
}
for (const e of document.querySelectorAll("[title]")) {
  text += e.title + "\n";
  for (const c of e.title) if (/[\u202A-\u202E\u2066-\u2069]/.test(c)) controls.push("title " + c.codePointAt(0).toString(16));
}
return { text, controls, markup: document.querySelectorAll("b.hostile, i.hostile, img.hostile").length };
)JS";

corvane_core::storage::PairedClient peer(const std::string& id, const std::string& name) {
  corvane_core::storage::PairedClient p;
  p.user_id = id;
  p.public_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
  p.paired_at = 1700000000;
  p.name = name;
  return p;
}

// "Desk" + a control + "exe.gnp" for each control, and names with markup.
std::vector<std::string> hostile_names(const std::string& stem) {
  std::vector<std::string> names;
  for (const auto& c : kControls) names.push_back(stem + c + "gnp.exe");
  names.push_back("<b class=\"hostile\">" + stem + "</b><img class=\"hostile\" src=x>");
  return names;
}

// The drawn form of a hostile name: each control as U+FFFD.
std::string drawn(std::string name) {
  for (const auto& c : kControls) {
    for (std::size_t at; (at = name.find(c)) != std::string::npos;) name.replace(at, c.size(), "\uFFFD");
  }
  return name;
}

void expect_drawn_by_the_rule(ShellUi& ui, const std::vector<std::string>& names, const std::string& where) {
  const Json page = ui.script(kDrawn);
  EXPECT_EQ(page["controls"], Json::array()) << where;
  EXPECT_EQ(page["markup"], 0) << where;
  const std::string text = page["text"].get<std::string>();
  for (const auto& name : names) {
    EXPECT_NE(text.find(drawn(name)), std::string::npos) << where << ": " << drawn(name) << "\n" << text;
  }
}

TEST(DrawnNames, HostileNamesAreTextInTheirOwnOrderOnEveryPageThatListsThem) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  const auto hosts = hostile_names("Desk");
  const auto clients = hostile_names("Phone");
  const auto history = hostile_names("photo");
  corvane_testkit::ShellUiOptions o;
  o.env["CORVANE_TEST_DISABLE_MDNS_BROWSE"] = "1";
  o.prepare = [&](const ShellUi& shell) {
    prepare_unreachable_servers(shell);
    std::vector<corvane_core::storage::PairedClient> host_list, client_list;
    for (std::size_t i = 0; i < hosts.size(); ++i) host_list.push_back(peer("host-" + std::to_string(i), hosts[i]));
    for (std::size_t i = 0; i < clients.size(); ++i) {
      client_list.push_back(peer("client-" + std::to_string(i), clients[i]));
    }
    std::ofstream(shell.app_dir() / "paired-hosts") << *corvane_core::storage::paired_roster_to_json(host_list);
    std::ofstream(shell.app_dir() / "paired-clients") << *corvane_core::storage::paired_roster_to_json(client_list);
    std::vector<corvane_core::storage::SessionHistoryRecord> records;
    for (std::size_t i = 0; i < history.size(); ++i) {
      corvane_core::storage::SessionHistoryRecord r;
      r.id = "h-" + std::to_string(i);
      r.client_device_id = "host-" + std::to_string(i);
      r.client_name = history[i];
      r.start_unix = 1700000000 + static_cast<std::int64_t>(i) * 100;
      r.end_unix = r.start_unix + 60;
      r.transport = "lan";
      records.push_back(r);
    }
    std::ofstream(shell.app_dir() / "session-history") << *corvane_core::storage::session_history_to_json(records);
  };
  ShellUi ui(std::move(o));
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);

  // Saved and imported RDP connections: a name, a user and a host each with a control.
  const std::vector<std::string> rdp_names{"Office\u202Egnp.exe", "<i class=\"hostile\">Lab</i>"};
  for (std::size_t i = 0; i < rdp_names.size(); ++i) {
    const Json saved = ui.invoke("rdp_connect", Json{{"req", Json{{"name", rdp_names[i]},
                                                                   {"address", "host" + kControls[i] + ".example"},
                                                                   {"username", "bob" + kControls[i + 2]},
                                                                   {"save_profile", true}}}});
    ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  }
  const fs::path rdp_file = ui.home() / "imported.rdp";
  std::ofstream(rdp_file) << "full address:s:imported\u2067.example\r\nusername:s:carol\u202B\r\n";
  const Json imported = ui.invoke("rdp_import_file", Json{{"path", rdp_file.string()}});
  ASSERT_TRUE(imported.contains("ok")) << imported.dump();
  // The page reads the saved connections when it starts.
  ui.restart();
  ASSERT_TRUE(ui.ready()) << ui.session_error();
  ASSERT_EQ(ui.find("#rail", 20s), 1);

  // Devices: the list, each device's panel, the RDP connections.
  go(ui, "history");
  go(ui, "devices");
  std::vector<std::string> all = hosts;
  all.insert(all.end(), clients.begin(), clients.end());
  all.insert(all.end(), rdp_names.begin(), rdp_names.end());
  all.insert(all.end(), {"bob\u202C@host\u202A.example:3389", "bob\u202D@host\u202B.example:3389",
                         "carol\u202B@imported\u2067.example:3389"});
  ASSERT_TRUE(corvane_testkit::eventually([&] {
    return ui.script(kDrawn)["text"].get<std::string>().find(drawn("carol\u202B@imported\u2067.example:3389")) !=
           std::string::npos;
  }, 10s)) << ui.script(kDrawn)["text"].get<std::string>();
  expect_drawn_by_the_rule(ui, all, "devices");
  shot(ui, "drawn-names", "devices");
  const int rows = ui.script("return document.querySelectorAll('#list [data-key]').length;").get<int>();
  ASSERT_GE(rows, static_cast<int>(hosts.size() + clients.size()));
  for (int i = 0; i < rows; ++i) {
    ui.script("document.querySelectorAll('#list [data-key]')[arguments[0]].click();", Json::array({i}));
    painted(ui);
    const Json page = ui.script(kDrawn);
    EXPECT_EQ(page["controls"], Json::array()) << "device panel " << i;
    EXPECT_EQ(page["markup"], 0) << "device panel " << i;
  }
  shot(ui, "drawn-names", "device-panel");

  // History.
  go(ui, "history");
  ASSERT_TRUE(corvane_testkit::eventually(
      [&] { return ui.script(kDrawn)["text"].get<std::string>().find(drawn(history[0])) != std::string::npos; }, 10s));
  expect_drawn_by_the_rule(ui, history, "history");
  shot(ui, "drawn-names", "history");

  // The other sections draw by the same rule.
  for (const char* section : {"sessions", "updates", "settings"}) {
    go(ui, section);
    painted(ui);
    const Json page = ui.script(kDrawn);
    EXPECT_EQ(page["controls"], Json::array()) << section;
    EXPECT_EQ(page["markup"], 0) << section;
  }
}

}  // namespace
}  // namespace drawn_names_xvfb_test
