// What the loop does with each UiCmd, in the order they were sent.
#include "corvane_core/logging.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;

// Visitor with one overload per UiCmd alternative; std::visit does not compile while one is
// missing, so a new command needs its handler here. The overloads take mutable references so that
// payloads such as the teardown's completion sender can be moved out.
struct CommandHandler {
  LoopState& s;
  Instant now;

  void operator()(UiCmd::RearmPairing&) const { rearm_pairing(s, now); }

  void operator()(UiCmd::DecidePendingPairing& cmd) const { decide_pending_pairing(s, std::move(cmd)); }

  void operator()(UiCmd::Unpair& cmd) const { run_batch(s, s.driver->unpair_client(cmd.client_device_id), now); }

  void operator()(UiCmd::UnpairAll& cmd) const {
    auto unpaired = s.driver->unpair_all_clients();
    // Answered only after the batch has run, so the asker hears the count once the resulting
    // actions have been handled. A failed send is ignored.
    run_batch(s, std::move(unpaired.actions), now);
    (void)cmd.reply.send(unpaired.count);
  }

  void operator()(UiCmd::StopHost&) const {
    stop_hosting(s, MediaReason::StopHost, now);
    logging::info(LOG_TARGET, "[CV-ACCEPTING] StopHost drained (accepting=false)");
    logging::info(LOG_TARGET, "host paused — no longer accepting connections");
  }

  void operator()(UiCmd::StartHost&) const {
    HOST_ACCEPTING.store(true);
    status()->accepting = true;
    logging::info(LOG_TARGET, "[CV-ACCEPTING] StartHost drained (accepting=true)");
    logging::info(LOG_TARGET, "host resumed — accepting connections");
  }

  void operator()(UiCmd::RearmTailnetDoor& cmd) const {
    // Changes a copy and hands the whole configuration back, so the engine's other settings stay
    // as they are.
    auto config = s.driver->config();
    config.tailnet_door = cmd.enabled;
    s.driver->set_config(std::move(config));
    logging::info(LOG_TARGET, "[CV-HOST] tailnet pairing door re-armed from the settings toggle",
                  {{"enabled", cmd.enabled}});
  }

  void operator()(UiCmd::Teardown& cmd) const { begin_teardown(s, std::move(cmd.done), now); }

  // The right side of the assignment is evaluated first, so the takeover request has returned
  // before status() is called.
  void operator()(UiCmd::RequestDesktopTakeover&) const { status()->desktop_takeover = topology_request_takeover(); }

  void operator()(UiCmd::ToggleVirtualDisplay&) const { status()->virtual_display = vdd_toggle(); }

  void operator()(UiCmd::SetClipboardAutoSync& cmd) const { set_clipboard_auto_sync(s, cmd.enabled); }
  void operator()(UiCmd::SetAllowFileTransfer& cmd) const { set_allow_file_transfer(s, cmd.enabled); }
  void operator()(UiCmd::SetAllowControllerDelete& cmd) const { set_allow_controller_delete(s, cmd.enabled); }
  void operator()(UiCmd::SendClipboardNow&) const { send_clipboard_now(s, now); }

  void operator()(UiCmd::RefreshWakeInfo&) const { send_wake_info(s, true); }
};

}  // namespace

void on_command(LoopState& s, std::optional<UiCmd> cmd, Instant now) {
  // An empty command means the channel has closed; naming the input in closed_input is what makes
  // the loop end.
  if (!cmd) {
    s.closed_input = "command";
    return;
  }
  std::visit(CommandHandler{s, now}, cmd->value);
}

}  // namespace corvane_host_runtime::host_runtime
