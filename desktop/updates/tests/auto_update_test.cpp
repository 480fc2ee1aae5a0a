// The gates, the update push, the opt-in and the phase records of
// unattended updates, the views through the command table.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane_core/channel.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/registry.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/command_call.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace auto_update_test {
namespace {

namespace fs = std::filesystem;
namespace au = corvane_desktop::auto_update;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;
using Json = corvane_core::json::Json;
using namespace std::chrono_literals;

// Goes through the command table and flattens the answer to text, so a case compares one string:
// "ok " plus the JSON result, or "error " plus the message.
std::string invoke(std::string name, Json args = Json::object()) {
  return corvane_testkit::answer_text(corvane_testkit::invoke_command(std::move(name), std::move(args)));
}

// Fresh records, a private state folder, and the host flag as the case sets it.
struct Fresh {
  // Declared as a member, so it is destroyed after the destructor body has run: the records are
  // reset while the private folder is still in place.
  corvane_testkit::TempStateDir state;
  // The records and the host flag are process-wide, so they are put in a known state here,
  // whatever an earlier case left behind.
  explicit Fresh(bool hosting = true) {
    au::reset_records();
    hr::HOST_STARTED.store(hosting);
    fs::create_directories(state.state_dir());
  }
  // Leaves the flag false. A Fresh that outlives another one therefore loses its hosting state, so
  // two must not overlap.
  ~Fresh() {
    hr::HOST_STARTED.store(false);
    au::reset_records();
  }
};

// Passed as the current time, with offsets added to it, so an hour of postpone is tested without
// waiting.
const au::Instant T0 = au::Instant{} + 1000h;

TEST(AutoUpdateGates, NineGatesInOrder) {
  const auto I = au::IdleInstall::install();
  auto prompt = au::IdleInstall::prompt;
  auto wait = au::IdleInstall::wait;
  au::IdleFacts idle;
  // With these three set and the other facts at their defaults, no gate is closed, as the first
  // case confirms. The other cases each start from this.
  idle.update_known = idle.hosting = idle.opted_in = true;
  // Edits a copy, so what one case changes does not reach the next.
  auto with = [&](auto edit) {
    au::IdleFacts f = idle;
    edit(f);
    return f;
  };
  // Cases that close two gates pin the order. Not hosting and opted out gives VIEWER_ONLY, so
  // hosting is judged before the opt-in; three attempts during a live session gives CAP_REACHED,
  // so the cap comes before the session; a fresh postpone with five attempts gives POSTPONED. The
  // timed gates open exactly at their limit: 3,599,999 ms still waits, 3,600,000 ms installs. A
  // queued tray update passes both the hosting and the opt-in gate.
  struct Case {
    const char* what;
    au::IdleFacts facts;
    au::IdleInstall decision;
  } cases[] = {
      {"idle and opted in", idle, I},
      {"no update", with([](au::IdleFacts& f) { f.update_known = false; f.session_live = true; }),
       au::IdleInstall::nothing()},
      {"not hosting", with([](au::IdleFacts& f) { f.hosting = false; f.opted_in = false; }), prompt(au::VIEWER_ONLY)},
      {"opted out", with([](au::IdleFacts& f) { f.opted_in = false; }), prompt(au::SWITCHED_OFF)},
      {"tray queued, not hosting, opted out",
       with([](au::IdleFacts& f) { f.tray_queued = true; f.hosting = false; f.opted_in = false; }), I},
      {"postpone at 3,599,999 ms", with([](au::IdleFacts& f) { f.since_postpone_ms = 3'599'999; }), wait(au::POSTPONED)},
      {"postpone at 3,600,000 ms", with([](au::IdleFacts& f) { f.since_postpone_ms = 3'600'000; }), I},
      {"attempts 3 with a live session", with([](au::IdleFacts& f) { f.attempts = 3; f.session_live = true; }),
       wait(au::CAP_REACHED)},
      {"attempts 2", with([](au::IdleFacts& f) { f.attempts = 2; }), I},
      {"back-off at 599,999 ms", with([](au::IdleFacts& f) { f.since_failed_install_ms = 599'999; }),
       wait(au::BACKING_OFF)},
      {"back-off at 600,000 ms", with([](au::IdleFacts& f) { f.since_failed_install_ms = 600'000; }), I},
      {"a live session", with([](au::IdleFacts& f) { f.session_live = true; }), wait(au::SESSION_LIVE)},
      {"connect request at 59,999 ms", with([](au::IdleFacts& f) { f.since_connect_request_ms = 59'999; }),
       wait(au::CONNECT_ASKED)},
      {"connect request at 60,000 ms", with([](au::IdleFacts& f) { f.since_connect_request_ms = 60'000; }), I},
      {"postpone before the cap", with([](au::IdleFacts& f) { f.since_postpone_ms = 0; f.attempts = 5; }),
       wait(au::POSTPONED)},
  };
  for (const auto& c : cases) {
    // For these facts the decision must not depend on whether the countdown has already run.
    for (bool after : {false, true}) {
      EXPECT_EQ(au::debug_text(au::decide_for_known_version(c.facts, after)), au::debug_text(c.decision))
          << c.what << (after ? " (after the countdown)" : "");
    }
  }
  EXPECT_EQ(au::debug_text(wait(au::SESSION_LIVE)), "Wait(\"a session is live\")");
  // Part milliseconds are dropped, not rounded: 1 s plus 999,999 ns is 1000.999999 ms and gives
  // 1000, while a full 1,000,000 ns adds one.
  EXPECT_EQ(au::elapsed_ms(T0, T0 + 1s + 999'999ns), 1000u);
  EXPECT_EQ(au::elapsed_ms(T0, T0 + 2s + 1'000'000ns), 2001u);
}

TEST(AutoUpdatePush, ArmsClampedCountdownsOrRefuses) {
  struct Case {
    std::uint32_t asked;
    // The seconds asked for are held to 10 through 600: 0 becomes 10, 5000 becomes 600, and both
    // limits pass unchanged.
    std::uint32_t armed;
  } cases[] = {{0, 10}, {5000, 600}, {45, 45}, {10, 10}, {600, 600}};
  for (const auto& c : cases) {
    // Needs new records in each round, since a countdown left running would refuse the next push.
    Fresh fresh;
    auto armed = au::on_update_push("0.0.104", c.asked, T0);
    // error() is evaluated only when the assertion fails, which is the only time the expected
    // holds an error.
    ASSERT_TRUE(armed.has_value()) << c.asked << ": " << armed.error();
    EXPECT_EQ(*armed, c.armed);
    EXPECT_EQ(au::countdown(), (au::Countdown{"0.0.104", c.armed}));
    EXPECT_EQ(au::phase(), au::UpdatePhase::Countdown);
  }

  // Created after the loop, because the loop's Fresh objects clear the host flag as they end.
  Fresh fresh;
  corvane_testkit::LogCapture logs;
  ASSERT_TRUE(au::on_update_push("0.0.104", 30, T0));
  // A newer version does not replace a running countdown: the push is refused and 0.0.104 keeps
  // its 30 seconds.
  auto second = au::on_update_push("0.0.105", 90, T0 + 1s);
  EXPECT_EQ(second, std::unexpected(std::string(au::COUNTDOWN_RUNNING)));
  EXPECT_EQ(au::countdown(), (au::Countdown{"0.0.104", 30}));
  auto refused = logs.find("[CV-UPDATE] update announced — no countdown armed");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->fields.at(1).value, au::COUNTDOWN_RUNNING);

  // Postponed: refused 59 minutes later, accepted 61 minutes later.
  au::postpone_auto_update(T0);
  EXPECT_FALSE(au::countdown());
  // 59 minutes is 3,540,000 ms, short of the 3,600,000 ms a postpone lasts; 61 minutes is past it.
  EXPECT_EQ(au::on_update_push("0.0.104", 30, T0 + 59min), std::unexpected(std::string(au::POSTPONED)));
  EXPECT_EQ(au::on_update_push("0.0.104", 30, T0 + 61min), 30u);

  // Opted out, and not hosting even with "1" stored.
  au::set_countdown(std::nullopt);
  // The countdown was cleared first and the postpone is two hours old, so the refusal below can
  // come only from the stored opt-in.
  fresh.state.write_raw(std::string(au::OPT_IN_KEY), "0");
  EXPECT_EQ(au::on_update_push("0.0.104", 30, T0 + 2h), std::unexpected(std::string(au::SWITCHED_OFF)));
  fresh.state.write_raw(std::string(au::OPT_IN_KEY), "1");
  hr::HOST_STARTED.store(false);
  EXPECT_EQ(au::on_update_push("0.0.104", 30, T0 + 2h), std::unexpected(std::string(au::VIEWER_ONLY)));
  EXPECT_FALSE(au::countdown());
}

TEST(AutoUpdateOptIn, StoredReadingsAndTheCommands) {
  struct Case {
    const char* what;
    std::optional<std::string> stored;  // none: missing; "<dir>": a folder at the key
    std::optional<bool> reading;
  } cases[] = {{"digit with spaces and a line break", " 1\n", true},
               {"zero", "0", false},
               {"a word", "yes", std::nullopt},
               {"missing", std::nullopt, std::nullopt},
               {"a folder", "<dir>", std::nullopt}};
  for (const auto& c : cases) {
    for (bool hosting : {false, true}) {
      Fresh fresh(hosting);
      // A missing value compares unequal to the text and is false in the next test too, so nothing
      // is written for that case.
      if (c.stored == "<dir>") {
        fs::create_directories(fresh.state.key_path(std::string(au::OPT_IN_KEY)));
      } else if (c.stored) {
        fresh.state.write_raw(std::string(au::OPT_IN_KEY), *c.stored);
      }
      EXPECT_EQ(au::stored_auto_update_when_idle(), c.reading) << c.what;
      // Without a usable stored value the view follows the hosting flag: "yes" shows true on a
      // host and false elsewhere, while a stored "0" shows false on both.
      const bool shown = c.reading.value_or(hosting);
      EXPECT_EQ(invoke("get_auto_update_when_idle"), shown ? "ok true" : "ok false") << c.what << " hosting " << hosting;
    }
  }
  Fresh fresh;
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(invoke("set_auto_update_when_idle", Json{{"enabled", false}}), "ok null");
  EXPECT_EQ(fresh.state.read_raw(std::string(au::OPT_IN_KEY)), "0");
  EXPECT_EQ(invoke("get_auto_update_when_idle"), "ok false");
  auto saved = logs.find("[CV-UPDATE] idle-install opt-in saved");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->fields.at(0).value, "false");
  EXPECT_EQ(invoke("set_auto_update_when_idle", Json{{"enabled", true}}), "ok null");
  EXPECT_EQ(fresh.state.read_raw(std::string(au::OPT_IN_KEY)), "1");
  EXPECT_EQ(invoke("set_auto_update_when_idle", Json::object()), "error set_auto_update_when_idle: argument enabled: missing");
  // A folder at the key: the write's error text comes back, nothing is logged.
  fs::remove(fresh.state.key_path(std::string(au::OPT_IN_KEY)));
  // The child folder keeps the key's folder from being empty, so a plain remove cannot clear it
  // out of the way of the write.
  fs::create_directories(fresh.state.key_path(std::string(au::OPT_IN_KEY)) / "x");
  // The two successful saves above logged the same line, which would fail the check for its
  // absence.
  logs.clear();
  EXPECT_TRUE(invoke("set_auto_update_when_idle", Json{{"enabled", true}}).starts_with("error "));
  EXPECT_FALSE(logs.contains("[CV-UPDATE] idle-install opt-in saved"));
}

TEST(AutoUpdatePhase, PublishesTheWireWordAndResendsOnlyOnChange) {
  Fresh fresh;
  auto [tx, rx] = channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  corvane_testkit::LogCapture logs;
  const std::string changed_line = "[CV-UPDATE] state changed — re-reporting to the relay";
  auto inventory = [] { return corvane_host_core::host_inventory::process_state().update_state(); };
  // Drains the channel, so each call counts only the refreshes since the previous call. Other
  // commands are consumed without being counted.
  auto sent = [&rx] {
    std::size_t n = 0;
    while (auto cmd = rx.try_recv()) n += cmd->is<hr::UiCmd::RefreshWakeInfo>() ? 1 : 0;
    return n;
  };

  // The first idle publish: "current" stored, nothing logged or sent.
  EXPECT_EQ(invoke("get_auto_update_activity"), "ok null");
  // The result tells whether the change was reported. This first publish stores its word but
  // returns false.
  EXPECT_FALSE(au::publish_phase(au::UpdatePhase::Idle, ""));
  EXPECT_EQ(au::published_wire(), "current");
  EXPECT_EQ(inventory(), (std::pair<std::string, std::string>{"current", ""}));
  EXPECT_EQ(sent(), 0u);
  EXPECT_FALSE(logs.contains(changed_line));
  EXPECT_EQ(invoke("get_auto_update_activity"), "ok null");

  // Sixty seconds of countdown: one line, one re-send.
  for (int i = 0; i < 60; ++i) {
    // Only the first round changes the wire word, so the later ones return false although the
    // seconds keep falling.
    EXPECT_EQ(au::publish_phase(au::UpdatePhase::Countdown, "0.0.104"), i == 0);
    // Runs from 59 down to 0 in the last round, which is the remaining_s the view shows below.
    au::set_countdown(au::Countdown{"0.0.104", static_cast<std::uint32_t>(59 - i)});
  }
  EXPECT_EQ(logs.count(changed_line), 1u);
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(inventory(), (std::pair<std::string, std::string>{"countdown", "0.0.104"}));
  EXPECT_EQ(invoke("get_auto_update_countdown"), R"(ok {"version":"0.0.104","remaining_s":0})");

  // A postpone keeps the seen version, and the countdown view goes null.
  EXPECT_EQ(invoke("postpone_auto_update"), "ok null");
  EXPECT_EQ(invoke("get_auto_update_countdown"), "ok null");
  EXPECT_EQ(invoke("get_auto_update_activity"), R"(ok {"state":"postponed","version":"0.0.104"})");
  // The inventory gets an empty version with "postponed", while the activity view above still
  // names 0.0.104.
  EXPECT_EQ(inventory(), (std::pair<std::string, std::string>{"postponed", ""}));
  EXPECT_EQ(sent(), 1u);
  EXPECT_EQ(logs.count("[CV-UPDATE] operator postponed the automatic update"), 1u);

  // Back to idle: "current" again, with a re-send.
  EXPECT_TRUE(au::publish_phase(au::UpdatePhase::Idle, ""));
  EXPECT_EQ(au::published_wire(), "current");
  EXPECT_EQ(sent(), 1u);
  // Idle is shown as null in the view, although the published word is "current".
  EXPECT_EQ(invoke("get_auto_update_activity"), "ok null");
  (void)hr::UI_CMD_TX.take();

  // A postpone before any version was seen, with no host runtime listening.
  au::reset_records();
  EXPECT_EQ(invoke("postpone_auto_update"), "ok null");
  EXPECT_EQ(invoke("get_auto_update_activity"), R"(ok {"state":"postponed","version":""})");
  // The word is stored even though the sender was taken out of its slot, so publishing does not
  // depend on a listener.
  EXPECT_EQ(au::published_wire(), "postponed");
}

}  // namespace
}  // namespace auto_update_test
