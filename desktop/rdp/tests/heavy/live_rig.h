// What the live RDP session's window tests stand on: an App over the test's
// GLib main loop with its own application-data folder, a private state
// folder and keyring, and rdp_start_session's body run from the test.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "corvane_core/json.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/keyring_store.h"
#include "corvane_desktop/rdp/live_session.h"
#include "corvane_platform_linux/main_loop.h"
#include "corvane_rdp/io/session.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/secret_service.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_rdp_server.h"
#include "corvane_testkit/threads.h"

#include <gtest/gtest.h>

namespace rdp_live_rig {

struct Rig {
  corvane_testkit::TempStateDir state;
  corvane_testkit::TempDir data;
  std::unique_ptr<corvane_testkit::SecretService> keyring = corvane_testkit::SecretService::start();
  std::shared_ptr<corvane_desktop::rdp::keyring_store::KeyringStore> store =
      std::make_shared<corvane_desktop::rdp::keyring_store::KeyringStore>();
  std::shared_ptr<corvane_desktop::app::App> app = std::make_shared<corvane_desktop::app::App>(
      corvane_platform_linux::main_loop::glib_main_thread(), data.path() / "app");

  std::expected<corvane_desktop::rdp::commands::RdpConnectAccepted, std::string> start(
      const corvane_core::json::Json& req) {
    auto read = corvane_desktop::rdp::commands::RdpConnectRequest::from_command(req);
    EXPECT_TRUE(read) << read.error();
    if (!read) return std::unexpected(read.error());
    return corvane_testkit::run_awaitable(
        corvane_desktop::rdp::commands::rdp_start_session(std::move(*read), store, app));
  }

  // Starts the session `req` asks for, trusts the server's certificate and
  // gives `password` when asked; true once the server saw the session
  // activated.
  bool start_and_log_on(corvane_testkit::TestRdpServer& server, const corvane_core::json::Json& req,
                        const std::string& password) {
    namespace live = corvane_desktop::rdp::live_session::live;
    using namespace std::chrono_literals;
    auto started = start(req);
    EXPECT_TRUE(started) << started.error();
    if (!started) return false;
    EXPECT_TRUE(corvane_testkit::eventually([] { return live::snapshot().certificate.has_value(); }, 20s))
        << live::snapshot().to_json().dump();
    EXPECT_TRUE(live::send(live::control::Certificate{true}));
    const bool activated = corvane_testkit::eventually(
        [&] {
          if (live::snapshot().needs_password) {
            std::string typed = password;
            (void)live::supply_password(corvane_desktop::rdp::secret::Secret(std::move(typed)));
          }
          return !server.seen("activated").empty();
        },
        20s);
    EXPECT_TRUE(activated) << live::snapshot().to_json().dump();
    return activated;
  }
};

// Ends the live session and checks that its engine and pump threads went.
inline void end_session() {
  namespace live = corvane_desktop::rdp::live_session::live;
  using namespace std::chrono_literals;
  (void)live::send(live::control::End{});
  EXPECT_TRUE(corvane_testkit::eventually([] { return !live::is_live(); }, 10s));
  live::join_finished_pump();
  EXPECT_EQ(corvane_testkit::threads_named(corvane_rdp::session::THREAD_NAME), 0);
  EXPECT_EQ(corvane_testkit::threads_named(live::PUMP_THREAD_NAME), 0);
}

}  // namespace rdp_live_rig
