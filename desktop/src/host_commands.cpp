// The host commands of the desktop.
#include "corvane_desktop/host_commands.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/channel.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"

#include "corvane_core/io/runtime.h"
#include "corvane_core/io/task.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/settings_commands.h"
#include "corvane_desktop/wake_commands.h"

namespace corvane_desktop::host_commands {

namespace hr = corvane_host_runtime::host_runtime;
namespace net = boost::asio;
namespace logging = corvane_core::logging;

namespace {
constexpr std::string_view kHostCommandsTarget = "corvane_desktop::host_commands";

// The word of a start that did not happen, as the user is told it.
std::string did_not_start(const std::string& word) {
  // The word goes into the parentheses as it stands. Both callers pass the answer of start_host
  // once it is neither STARTING nor ALREADY_STARTED, which leaves SKIPPED_REMOTE_LOGIN, hence the
  // advice about the background service.
  return "hosting did not start on this machine (" + word +
         "). If a background remote-login service owns hosting here, manage it from Settings instead.";
}

// The answer on a one-shot reply channel, or nothing when it closed
// unanswered or `timeout` passed first (`timed_out` tells which).
template <class T>
net::awaitable<std::optional<T>> await_reply(corvane_core::channel::OneshotReceiver<T> rx,
                                             std::chrono::steady_clock::duration timeout, bool& timed_out) {
  using namespace net::experimental::awaitable_operators;
  // The timer is armed before the receive begins, so `timeout` counts from the entry into this
  // wait.
  net::steady_timer timer(co_await net::this_coro::executor, timeout);
  auto reply = rx.async_recv();
  auto expiry = timer.async_wait(net::use_awaitable);
  // `||` runs both waits at once and cancels the one that loses. The result is a variant: index 0
  // is the receive, index 1 the timer.
  auto first = co_await (std::move(reply) || std::move(expiry));
  timed_out = first.index() == 1;
  // A channel closed unanswered also lands here, as an empty optional with `timed_out` false. That
  // is how callers tell an exited runtime from a slow one.
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}
}  // namespace

// Hands a command to the runtime through the process-wide slot. Success means only that it was
// handed over; a command whose outcome matters carries its own reply channel, as in
// decide_pending_pairing. An empty slot and a slot whose receiver is gone give different texts.
std::expected<void, std::string> send_ui(UiCmd cmd) {
  switch (hr::UI_CMD_TX.push(std::move(cmd))) {
    case hr::UiCmdSlot::Push::Sent:
      return {};
    case hr::UiCmdSlot::Push::Empty:
      return std::unexpected(std::string(NOT_HOSTING));
    case hr::UiCmdSlot::Push::Gone:
      break;
  }
  return std::unexpected(std::string(RUNTIME_STOPPED));
}

// Differs from send_ui in one case: an empty slot counts as success, because with no runtime there
// is nobody to tell. A runtime that has gone is still an error.
std::expected<void, std::string> send_ui_if_running(UiCmd cmd) {
  switch (hr::UI_CMD_TX.push(std::move(cmd))) {
    case hr::UiCmdSlot::Push::Sent:
    case hr::UiCmdSlot::Push::Empty:
      return {};
    case hr::UiCmdSlot::Push::Gone:
      break;
  }
  return std::unexpected(std::string(RUNTIME_STOPPED_BEFORE_SETTING));
}

// Success carries a word, not a promise that a host is coming up: SKIPPED_REMOTE_LOGIN arrives as
// a value too. Callers have to compare the word, and the error side is used only when the data
// directory cannot be found.
net::awaitable<std::expected<std::string, std::string>> start_host(const app::App& app) {
  auto directory = app.app_data_dir();
  if (!directory) co_return std::unexpected(directory.error().to_string());
  co_return start_host_with_dir(*directory);
}

std::string start_host_with_dir(const std::filesystem::path& directory) {
  // Tested before HOST_STARTED is touched. In the other order a skipped start would leave the flag
  // set, and later calls would answer ALREADY_STARTED with nothing running.
  if (settings_commands::load_remote_login_enabled()) {
    logging::warn(kHostCommandsTarget, std::string(REMOTE_LOGIN_SKIP_WARNING));
    return std::string(SKIPPED_REMOTE_LOGIN);
  }
  // The exchange tests and claims in one step. Of two callers racing here, one reads false and
  // boots, the other reads true and gets ALREADY_STARTED. spawn_host_boot gives the claim back
  // when the runtime fails.
  if (hr::HOST_STARTED.exchange(true)) return std::string(ALREADY_STARTED);
  // Detached: nothing holds the boot task, which ends with the runtime.
  auto& rt = corvane_core::runtime::shared();
  // The boot gets a strand of its own, so its handlers do not run at the same time as each other.
  // The coroutine takes the directory by value because it outlives this call; a reference would
  // dangle.
  corvane_core::task::spawn(net::make_strand(rt.executor()), kHostCommandsTarget, "host boot",
                            spawn_host_boot(directory));
  return std::string(STARTING);
}

// Runs the host until hr::start comes back, then turns a failure into what the user sees: an error
// with an optional hint, a status that no longer accepts, and flags that allow another start.
net::awaitable<void> spawn_host_boot(std::filesystem::path directory) {
  std::expected<void, std::string> ended;
  try {
    ended = co_await hr::start(std::move(directory));
  } catch (...) {
    // A thrown exception becomes the same kind of text as a returned error, so both take the
    // single failure path below.
    ended = std::unexpected(corvane_core::task::describe(std::current_exception()));
  }
  if (ended) co_return;
  std::optional<std::string> hint;
  // The hint is chosen by searching the error text, so it depends on INJECTOR_CONTEXT staying part
  // of the message that hr::start returns.
  if (ended.error().find(hr::INJECTOR_CONTEXT) != std::string::npos) hint = std::string(hr::INJECTOR_HINT);
  hr::set_error(hr::HostErrorKind::Runtime, "host runtime exited: " + ended.error(), std::move(hint));
  // A runtime that ended accepts nobody: the status must not go on saying
  // it does (the page would offer to stop what is not running).
  hr::HOST_ACCEPTING.store(false);
  hr::status()->accepting = false;
  // From here start_host_with_dir boots again instead of answering ALREADY_STARTED.
  hr::HOST_STARTED.store(false);
  // Drops a pairing round that was asked for during the failed boot, which would otherwise be
  // armed by some later start.
  hr::PAIR_ON_START.store(false);
}

// Builds the answer on a copy, so the fallbacks below are not written into the shared status. Each
// field falls back on its own: a host that recorded a note but no readiness keeps its note and
// takes just the readiness from the cache.
HostStatus get_status() {
  // The copy is taken first: the cache's lock is taken only after the
  // status lock is released.
  HostStatus copy = hr::status_snapshot();
  // A running host's own record wins over the desktop's cache.
  if (!copy.wake_readiness) copy.wake_readiness = wake_commands::cache::cached_wake_readiness();
  if (!copy.network_profile_note) copy.network_profile_note = wake_commands::cache::cached_network_profile_note();
  return copy;
}

void dismiss_error() { hr::clear_error(); }

// Changes the live status, so snapshots taken by get_status afterwards no longer carry the
// pairing.
void dismiss_last_pairing() { hr::status()->last_pairing.reset(); }

// Tries a live runtime first and boots one only if the command cannot be delivered, whether the
// slot was empty or its receiver gone.
net::awaitable<std::expected<void, std::string>> start_host_accepting(const app::App& app) {
  if (send_ui(hr::UiCmd::StartHost{})) co_return std::expected<void, std::string>{};
  auto word = co_await start_host(app);
  if (!word) co_return std::unexpected(std::move(word.error()));
  // ALREADY_STARTED counts as success: another caller's boot holds the claim, and this request
  // needs no second one.
  if (*word == STARTING || *word == ALREADY_STARTED) co_return std::expected<void, std::string>{};
  co_return std::unexpected(did_not_start(*word));
}

std::expected<void, std::string> stop_host() { return send_ui(hr::UiCmd::StopHost{}); }

std::expected<void, std::string> request_desktop_takeover() { return send_ui(hr::UiCmd::RequestDesktopTakeover{}); }

// Refuses unconditionally, without sending anything to the runtime.
std::expected<void, std::string> toggle_virtual_display() {
  return std::unexpected(std::string(VIRTUAL_DISPLAY_REFUSAL));
}

namespace {

// A setting goes one of two ways. With a runtime present the command is sent and nothing is
// written here; without one the value goes straight to storage, to be found by a later start.
std::expected<void, std::string> set_host_setting(hr::UiCmd cmd, std::string_view key, bool enabled,
                                                  std::string_view refusal) {
  if (hr::UI_CMD_TX.filled()) return send_ui(std::move(cmd));
  // The clipboard key has a save function of its own that takes the bool. Other keys are stored as
  // text: set_allow_file_transfer(false) with no runtime writes "false" under
  // "allow-file-transfer".
  auto saved = key == corvane_core::storage::CLIPBOARD_AUTO_SYNC_KEY
                   ? corvane_core::storage::save_clipboard_sync(key, enabled)
                   : corvane_core::storage::write_state(key, enabled ? "true" : "false");
  if (!saved) {
    return std::unexpected(std::string(refusal) + saved.error().to_string());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> set_clipboard_auto_sync(bool enabled) {
  return set_host_setting(hr::UiCmd::SetClipboardAutoSync{enabled}, corvane_core::storage::CLIPBOARD_AUTO_SYNC_KEY,
                          enabled, "could not save the clipboard setting: ");
}

std::expected<void, std::string> set_allow_file_transfer(bool enabled) {
  return set_host_setting(hr::UiCmd::SetAllowFileTransfer{enabled}, "allow-file-transfer", enabled,
                          "could not save the file-transfer setting: ");
}

std::expected<void, std::string> set_allow_controller_delete(bool enabled) {
  return set_host_setting(hr::UiCmd::SetAllowControllerDelete{enabled}, "allow-controller-delete", enabled,
                          "could not save the removal setting: ");
}

std::expected<void, std::string> send_clipboard() { return send_ui(hr::UiCmd::SendClipboardNow{}); }

// Answers ARMED when a running host took the request, and ARMING_ON_START when the round has to
// wait for a boot.
net::awaitable<std::expected<std::string, std::string>> request_pairing(const app::App& app) {
  if (send_ui(hr::UiCmd::RearmPairing{})) co_return std::string(ARMED);
  // No runtime listens: the next bring-up arms the round.
  hr::PAIR_ON_START.store(true);
  // PAIR_ON_START has to be up before this call, because the boot it spawns may already be running
  // on another thread when start_host returns.
  auto word = co_await start_host(app);
  if (!word) {
    hr::PAIR_ON_START.store(false);
    co_return std::unexpected(std::move(word.error()));
  }
  if (*word == STARTING || *word == ALREADY_STARTED) co_return std::string(ARMING_ON_START);
  // Nothing starts: no round may stay asked for until some later start.
  hr::PAIR_ON_START.store(false);
  co_return std::unexpected(did_not_start(*word));
}

// Sends the decision with the sending half of a reply channel and waits for the runtime's verdict,
// at most REPLY_TIMEOUT. A command that could not be delivered returns at once with the text of
// send_ui.
net::awaitable<std::expected<void, std::string>> decide_pending_pairing(bool approve) {
  auto [tx, rx] = corvane_core::channel::oneshot<std::expected<void, std::string>>();
  if (auto sent = send_ui(hr::UiCmd::DecidePendingPairing{approve, std::move(tx)}); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  bool timed_out = false;
  auto reply = co_await await_reply(std::move(rx), REPLY_TIMEOUT, timed_out);
  // The reply is itself an expected, so a refusal by the runtime passes through unchanged. Only a
  // missing reply reaches the texts below.
  if (reply) co_return std::move(*reply);
  co_return std::unexpected(std::string(timed_out ? DECISION_TIMED_OUT : DECISION_EXITED));
}

std::expected<void, std::string> unpair_client(std::string device_id) {
  return send_ui(hr::UiCmd::Unpair{std::move(device_id)});
}

net::awaitable<std::expected<std::string, std::string>> remove_all_paired_clients() {
  // The runtime is asked first, while it can still reach the controllers
  // it is about to forget.
  bool told = false;
  auto [tx, rx] = corvane_core::channel::oneshot<std::size_t>();
  // A failed send is no error here: `told` stays false and the stored clients are removed all the
  // same.
  if (send_ui(hr::UiCmd::UnpairAll{std::move(tx)})) {
    bool timed_out = false;
    // The count in the reply is not used; its arrival alone is what tells REMOVED_AND_TOLD from
    // REMOVED_NOT_TOLD.
    told = (co_await await_reply(std::move(rx), REPLY_TIMEOUT, timed_out)).has_value();
  }
  if (auto removed = corvane_core::storage::remove_all_paired_clients(); !removed) {
    co_return std::unexpected(removed.error().to_string());
  }
  // Refreshed only after storage has changed, since a view rebuilt earlier would still list the
  // removed clients.
  hr::refresh_paired_clients_view();
  co_return std::string(told ? REMOVED_AND_TOLD : REMOVED_NOT_TOLD);
}

}  // namespace corvane_desktop::host_commands
