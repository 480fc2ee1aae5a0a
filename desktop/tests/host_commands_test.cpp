// The two ways the desktop reaches a running host, with their refusals.
#include "corvane_desktop/host_commands.h"

#include <gtest/gtest.h>

#include "corvane_core/channel_sync.h"

namespace host_commands_test {
namespace {

namespace hc = corvane_desktop::host_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace channel = corvane_core::channel;

constexpr std::string_view kNotHosting =
    "This machine is not hosting, so there is no host runtime to carry this action. If you just turned off remote "
    "login at the sign-in screen, restart Corvane Desktop to resume hosting.";
constexpr std::string_view kStopped =
    "The host runtime stopped unexpectedly. Restart Corvane Desktop to start hosting again.";
constexpr std::string_view kStoppedBeforeSetting = "the host runtime stopped before the setting could be applied";

// Leaves the slot as it found it (empty in every test of this program).
struct SlotGuard {
  ~SlotGuard() { hr::UI_CMD_TX.take(); }
};

TEST(SendUi, EmptySlotGoneReceiverAndLiveRuntime) {
  SlotGuard guard;
  ASSERT_FALSE(hr::UI_CMD_TX.filled());
  // No runtime: the command, with its reply channel, is dropped.
  auto [reply_tx, reply_rx] = channel::oneshot<std::size_t>();
  EXPECT_EQ(hc::send_ui(hr::UiCmd::UnpairAll{std::move(reply_tx)}).error(), kNotHosting);
  EXPECT_EQ(reply_rx.try_recv().error(), channel::RecvError::Disconnected);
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
  EXPECT_EQ(hc::send_ui(hr::UiCmd::StartHost{}).error(), kStopped);
  EXPECT_EQ(hc::send_ui_if_running(hr::UiCmd::RearmTailnetDoor{false}).error(), kStoppedBeforeSetting);
}

}  // namespace
}  // namespace host_commands_test
