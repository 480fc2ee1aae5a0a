// The status item on a private session bus: python3-dbusmock stands as the
// StatusNotifierWatcher and gdbus reads the item and its menu as a tray host
// does, and clicks an entry. The item starts with no watcher on the bus,
// is taken up once one comes and reports it gone when it leaves.
//
// The case runs in a child of this program on a session bus of its own.
#include "corvane_platform_linux/tray.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "corvane_platform_linux/main_loop.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/private_bus.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/tray_watcher.h"
#include "corvane_testkit/xvfb_gtk.h"

namespace tray_item_test {
namespace {

using namespace std::chrono_literals;
namespace tray = corvane_platform_linux::tray;
namespace main_loop = corvane_platform_linux::main_loop;
using corvane_testkit::TrayItemClient;
using corvane_testkit::XvfbGtk;

// Follows one status item from a bus without a watcher, through registration, property and menu
// reads, live changes and clicks, to the watcher's departure. The test body runs twice: the first
// pass finds this variable unset and only starts the child, and the child does the real work. The
// item's callbacks record into a shared `Seen`, which the worker polls with `eventually`, while
// changes to the item itself go through `main_loop::on_main`.
constexpr const char* kChildFlag = "CORVANE_TRAY_ITEM_CHILD";
// The last part is the item's id, "corvane-test-tray", with its dashes turned into underscores,
// since D-Bus object paths allow no dashes.
constexpr const char* kItemPath = "/org/ayatana/NotificationItem/corvane_test_tray";

// Collects what the callbacks report, in order. `mu` guards both vectors, and readers take a copy
// under the lock so that a comparison never runs on a vector that is being appended to.
struct Seen {
  std::mutex mu;
  std::vector<std::string> activated;
  std::vector<bool> connection;
  std::vector<std::string> activated_copy() {
    std::lock_guard lock(mu);
    return activated;
  }
  std::vector<bool> connection_copy() {
    std::lock_guard lock(mu);
    return connection;
  }
};

TEST(TrayItem, OnAWatcherItShowsItsMenuAndTakesClicks) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  // The parent's result is the child's exit code, with the child's output shown on failure. The
  // return keeps the parent from going on to build an item on its own bus.
  if (std::getenv(kChildFlag) == nullptr) {
    const auto run =
        corvane_testkit::run_case_on_own_session_bus("TrayItem.OnAWatcherItShowsItsMenuAndTakesClicks", kChildFlag);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return;
  }
  ASSERT_FALSE(XvfbGtk::display().empty()) << "Xvfb or GTK did not start";
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  corvane_testkit::TempDir icons;
  // Shared ownership, because the callbacks hold their own copies of the pointer and so keep the
  // record alive for as long as they exist.
  auto seen = std::make_shared<Seen>();

  tray::ItemSettings settings;
  settings.id = "corvane-test-tray";
  settings.icon_folder = icons.path();
  settings.icon = "tray-none";
  settings.title = "Corvane";
  // The empty braces make the separator, which counts as an entry of its own: the menu read back
  // has four, with the separator at index 1 and "tray-pause" at index 3.
  settings.menu = {{"tray-open", "Open Corvane", true}, {}, {"tray-status", "Hosting: off", false},
                   {"tray-pause", "Pause incoming connections", false}};
  settings.on_activate = [seen](const std::string& id) {
    std::lock_guard lock(seen->mu);
    seen->activated.push_back(id);
  };
  settings.on_connection = [seen](bool connected) {
    std::lock_guard lock(seen->mu);
    seen->connection.push_back(connected);
  };
  auto item = tray::make_status_item(settings, [](std::string_view) { return std::optional<std::string>(); });
  ASSERT_TRUE(item) << "no tray backend";

  XvfbGtk::run_on_worker([&] {
    // No watcher yet: the item says it has none.
    ASSERT_TRUE(corvane_testkit::eventually([&] { return seen->connection_copy() == std::vector<bool>{false}; }, 10s));

    auto watcher = corvane_testkit::TrayWatcher::start(address);
    // The whole history is compared, not just the latest state, so a repeated or missing report
    // would fail here too.
    ASSERT_TRUE(corvane_testkit::eventually(
        [&] { return seen->connection_copy() == std::vector<bool>{false, true}; }, 10s));
    EXPECT_EQ(watcher->registered_items(), std::vector<std::string>{kItemPath});

    auto client = TrayItemClient::of_process(address, ::getpid(), kItemPath);
    ASSERT_TRUE(client);
    // The client returns values in GVariant's text form, where a string carries single quotes.
    EXPECT_EQ(client->property("Id"), "'corvane-test-tray'");
    EXPECT_EQ(client->property("Category"), "'ApplicationStatus'");
    EXPECT_EQ(client->property("Status"), "'Active'");
    EXPECT_EQ(client->property("Title"), "'Corvane'");
    EXPECT_EQ(client->property("IconName"), "'tray-none'");
    EXPECT_EQ(client->property("IconThemePath"), "'" + icons.path().string() + "'");

    auto menu = client->menu();
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].label, "Open Corvane");
    EXPECT_TRUE(menu[0].enabled);
    EXPECT_TRUE(menu[1].separator);
    EXPECT_EQ(menu[2].label, "Hosting: off");
    EXPECT_FALSE(menu[2].enabled);
    EXPECT_EQ(menu[3].label, "Pause incoming connections");
    EXPECT_FALSE(menu[3].enabled);

    ASSERT_TRUE(main_loop::on_main(5s, [&] {
      item->set_label("tray-status", "Hosting: accepting");
      item->set_label("tray-pause", "Resume incoming connections");
      item->set_enabled("tray-pause", true);
      // An id that is not in the menu must change nothing; the check below still expects four
      // entries.
      item->set_label("no-such-entry", "ignored");
      item->set_icon("tray-viewed");
      item->set_title("Corvane — transferring 1 file…");
    }));
    EXPECT_TRUE(corvane_testkit::eventually([&] {
      // Each try replaces `menu`, so the clicks further down use the entry ids of the last layout
      // read.
      menu = client->menu();
      return menu.size() == 4 && menu[2].label == "Hosting: accepting" && menu[3].enabled &&
             menu[3].label == "Resume incoming connections";
    }, 10s)) << (menu.size() == 4 ? menu[3].label : "a menu of another size");
    EXPECT_TRUE(corvane_testkit::eventually([&] { return client->property("IconName") == "'tray-viewed'"; }, 10s));
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return client->property("Title") == "'Corvane — transferring 1 file…'"; }, 10s))
        << client->property("Title");

    client->click(menu[3].id);
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return seen->activated_copy() == std::vector<std::string>{"tray-pause"}; }, 10s));
    // The enabled entry is clicked right after this one. Had the disabled click been reported,
    // "tray-status" would be in the list and the exact comparison could not match.
    client->click(menu[2].id);  // disabled: nothing
    client->click(menu[0].id);
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return seen->activated_copy() == std::vector<std::string>{"tray-pause", "tray-open"}; }, 10s))
        << [&] {
             std::string all;
             for (const auto& id : seen->activated_copy()) all += id + " ";
             return all;
           }();

    // The watcher leaves the bus.
    watcher.reset();
    EXPECT_TRUE(corvane_testkit::eventually(
        [&] { return seen->connection_copy() == std::vector<bool>{false, true, false}; }, 10s));

    // The item is released on the main thread, like the changes made to it above. The result of
    // `on_main` is not looked at here; the check after the worker shows that the reset ran.
    main_loop::on_main(5s, [&] { item.reset(); });
  });
  EXPECT_FALSE(item);
}

}  // namespace
}  // namespace tray_item_test
