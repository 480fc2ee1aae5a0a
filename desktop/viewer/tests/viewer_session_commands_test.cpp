// The viewer's small session commands with their exact sentences, the
// window operations, the virtual-display removal state, the clipboard
// auto-sync setting, the UI action line and the plan-tree reader.
#include <sys/stat.h>

#include <limits>

#include <gtest/gtest.h>

#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_slot.h"

namespace viewer_session_commands_test {
namespace {

using namespace corvane_desktop::viewer_commands;
using corvane_testkit::LogCapture;

// Builds the expected error side of a command result, so one EXPECT_EQ compares the whole
// sentence; a changed capital or a missing full stop fails the test.
std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

class ViewerSessionCommandsTest : public ::testing::Test {
 protected:
  // The tests write to state outside the fixture object, such as viewer_status() and the
  // VIEWER_PENDING_ values. GoogleTest runs TearDown after a failed ASSERT as well, so an aborted
  // test does not skip the reset.
  void TearDown() override { corvane_testkit::reset_viewer_slot(); }

  static void set_state(ViewerConnectionState state) { viewer_status()->connection_state = state; }
  static void streaming() { set_state(ViewerConnectionState::Streaming); }

  // GoogleTest builds a new fixture object for each test, so a setting stored by one test is not
  // read by the next. The clipboard tests look into this directory and replace it.
  corvane_testkit::TempStateDir state_;
};

constexpr ViewerConnectionState NOT_STREAMING[] = {ViewerConnectionState::Idle, ViewerConnectionState::Connecting,
                                                   ViewerConnectionState::Failed};

// Displays, virtual display support and a removable slot are all set up first, which leaves the
// connection state as the one reason to refuse. The wording differs by command: the first two
// answer in lower case without a full stop, the virtual display pair with a capital and a full
// stop.
TEST_F(ViewerSessionCommandsTest, TheTwoNotConnectedSentences) {
  set_viewer_displays(std::vector<std::string>{"A"}, 0);
  VIEWER_HOST_VIRTUAL_DISPLAY = true;
  set_virtual_display_removal_state(true, {3});
  for (const auto state : NOT_STREAMING) {
    set_state(state);
    const std::string name(state_name(state));
    EXPECT_EQ(viewer_send_sas(), refused("not connected to a host")) << name;
    EXPECT_EQ(viewer_select_display(0), refused("not connected to a host")) << name;
    EXPECT_EQ(viewer_add_virtual_display(), refused("Not connected to a host.")) << name;
    EXPECT_EQ(viewer_remove_virtual_display(3), refused("Not connected to a host.")) << name;
    EXPECT_EQ(removable_virtual_slot(), std::nullopt) << name;
  }
  // Checking once after the loop is enough: the loop never resets these values, so a request
  // wrongly queued in one of the states would still be here.
  EXPECT_FALSE(VIEWER_PENDING_SAS.load());
  EXPECT_EQ(VIEWER_PENDING_DISPLAY_PICK.load(), NO_DISPLAY_PICK);
  EXPECT_EQ(VIEWER_PENDING_ADD_VDISPLAY.value, std::nullopt);
  EXPECT_EQ(VIEWER_PENDING_REMOVE_VDISPLAY.value, std::nullopt);
}

// Streaming alone does not permit the key sequence; the viewer must also hold control. The refusal
// has to leave the pending flag down, otherwise the request would go out later, after control is
// taken.
TEST_F(ViewerSessionCommandsTest, SecureAttentionNeedsControl) {
  streaming();
  LogCapture logs;
  apply_viewer_control(false);
  EXPECT_EQ(viewer_send_sas(), refused("take control first \u2014 Ctrl+Alt+Del needs an active control session"));
  EXPECT_FALSE(VIEWER_PENDING_SAS.load());
  apply_viewer_control(true);
  EXPECT_EQ(viewer_send_sas(), CommandResult{});
  // The exchange reads the flag and lowers it in one step.
  EXPECT_TRUE(VIEWER_PENDING_SAS.exchange(false));
  const auto line = logs.find("[CV-VIEW] Ctrl+Alt+Del (SAS) request queued for the host");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->target, "corvane_viewer");
}

// Walks through the refusals in order: no display list yet, an empty list, then an index past the
// end. A missing list and an empty one give the same sentence.
TEST_F(ViewerSessionCommandsTest, DisplaySelection) {
  streaming();
  EXPECT_EQ(viewer_select_display(0), refused("the host has not advertised any displays yet"));
  set_viewer_displays(std::vector<std::string>{}, 0);
  EXPECT_EQ(viewer_select_display(0), refused("the host has not advertised any displays yet"));
  set_viewer_displays(std::vector<std::string>{"Built-in", "HDMI-1"}, 0);
  // The index counts from 0 but the sentence counts from 1, so index 2 is reported as display 3.
  // With two displays, 0 and 1 are the valid picks.
  EXPECT_EQ(viewer_select_display(2), refused("display 3 is not one of the host's 2 displays"));
  // The displayed number is index plus one, here 18446744073709551615 + 1, which no longer fits in
  // 64 bits. A plain 64-bit addition would wrap and report display 0.
  EXPECT_EQ(viewer_select_display(std::numeric_limits<std::uint64_t>::max()),
            refused("display 18446744073709551616 is not one of the host's 2 displays"));
  // Nothing pending needs its own marker because 0 is a valid pick, namely the first display.
  EXPECT_EQ(VIEWER_PENDING_DISPLAY_PICK.load(), NO_DISPLAY_PICK);

  LogCapture logs;
  EXPECT_EQ(viewer_select_display(0), CommandResult{});
  EXPECT_EQ(viewer_select_display(1), CommandResult{});
  // Two picks before the session's tick: only the second is sent.
  EXPECT_EQ(VIEWER_PENDING_DISPLAY_PICK.exchange(NO_DISPLAY_PICK), 1u);
  // Both accepted picks are logged even though the pending value holds just the later one.
  const auto picks = logs.with_message("[CV-VIEW] monitor pick queued for the host");
  ASSERT_EQ(picks.size(), 2u);
  EXPECT_EQ(*picks[1].field("index"), "1");
  EXPECT_EQ(viewer_status()->display_selected, 0u);  // the host's next display list moves it
}

TEST_F(ViewerSessionCommandsTest, AddingAVirtualDisplay) {
  streaming();
  EXPECT_EQ(viewer_add_virtual_display(), refused("This host does not support virtual displays."));
  EXPECT_FALSE(host_offers_virtual_display());
  VIEWER_HOST_VIRTUAL_DISPLAY = true;
  EXPECT_TRUE(host_offers_virtual_display());
  LogCapture logs;
  EXPECT_EQ(viewer_add_virtual_display(), CommandResult{});
  // The command takes no size and queues 1920 by 1080 at 60 Hz.
  EXPECT_EQ(VIEWER_PENDING_ADD_VDISPLAY.value, (VirtualDisplayRequest{1920, 1080, 60}));
  request_add_virtual_display(2560, 1440, 30);  // the picker's own size replaces the unsent request
  EXPECT_EQ(VIEWER_PENDING_ADD_VDISPLAY.value, (VirtualDisplayRequest{2560, 1440, 30}));
  // The fields checked below belong to the first request, not to the 2560 by 1440 one that
  // replaced it.
  const auto line = logs.find("[CV-VIEW] add-virtual-display queued for the host");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("width"), "1920");
  EXPECT_EQ(*line->field("height"), "1080");
  EXPECT_EQ(*line->field("refresh_hz"), "60");
}

TEST_F(ViewerSessionCommandsTest, RemovingAVirtualDisplay) {
  streaming();
  set_virtual_display_removal_state(true, {3, 5});
  // With slots 3 and 5 listed, the one offered is 5, the last in the list.
  EXPECT_EQ(removable_virtual_slot(), 5u);

  apply_viewer_control(false);
  EXPECT_EQ(viewer_remove_virtual_display(5), refused("Take control to remove a virtual display."));
  // Losing control also withdraws the offered slot, though the list itself still holds 3 and 5.
  EXPECT_EQ(removable_virtual_slot(), std::nullopt);
  apply_viewer_control(true);

  // Slot 4 was never listed. Slot 3 is accepted although 5 is the one offered, so membership in
  // the list decides. The pending value holds one slot, and the later request for 5 replaces 3.
  EXPECT_EQ(viewer_remove_virtual_display(4), refused("This virtual display is no longer available to remove."));
  EXPECT_EQ(viewer_remove_virtual_display(3), CommandResult{});
  EXPECT_EQ(VIEWER_PENDING_REMOVE_VDISPLAY.value, 3u);
  EXPECT_EQ(viewer_remove_virtual_display(5), CommandResult{});
  EXPECT_EQ(VIEWER_PENDING_REMOVE_VDISPLAY.value, 5u);

  // A listed slot while the host says nothing is removable.
  {
    // The fields are written directly because set_virtual_display_removal_state(false, ...)
    // empties the slot list, so it cannot produce this combination. The inner block ends the
    // handle's life before the commands below use the status again.
    auto s = viewer_status();
    s->remove_virtual_display = false;
    s->viewer_added_slots = {3};
  }
  EXPECT_EQ(viewer_remove_virtual_display(3), refused("This virtual display is no longer available to remove."));
  EXPECT_EQ(removable_virtual_slot(), std::nullopt);

  // Not removable: the slots are dropped; removable without slots: none.
  set_virtual_display_removal_state(false, {7});
  EXPECT_TRUE(viewer_status()->viewer_added_slots.empty());
  set_virtual_display_removal_state(true, {});
  EXPECT_EQ(removable_virtual_slot(), std::nullopt);

  LogCapture logs;
  // Here the refusal is observed through the log: slot 9 is not listed, and the warning carries
  // the same sentence that viewer_remove_virtual_display returns.
  request_remove_virtual_display(9);
  const auto line = logs.find("virtual display removal refused");
  ASSERT_TRUE(line) << logs.dump();
  EXPECT_EQ(line->level, corvane_core::logging::Level::Warn);
  EXPECT_EQ(*line->field("slot"), "9");
  EXPECT_EQ(*line->field("error"), "This virtual display is no longer available to remove.");
}

// Passing a text shows it as a runtime error; passing nullopt withdraws it. Withdrawing must not
// wipe an error that came from elsewhere, so the cases vary the text, then the kind, then whether
// any feedback is still outstanding.
TEST_F(ViewerSessionCommandsTest, RemovalFeedbackShowsAndClearsOnlyItsOwnError) {
  // Returns a copy of the text, so the status handle is gone before the next call changes the
  // error.
  auto message = [] {
    auto s = viewer_status();
    return s->last_error ? std::optional<std::string>(s->last_error->message) : std::nullopt;
  };
  set_virtual_display_removal_feedback("The display is in use.");
  {
    auto s = viewer_status();
    ASSERT_TRUE(s->last_error);
    EXPECT_EQ(s->last_error->kind, ViewerErrorKind::Runtime);
    EXPECT_EQ(s->last_error->hint, std::nullopt);
  }
  set_virtual_display_removal_feedback(std::nullopt);
  EXPECT_EQ(message(), std::nullopt);

  // Another runtime error in between stays.
  set_virtual_display_removal_feedback("The display is in use.");
  // Same kind, different text: comparing the kind alone would clear this one.
  set_viewer_error(ViewerErrorKind::Runtime, "The session ended.", std::nullopt);
  set_virtual_display_removal_feedback(std::nullopt);
  EXPECT_EQ(message(), "The session ended.");

  // A connect error with the same text stays too.
  set_virtual_display_removal_feedback("Same text.");
  set_viewer_error(ViewerErrorKind::Connect, "Same text.", std::nullopt);
  set_virtual_display_removal_feedback(std::nullopt);
  EXPECT_EQ(message(), "Same text.");

  // Nothing remembered: nothing cleared.
  dismiss_viewer_error();
  // Kind and text both equal the earlier feedback, yet the error stays. A match is not enough once
  // that feedback has been withdrawn or dismissed.
  set_viewer_error(ViewerErrorKind::Runtime, "Same text.", std::nullopt);
  set_virtual_display_removal_feedback(std::nullopt);
  EXPECT_EQ(message(), "Same text.");
}

// Streaming is included on purpose: the sentence is the same with and without a connection, so no
// connection check may answer first.
TEST_F(ViewerSessionCommandsTest, FullscreenFailsInEveryState) {
  for (const auto state : {ViewerConnectionState::Idle, ViewerConnectionState::Connecting,
                           ViewerConnectionState::Streaming, ViewerConnectionState::Failed}) {
    set_state(state);
    EXPECT_EQ(toggle_viewer_fullscreen(), refused("fullscreen is toggled from the viewer window itself on this platform"));
  }
}

TEST_F(ViewerSessionCommandsTest, ControlToggleSetsTheSharedFlagAndPostsTheRedraw) {
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  corvane_testkit::TempDir data;
  auto app = corvane_testkit::headless_app(main, data.path() / "app");
  streaming();

  // The argument says whether the viewer has control, the opposite of the view-only flag: false
  // here makes VIEWER_VIEW_ONLY true.
  toggle_viewer_control(*app, false);
  // These checks run before drain(), so the flag, the status and the dirty mark must be set by the
  // call itself and not by the posted redraw.
  EXPECT_TRUE(VIEWER_VIEW_ONLY->load());
  EXPECT_TRUE(viewer_status()->view_only);
  // Lowering the mark here lets the check after the second toggle prove that it was raised again.
  EXPECT_TRUE(VIEWER_CONTROL_STATE_DIRTY.exchange(false));
  main->drain();
  EXPECT_EQ(main->posts(), 1u);

  // Must come before the toggle, since it governs the post that the toggle makes.
  main->run_next_off_main();  // a redraw that finds itself off the main thread does nothing
  toggle_viewer_control(*app, true);
  EXPECT_FALSE(VIEWER_VIEW_ONLY->load());
  EXPECT_FALSE(viewer_status()->view_only);
  EXPECT_TRUE(VIEWER_CONTROL_STATE_DIRTY.load());
  EXPECT_EQ(main->posts(), 2u);

  app->stop_accepting();  // a refused post is ignored
  // The post count stays at 2 while the flag still changes: control must not depend on the redraw
  // being accepted.
  toggle_viewer_control(*app, false);
  EXPECT_EQ(main->posts(), 2u);
  EXPECT_TRUE(VIEWER_VIEW_ONLY->load());
  // Leaves no current app set for later tests once this local one is destroyed.
  corvane_desktop::app::set_current(nullptr);
}

// The setting lives in three places that must agree: the stored text, the atomic flag and the
// status shown to the user.
TEST_F(ViewerSessionCommandsTest, ClipboardAutoSyncIsStoredAndShown) {
  set_viewer_clipboard_auto_sync(false);
  EXPECT_EQ(state_.read_raw("viewer-clipboard-auto-sync"), "false");
  EXPECT_FALSE(VIEWER_CLIPBOARD_AUTO_SYNC.load());
  EXPECT_FALSE(corvane_core::storage::read_clipboard_sync("viewer-clipboard-auto-sync"));
  set_viewer_clipboard_auto_sync(true);
  EXPECT_EQ(state_.read_raw("viewer-clipboard-auto-sync"), "true");
  EXPECT_TRUE(viewer_status()->clipboard_auto_sync);

  send_viewer_clipboard();
  EXPECT_TRUE(VIEWER_SEND_CLIPBOARD_NOW.exchange(false));
}

TEST_F(ViewerSessionCommandsTest, ClipboardAutoSyncSucceedsWhenTheStateDirectoryCannotBeWritten) {
  // The state directory is a regular file (modes prove nothing as root).
  std::filesystem::remove_all(state_.state_dir());
  // With a file where the directory should be, opening a path beneath it fails even for root, whom
  // permission bits would not stop.
  corvane_testkit::write_file(state_.state_dir(), "not a folder");
  LogCapture logs;
  set_viewer_clipboard_auto_sync(false);
  const auto warning = logs.find("failed to persist viewer clipboard auto-sync setting");
  ASSERT_TRUE(warning) << logs.dump();
  EXPECT_EQ(warning->level, corvane_core::logging::Level::Warn);
  EXPECT_FALSE(warning->field("error")->empty());
  // A failed write costs a warning and nothing more: the new value still applies to the running
  // viewer, and both ways of reading the status show it.
  EXPECT_FALSE(VIEWER_CLIPBOARD_AUTO_SYNC.load());
  EXPECT_FALSE(viewer_status()->clipboard_auto_sync);
  EXPECT_FALSE(get_viewer_status().clipboard_auto_sync);
}

// Characters are filtered first and counted afterwards: 64 are kept in general, 512 when the raw
// action starts with "press:". Spaces, tabs and the accented letter are dropped.
TEST(UiActionLogLine, LimitsAndVisibleCharacters) {
  // The 6 characters of the prefix plus 594 make 600. The cut to 512 counts the prefix, so 506 of
  // the k's remain.
  const std::string press = "press:" + std::string(594, 'k');  // 600 visible characters
  const std::string other(100, 'x');
  struct Case {
    std::string action;
    // The "[CV-UI] " lead is not counted in the limit.
    std::string line;
  };
  // In the case with 70 b's, the dropped letter leaves "a" plus 63 b's, which is 64. In the last
  // case the leading space denies the long limit although the filtered text starts with "press:",
  // so 6 + 58 = 64 characters stay.
  const std::vector<Case> cases = {
      {"click:connect", "[CV-UI] click:connect"},
      {press, "[CV-UI] " + press.substr(0, 512)},
      {other, "[CV-UI] " + other.substr(0, 64)},
      {"  open \t settings\u00e9 ", "[CV-UI] opensettings"},
      {"a\u00e9" + std::string(70, 'b'), "[CV-UI] a" + std::string(63, 'b')},  // dropped characters do not count
      {"   \t ", "[CV-UI] "},
      {"", "[CV-UI] "},
      {" press:" + std::string(100, 'p'), "[CV-UI] press:" + std::string(58, 'p')},  // the prefix must lead
  };
  for (const auto& c : cases) EXPECT_EQ(ui_action_log_line(c.action), c.line) << c.action;

  LogCapture logs;
  // A blank action still writes one record, holding just the lead.
  log_ui_action("   ");
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[CV-UI] ");
  EXPECT_EQ(records[0].target, "corvane_viewer");
  EXPECT_EQ(records[0].level, corvane_core::logging::Level::Info);
}

TEST(PlanNodeArg, ObjectsArraysAndRefusals) {
  // Wraps the tree text as a command's argument object. Text that does not parse is recorded as a
  // failure and replaced by an empty object, so the test can go on without touching a missing
  // value.
  auto args = [](std::string_view tree) {
    auto parsed = corvane_core::json::parse(std::string(R"({"tree":)") + std::string(tree) + "}");
    EXPECT_TRUE(parsed) << tree;
    return parsed.value_or(Json::object());
  };
  auto read = [&](std::string_view tree) { return PlanNodeArg::from_command("fs_build_plan", "tree", args(tree)); };

  // In the array form the position gives the field; name and kind are required, and what is left
  // off the end becomes zero or an empty child list.
  EXPECT_EQ(read(R"(["Photos", 2])"), (PlanNodeArg{"Photos", 2, 0, 0, {}}));
  // Array and object children may be mixed in one list, object keys may come in any order, and the
  // unknown key "x" is ignored.
  EXPECT_EQ(read(R"({"name":"Photos","kind":2,"children":[["a.jpg",1,10],{"kind":1,"name":"b","flags":65535}],"x":1})"),
            (PlanNodeArg{"Photos", 2, 0, 0, {{"a.jpg", 1, 10, 0, {}}, {"b", 1, 0, 65535, {}}}}));
  // The largest 64-bit value must arrive exactly; a detour through a double would round it to
  // 18446744073709551616.
  EXPECT_EQ(read(R"(["d", 2, 18446744073709551615, 3, []])"),
            (PlanNodeArg{"d", 2, std::numeric_limits<std::uint64_t>::max(), 3, {}}));

  struct Refusal {
    std::string tree;
    std::string names;  // what the message must mention
  };
  // The numeric cases sit one past the limit: 256 for a kind of 8 bits, and 65536 for flags, where
  // 65535 was accepted above. A bad child refuses the whole tree.
  const std::vector<Refusal> refusals = {
      {R"(["Photos"])", "`kind`"},
      {R"(["Photos", 2, 0, 0, [], 1])", "at most 5"},
      {R"({"name":"Photos"})", "`kind`"},
      {R"({"name":"Photos","kind":256})", "`kind`"},
      {R"({"name":"Photos","kind":1,"flags":65536})", "`flags`"},
      {R"({"name":7,"kind":1})", "`name`"},
      {R"({"name":"Photos","kind":2,"children":[["ok",1],{"name":"bad","kind":"x"}]})", "`children`"},
      {R"("Photos")", "plan node"},
      {"null", "plan node"},
  };
  for (const auto& r : refusals) {
    const auto got = read(r.tree);
    ASSERT_FALSE(got) << r.tree;
    EXPECT_EQ(got.error().command, "fs_build_plan");
    EXPECT_EQ(got.error().key, "tree");
    EXPECT_NE(got.error().message.find(r.names), std::string::npos) << r.tree << ": " << got.error().message;
    EXPECT_TRUE(got.error().to_string().starts_with("invalid argument `tree` of command `fs_build_plan`: "));
  }
  // The message nests from the outside in: the parent's field, the child's index counted from 0,
  // then the child's own field. The second child is therefore index 1.
  const auto bad_child = read(R"({"name":"P","kind":2,"children":[["ok",1],{"name":"bad","kind":"x"}]})");
  EXPECT_EQ(bad_child.error().message,
            "plan node: field `children`: at index 1: plan node: field `kind`: invalid type: a string, expected u8");
  // An absent key is refused too, not read as an empty node.
  EXPECT_FALSE(PlanNodeArg::from_command("fs_build_plan", "tree", Json::object()));
}

}  // namespace
}  // namespace viewer_session_commands_test
