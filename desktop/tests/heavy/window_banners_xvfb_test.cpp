// The banner strip in the program's window on an X server without XTEST,
// tried as a new user would: the strip says why this machine cannot be
// hosted, with no button; switching hosting on raises the backend's error,
// Dismiss hides it at once, and the next failed start raises it again.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "corvane_testkit/eventually.h"
#include "corvane_testkit/resources.h"
#include "corvane_testkit/shell_ui.h"
#include "page_steps.h"

namespace window_banners_xvfb_test {
namespace {

using namespace std::chrono_literals;
using corvane_testkit::eventually;
using corvane_testkit::ShellUi;
using Json = ShellUi::Json;
using namespace page_steps;

Json banner(ShellUi& ui, const std::string& key) {
  return ui.script("const b = document.querySelector(`#banners [data-banner='${arguments[0]}']`);"
                   "if (!b) return null;"
                   "const note = b.querySelector('.banner-note');"
                   "return {text: b.firstChild.textContent, note: note ? note.textContent : null,"
                   " buttons: [...b.querySelectorAll('button')].map(x => x.textContent)};",
                   Json::array({key}));
}

// Presses the hosting switch and takes the alert a refused start shows.
void switch_hosting_on(ShellUi& ui) {
  ui.click("[data-hosting-switch]");
  ASSERT_TRUE(eventually([&] { return !banner(ui, "host-error").is_null() || ui.find("#ui-modal:not([hidden])") == 1; }, 30s))
      << ui.invoke("get_status").dump();
  if (ui.find("#ui-modal:not([hidden])") == 1) {
    ADD_FAILURE() << "the start answered: " << text_of(ui, "#ui-modal-msg");
    answer_dialog(ui, true);
  }
}

TEST(WindowBanners, WithoutXtestHostingFailsVisiblyAndItsErrorDismisses) {
  CORVANE_REQUIRE_RESOURCE(corvane_testkit::Resource::Xvfb);
  corvane_testkit::ShellUiOptions options;
  options.x_args = {"-extension", "XTEST"};
  ShellUi ui(options);
  ASSERT_TRUE(ui.ready()) << ui.session_error() << "\n" << ui.program_stderr();
  ASSERT_EQ(ui.find("#rail", 20s), 1);
  go(ui, "devices");

  ASSERT_TRUE(eventually([&] { return !banner(ui, "permissions").is_null(); }, 10s)) << ui.invoke("check_permissions").dump();
  const Json perms = banner(ui, "permissions");
  EXPECT_EQ(perms["text"].get<std::string>().rfind("Corvane cannot host this machine: ", 0), 0u) << perms.dump();
  EXPECT_EQ(perms["note"], "Run Corvane Desktop in an X11 session with XTEST.") << perms.dump();
  EXPECT_EQ(perms["buttons"], Json::array()) << perms.dump();

  ASSERT_EQ(ui.find("[data-hosting-switch]", 10s), 1) << text_of(ui, "#inspector");
  switch_hosting_on(ui);
  ASSERT_TRUE(eventually([&] { return !banner(ui, "host-error").is_null(); }, 10s));
  const Json error = ui.invoke("get_status")["ok"]["last_error"];
  ASSERT_TRUE(error.is_object()) << ui.invoke("get_status").dump();
  EXPECT_EQ(banner(ui, "host-error")["text"], error["message"]);
  EXPECT_EQ(banner(ui, "host-error")["buttons"], Json::parse(R"(["Dismiss"])"));
  shot(ui, "banners", "no-xtest");

  ui.click("#banners [data-banner=host-error] button");
  EXPECT_EQ(ui.find("#banners [data-banner=host-error]"), 0);
  EXPECT_FALSE(banner(ui, "permissions").is_null());

  // A later failure (a later second) raises the banner again.
  const auto first_at = error["at_unix"].get<std::int64_t>();
  ASSERT_TRUE(eventually([&] { return std::time(nullptr) > first_at; }, 5s));
  ASSERT_EQ(ui.find("[data-hosting-switch]:not([disabled])", 10s), 1);
  switch_hosting_on(ui);
  EXPECT_TRUE(eventually([&] { return !banner(ui, "host-error").is_null(); }, 10s)) << ui.invoke("get_status").dump() << ui.log();
  EXPECT_GT(ui.invoke("get_status")["ok"]["last_error"].value("at_unix", std::int64_t{0}), first_at);
}

}  // namespace
}  // namespace window_banners_xvfb_test
