// The two ways the desktop reaches a running host, with their refusals.
#include "corvane_desktop/host_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <thread>

#include "corvane_core/channel_sync.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/temp_dir.h"

namespace host_commands_test {
namespace {

namespace hc = corvane_desktop::host_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;

// The refusals are written out in full here, so a change of wording in the commands fails these
// tests. This one belongs to an empty slot, while the next two belong to a slot whose sender has
// lost its receiver.
constexpr std::string_view kNotHosting =
    "This machine is not hosting, so there is no host runtime to carry this action. If you just turned off remote "
    "login at the sign-in screen, restart Corvane Desktop to resume hosting.";
constexpr std::string_view kStopped =
    "The host runtime stopped unexpectedly. Restart Corvane Desktop to start hosting again.";
constexpr std::string_view kStoppedBeforeSetting = "the host runtime stopped before the setting could be applied";

// Leaves the slot as it found it (empty in every test of this program).
struct SlotGuard {
  // Runs on an early return from a failed ASSERT as well, so a sender left in the process-wide
  // slot cannot reach the next test.
  ~SlotGuard() { hr::UI_CMD_TX.take(); }
};

TEST(SendUi, EmptySlotGoneReceiverAndLiveRuntime) {
  SlotGuard guard;
  ASSERT_FALSE(hr::UI_CMD_TX.filled());
  // No runtime: the command, with its reply channel, is dropped.
  auto [reply_tx, reply_rx] = channel::oneshot<std::size_t>();
  // The reply sender travels inside the command, so dropping the refused command closes the reply
  // channel. A caller waiting on reply_rx then sees Disconnected instead of waiting forever.
  EXPECT_EQ(hc::send_ui(hr::UiCmd::UnpairAll{std::move(reply_tx)}).error(), kNotHosting);
  EXPECT_EQ(reply_rx.try_recv().error(), channel::RecvError::Disconnected);
  // With an empty slot this variant reports success where send_ui refuses.
  EXPECT_TRUE(hc::send_ui_if_running(hr::UiCmd::SetClipboardAutoSync{true}).has_value());

  // A live runtime gets every command in order.
  auto [tx, rx] = channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  EXPECT_TRUE(hc::send_ui(hr::UiCmd::StopHost{}).has_value());
  EXPECT_TRUE(hc::send_ui_if_running(hr::UiCmd::RearmTailnetDoor{true}).has_value());
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "StopHost");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->is<hr::UiCmd::RearmTailnetDoor>());
  EXPECT_TRUE(second->get_if<hr::UiCmd::RearmTailnetDoor>()->enabled);

  // The receiver gone while the slot still holds its sender.
  { auto gone = std::move(rx); }
  // The slot is still filled, so the failure is told apart from not hosting: the send itself
  // fails. Here send_ui_if_running fails too, since a runtime was expected to take the setting.
  EXPECT_EQ(hc::send_ui(hr::UiCmd::StartHost{}).error(), kStopped);
  EXPECT_EQ(hc::send_ui_if_running(hr::UiCmd::RearmTailnetDoor{false}).error(), kStoppedBeforeSetting);
}

template <class T>
T run(boost::asio::awaitable<T> body) {
  // Each call gets its own io_context and drives it on the calling thread. run() returns once the
  // coroutine has finished, so get() does not block and rethrows anything the coroutine threw.
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(body), boost::asio::use_future);
  io.run();
  return result.get();
}

TEST(HostCommands, CommandsWithoutARuntime) {
  SlotGuard guard;
  EXPECT_EQ(hc::stop_host().error(), kNotHosting);
  EXPECT_EQ(hc::request_desktop_takeover().error(), kNotHosting);
  // The display toggle has its own refusal, which stays in force below even with a filled slot.
  EXPECT_EQ(hc::toggle_virtual_display().error(),
            "The virtual display is available only while Remote login is on: the Corvane service is the one part of "
            "Corvane allowed to add a monitor.");
  // A running host takes the toggle of accepting as a command.
  auto [tx, rx] = channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  corvane_testkit::TempDir temp;
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  auto app = corvane_testkit::headless_app(main, temp.path() / "data");
  EXPECT_TRUE(run(hc::start_host_accepting(*app)));
  EXPECT_TRUE(hc::stop_host());
  EXPECT_TRUE(hc::request_desktop_takeover());
  EXPECT_EQ(rx.try_recv()->name(), "StartHost");
  EXPECT_EQ(rx.try_recv()->name(), "StopHost");
  EXPECT_EQ(rx.try_recv()->name(), "RequestDesktopTakeover");
  EXPECT_FALSE(hc::toggle_virtual_display());
  // Empty shows that the refused toggle queued nothing after the three commands already read.
  EXPECT_EQ(rx.try_recv().error(), channel::RecvError::Empty);
  corvane_desktop::app::set_current(nullptr);
}

TEST(HostCommands, AnUnusableAppDataDirectoryIsTheStartError) {
  SlotGuard guard;
  corvane_testkit::TempDir temp;
  // A regular file stands where a parent directory is needed, so creating "file/data" fails
  // whatever the user's permissions are.
  corvane_testkit::write_file(temp.path() / "file", "x");
  auto main = std::make_shared<corvane_testkit::HeadlessMainThread>();
  auto app = corvane_testkit::headless_app(main, temp.path() / "file" / "data");
  const auto started = run(hc::start_host(*app));
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().empty());
  // start_host_accepting answers the same text unchanged.
  EXPECT_EQ(run(hc::start_host_accepting(*app)).error(), started.error());
  // A failed start must not leave the host marked as started.
  EXPECT_FALSE(hr::HOST_STARTED.load());
  corvane_desktop::app::set_current(nullptr);
}

// The decision waits on the running host's answer: its refusal comes back
// unchanged, a dropped answer is DECISION_EXITED, and none within
// REPLY_TIMEOUT is DECISION_TIMED_OUT.
TEST(HostCommands, ThePairingDecisionWaitsForTheRuntimesAnswer) {
  SlotGuard guard;
  EXPECT_EQ(run(hc::decide_pending_pairing(true)).error(), kNotHosting);

  auto [tx, rx] = channel::unbounded<hr::UiCmd>();
  hr::UI_CMD_TX.fill(tx);
  // The thread plays the runtime and owns the receiver. It serves the three decisions below in
  // order: false is refused, the first true loses its answer, the second true gets none.
  std::jthread runtime([rx = std::move(rx)]() mutable {
    // First command: refused with a reason; second: the answer dropped.
    auto first = rx.recv();
    ASSERT_TRUE(first);
    auto* decide = std::get_if<hr::UiCmd::DecidePendingPairing>(&first->value);
    ASSERT_NE(decide, nullptr);
    EXPECT_FALSE(decide->approve);
    decide->reply.send(std::unexpected(std::string("no pairing request is waiting")));
    auto second = rx.recv();
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->is<hr::UiCmd::DecidePendingPairing>());
    // Destroying the command destroys its reply sender, which the waiting caller sees as
    // DECISION_EXITED.
    second.reset();
    // The third is held without an answer until the test ends.
    auto third = rx.recv();
    ASSERT_TRUE(third);
    // Keeping the command alive keeps its reply channel open. Dropping it here would end the wait
    // early with DECISION_EXITED instead of the timeout.
    auto held = std::move(*third);
    EXPECT_FALSE(rx.recv());
  });
  EXPECT_EQ(run(hc::decide_pending_pairing(false)).error(), "no pairing request is waiting");
  EXPECT_EQ(run(hc::decide_pending_pairing(true)).error(), hc::DECISION_EXITED);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(run(hc::decide_pending_pairing(true)).error(), hc::DECISION_TIMED_OUT);
  const auto waited = std::chrono::steady_clock::now() - asked;
  // The test really waits out REPLY_TIMEOUT; the five extra seconds allow for a slow machine.
  EXPECT_GE(waited, hc::REPLY_TIMEOUT);
  EXPECT_LT(waited, hc::REPLY_TIMEOUT + std::chrono::seconds(5));
  // Both senders must go before the scope ends. The jthread is destroyed first and joins, and its
  // last recv returns only once no sender is left, so a remaining one would hang the test.
  hr::UI_CMD_TX.take();
  tx = {};
}

TEST(HostCommands, DismissingClearsTheErrorAndThePairingCard) {
  hr::set_error(hr::HostErrorKind::Runtime, "host runtime exited: test", std::nullopt);
  hr::status()->last_pairing = hr::LastPairing{"client-1", "Laptop", "12-34-56", 1700000000};
  // Checking that both are set first gives the later checks meaning, as an empty status would pass
  // them anyway.
  EXPECT_TRUE(hc::get_status().last_error);
  EXPECT_TRUE(hc::get_status().last_pairing);
  hc::dismiss_error();
  hc::dismiss_last_pairing();
  EXPECT_FALSE(hc::get_status().last_error);
  EXPECT_FALSE(hc::get_status().last_pairing);
}

}  // namespace
}  // namespace host_commands_test
