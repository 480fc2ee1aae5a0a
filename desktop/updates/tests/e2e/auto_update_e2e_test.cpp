// The unattended update supervisor on a virtual clock, against the HTTPS
// test server with signed packages, installing into a test install root:
// the check schedule, the countdown and its gates, postpone, sessions that
// hold the install, failures and the cap, and the staged install's
// failures. Virtual time moves only while the supervisor sleeps; a check or
// download in flight runs in real time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_core/hash.h"
#include "corvane_desktop/auto_update.h"
#include "corvane_desktop/installer.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_host_core/host_inventory.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/update_feed.h"
#include "corvane_testkit/virtual_clock.h"

namespace auto_update_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace au = corvane_desktop::auto_update;
namespace uc = corvane_desktop::update_commands;
namespace hr = corvane_host_runtime::host_runtime;
namespace vc = corvane_desktop::viewer_commands;
namespace updater = corvane_desktop::updater;
using corvane_testkit::ScopedEnv;
using corvane_testkit::TempDir;
using corvane_testkit::UpdateServer;
using namespace std::chrono_literals;

void set_host_streaming(bool streaming) {
  auto status = hr::status();
  if (streaming) {
    status->session.value = hr::SessionStatus::Streaming{"viewer", "dev-1", "relay", 0};
  } else {
    status->session.value = hr::SessionStatus::Idle{};
  }
}

void set_viewer_state(vc::ViewerConnectionState state) { vc::viewer_status()->connection_state = state; }

// A host that is hosting, opted in ("1") unless told otherwise, a feed, a
// test install root and the supervisor on a virtual clock.
struct Rig {
  TempDir temp;
  corvane_testkit::TempStateDir state;
  ScopedEnv cache{"XDG_CACHE_HOME", (temp.path() / "cache").string()};
  corvane_testkit::UpdateFeed feed{temp.path()};
  ScopedEnv trust{"SSL_CERT_FILE", feed.server().ca_file().string()};
  corvane_testkit::TestInstallRoot installed{temp.path() / "root"};
  std::shared_ptr<corvane_desktop::app::App> app = std::make_shared<corvane_desktop::app::App>(
      std::make_shared<corvane_testkit::HeadlessMainThread>(), temp.path() / "data");
  net::io_context io;
  std::shared_ptr<corvane_testkit::VirtualClock> clock = std::make_shared<corvane_testkit::VirtualClock>();
  std::atomic<int> relaunches{0};
  std::optional<corvane_core::runtime::TaskHandle<corvane_core::runtime::Unit>> task;

  explicit Rig(std::optional<std::string> opt_in = "1") {
    au::reset_records();
    set_host_streaming(false);
    set_viewer_state(vc::ViewerConnectionState::Idle);
    hr::HOST_STARTED.store(true);
    fs::create_directories(state.state_dir());
    if (opt_in) state.write_raw(std::string(au::OPT_IN_KEY), *opt_in);
  }

  ~Rig() {
    if (task) {
      task->abort();
      drive([this] { return task->finished(); }, 1s);
    }
    hr::HOST_STARTED.store(false);
    hr::status()->accepting = false;
    set_host_streaming(false);
    set_viewer_state(vc::ViewerConnectionState::Idle);
    au::reset_records();
  }

  uc::InstallContext install_context() {
    uc::InstallContext c;
    c.updater = feed.updater_factory();
    c.root = [this] { return std::expected<corvane_desktop::install_root::InstallRoot, std::string>(installed.root); };
    c.relaunch = [this](corvane_desktop::app::App&) { ++relaunches; };
    return c;
  }

  void start() {
    au::SupervisorSetup setup;
    setup.clock = clock;
    setup.install = install_context();
    task.emplace(corvane_core::runtime::spawn(io.get_executor(), au::LOG_TARGET, "test supervisor",
                                              au::run_supervisor(app, std::move(setup))));
  }

  // Whether the supervisor sleeps between its ticks (the only waits on
  // the clock).
  bool sleeping() const { return clock->next_wake().has_value(); }

  // Polls the supervisor; while it sleeps, moves the clock to its wake-up,
  // otherwise (a check or download in flight) waits a moment of real time.
  // Whether `done` held within `limit` of virtual time.
  template <class Done>
  bool drive(Done done, std::chrono::nanoseconds limit) {
    const auto until = clock->elapsed() + limit;
    const auto real_limit = std::chrono::steady_clock::now() + 120s;
    for (;;) {
      io.poll();
      io.restart();
      if (done()) return true;
      if (clock->elapsed() >= until || std::chrono::steady_clock::now() > real_limit) return false;
      if (!clock->advance_to_next_wake()) std::this_thread::sleep_for(1ms);
    }
  }
  // Runs exactly `n` ticks (sleeps of the supervisor).
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      const auto target = clock->next_wake();
      ASSERT_TRUE(drive([&] { return clock->next_wake() > target; }, 2s));
    }
  }
  void run_for(std::chrono::nanoseconds d) {
    drive([] { return false; }, d);
  }

  std::size_t feed_reads() { return feed.server().requests_for("/updates/latest.json").size(); }
  std::size_t package_reads(const std::string& v) { return feed.server().requests_for("/pkg/" + v).size(); }
  bool marker(const char* name) const { return fs::exists(temp.path() / "data" / name); }
  static std::optional<std::uint32_t> remaining() {
    auto c = au::countdown();
    return c ? std::optional<std::uint32_t>(c->remaining_s) : std::nullopt;
  }
};

// The wire words of the "state changed" lines, in order.
std::vector<std::string> wire_changes(const corvane_testkit::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.with_message("[CV-UPDATE] state changed — re-reporting to the relay")) {
    out.push_back(r.fields.at(0).value);
  }
  return out;
}

TEST(AutoUpdateSupervisor, ChecksAtStartThenEverySixHoursWhateverTheOutcome) {
  Rig rig("0");
  UpdateServer::Route broken;
  broken.status = 500;
  rig.feed.server().set("/updates/latest.json", broken);
  corvane_testkit::LogCapture logs;
  rig.start();
  ASSERT_TRUE(rig.drive([&] { return logs.contains("[CV-UPDATE] periodic re-check failed"); }, 10s));
  EXPECT_LE(rig.clock->elapsed(), 2s);
  EXPECT_EQ(rig.feed_reads(), 1u);
  EXPECT_TRUE(logs.contains("[CV-UPDATE] unattended update supervisor started"));

  // No retry before the 6-hour mark, and no phase change meanwhile.
  rig.run_for(6h - 3s);
  EXPECT_EQ(rig.feed_reads(), 1u);
  EXPECT_EQ(au::phase(), au::UpdatePhase::Idle);
  EXPECT_TRUE(wire_changes(logs).empty());

  // Opted out: the offer is only reported, never counted down.
  rig.feed.offer("0.0.104");
  ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::Available; }, 40s));
  EXPECT_GE(rig.clock->elapsed(), 6h);
  EXPECT_EQ(rig.feed_reads(), 2u);
  auto line = logs.find("[CV-UPDATE] update available, not installing");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->fields.at(1).value, "Prompt(\"automatic idle install is switched off\")");
  EXPECT_FALSE(au::countdown());

  // The next check finds nothing: idle, "current".
  rig.feed.offer_nothing();
  ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::Idle; }, 6h + 40s));
  EXPECT_EQ(rig.feed_reads(), 3u);
  EXPECT_EQ(au::published_wire(), "current");
  EXPECT_EQ(wire_changes(logs), (std::vector<std::string>{"available", "current"}));
}

TEST(AutoUpdateSupervisor, CountdownCountsDownAndIsCancelledWhenItsGatesClose) {
  Rig rig(std::nullopt);  // nothing stored: opted in while hosting
  rig.feed.offer_nothing();
  rig.start();
  ASSERT_TRUE(rig.drive([&] { return rig.feed_reads() == 1 && rig.sleeping(); }, 10s));
  corvane_testkit::LogCapture logs;

  ASSERT_EQ(au::on_update_push("0.0.104", 10, rig.clock->now()), 10u);
  std::vector<std::uint32_t> shown;
  for (int i = 0; i < 10; ++i) {
    rig.ticks(1);
    shown.push_back(rig.remaining().value_or(99));
  }
  EXPECT_EQ(shown, (std::vector<std::uint32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
  EXPECT_FALSE(logs.contains("[CV-UPDATE] countdown expired"));
  rig.ticks(1);
  EXPECT_TRUE(logs.contains("[CV-UPDATE] countdown expired"));
  EXPECT_FALSE(au::countdown());
  // The expiry checks at once: the feed now offers nothing.
  EXPECT_EQ(rig.feed_reads(), 2u);
  EXPECT_EQ(au::published_wire(), "current");

  // Not hosting, nothing stored: cancelled at the next tick, "available".
  ASSERT_TRUE(au::on_update_push("0.0.104", 30, rig.clock->now()));
  hr::HOST_STARTED.store(false);
  rig.ticks(1);
  EXPECT_FALSE(au::countdown());
  EXPECT_TRUE(logs.contains("[CV-UPDATE] countdown cancelled — a gate closed"));
  EXPECT_EQ(au::get_auto_update_activity(), (au::AutoUpdateActivityView{"available", "0.0.104"}));

  // The tray's queued install keeps it going.
  au::set_countdown(au::Countdown{"0.0.104", 30});
  au::TRAY_UPDATE_QUEUED.store(true);
  rig.ticks(2);
  EXPECT_EQ(rig.remaining(), 28u);
}

TEST(AutoUpdateSupervisor, AnIdleHostCountsDownDownloadsInstallsAndRelaunchesOnce) {
  Rig rig;
  rig.feed.offer("0.0.104");
  corvane_testkit::LogCapture logs(corvane_core::logging::Level::Info);
  rig.start();
  ASSERT_TRUE(rig.drive([&] { return rig.remaining() == 60u; }, 10s));
  EXPECT_LE(rig.clock->elapsed(), 2s);
  const auto armed = rig.clock->elapsed();
  ASSERT_TRUE(rig.drive([&] { return rig.task->finished(); }, 5min));
  EXPECT_EQ(rig.clock->elapsed() - armed, 61s);
  EXPECT_EQ(rig.relaunches.load(), 1);
  EXPECT_EQ(rig.installed.current_version(), "0.0.104");
  EXPECT_EQ(rig.feed_reads(), 2u);
  EXPECT_TRUE(rig.marker(uc::RESUME_MARKER));
  EXPECT_EQ(wire_changes(logs), (std::vector<std::string>{"countdown", "downloading", "installing"}));
  EXPECT_TRUE(logs.contains("[CV-UPDATE] idle host — downloading"));
  EXPECT_TRUE(logs.contains("[CV-UPDATE] installed — restarting"));
  EXPECT_EQ(corvane_host_core::host_inventory::process_state().update_state(),
            (std::pair<std::string, std::string>{"installing", "0.0.104"}));
}

TEST(AutoUpdateSupervisor, APostponeWaitsAnHourAndASessionDefersUntilItEnds) {
  Rig rig;
  rig.feed.offer("0.0.104");
  rig.start();
  ASSERT_TRUE(rig.drive([&] { return rig.remaining().has_value(); }, 10s));
  au::postpone_auto_update(rig.clock->now());
  EXPECT_EQ(au::get_auto_update_activity(), (au::AutoUpdateActivityView{"postponed", "0.0.104"}));
  ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::Available; }, 31s));
  // For the hour: no countdown.
  ASSERT_FALSE(rig.drive([&] { return rig.remaining().has_value(); }, 59min));
  ASSERT_TRUE(rig.drive([&] { return rig.remaining().has_value(); }, 2min));

  // A session starts during the countdown: it runs out, then waits.
  set_viewer_state(vc::ViewerConnectionState::Streaming);
  corvane_testkit::LogCapture logs;
  ASSERT_TRUE(rig.drive([&] { return logs.contains("[CV-UPDATE] countdown expired"); }, 62s));
  ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::DeferredSession; }, 5s));
  rig.run_for(10min);
  EXPECT_EQ(au::phase(), au::UpdatePhase::DeferredSession);
  EXPECT_EQ(rig.package_reads("0.0.104"), 0u);
  EXPECT_EQ(rig.relaunches.load(), 0);

  // It ends: installed at the next 30-second round.
  set_viewer_state(vc::ViewerConnectionState::Idle);
  const auto ended = rig.clock->elapsed();
  ASSERT_TRUE(rig.drive([&] { return rig.task->finished(); }, 2min));
  EXPECT_LE(rig.clock->elapsed() - ended, 31s);
  EXPECT_EQ(rig.relaunches.load(), 1);
  EXPECT_EQ(rig.installed.current_version(), "0.0.104");
}

// The tray's Update pressed during a session is the user's consent: once
// the session ends the update installs, on a computer that is not hosting
// as on one whose idle install is off, and nothing is refused meanwhile.
TEST(AutoUpdateSupervisor, ATrayUpdateQueuedDuringASessionInstallsOnceItEnds) {
  struct Case {
    const char* what;
    bool hosting;
    std::optional<std::string> opt_in;
  };
  for (const auto& c : {Case{"not hosting", false, std::nullopt}, Case{"idle install off", true, "0"}}) {
    SCOPED_TRACE(c.what);
    Rig rig(c.opt_in);
    hr::HOST_STARTED.store(c.hosting);
    rig.feed.offer("0.0.104");
    set_viewer_state(vc::ViewerConnectionState::Streaming);
    corvane_testkit::LogCapture logs;
    rig.start();
    ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::Available; }, 10s));
    // What the tray's item does while a session is live.
    au::TRAY_UPDATE_QUEUED.store(true);
    rig.run_for(30min);
    EXPECT_EQ(rig.relaunches.load(), 0);
    EXPECT_EQ(rig.package_reads("0.0.104"), 0u);
    EXPECT_EQ(au::phase(), au::UpdatePhase::DeferredSession);
    EXPECT_EQ(logs.count("[CV-UPDATE] update announced — no countdown armed"), 0u);
    EXPECT_TRUE(au::TRAY_UPDATE_QUEUED.load());

    set_viewer_state(vc::ViewerConnectionState::Idle);
    const auto ended = rig.clock->elapsed();
    ASSERT_TRUE(rig.drive([&] { return rig.task->finished(); }, 2min));
    EXPECT_LE(rig.clock->elapsed() - ended, 31s);
    EXPECT_EQ(rig.relaunches.load(), 1);
    EXPECT_EQ(rig.installed.current_version(), "0.0.104");
    EXPECT_FALSE(au::TRAY_UPDATE_QUEUED.load());
    EXPECT_TRUE(rig.marker(uc::RESUME_MARKER));
  }
}

TEST(AutoUpdateSupervisor, OnlyTheHostsOwnSessionHoldsAFinishedDownload) {
  for (bool host_session : {false, true}) {
    SCOPED_TRACE(host_session ? "a viewer streams from this host" : "this computer's viewer streams");
    Rig rig;
    rig.feed.offer("0.0.104");
    UpdateServer::Route slow;
    slow.file = rig.temp.path() / "pkg-0.0.104.tar.gz";
    slow.etag = "\"0.0.104\"";
    slow.delay_ms = 400;
    rig.feed.server().set("/pkg/0.0.104", slow);
    corvane_testkit::LogCapture logs;
    rig.start();
    // The session starts while the package downloads.
    ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::Downloading; }, 3min));
    if (host_session) {
      set_host_streaming(true);
    } else {
      set_viewer_state(vc::ViewerConnectionState::Streaming);
    }
    if (!host_session) {
      ASSERT_TRUE(rig.drive([&] { return rig.task->finished(); }, 1min));
      EXPECT_EQ(rig.relaunches.load(), 1);
      continue;
    }
    ASSERT_TRUE(rig.drive([&] { return au::phase() == au::UpdatePhase::DeferredSession; }, 1min));
    EXPECT_TRUE(logs.contains("[CV-UPDATE] download finished under a session — install deferred until idle"));
    // Held: no feed check, however long the hold.
    const std::size_t reads = rig.feed_reads();
    rig.run_for(7h);
    EXPECT_EQ(rig.feed_reads(), reads);
    EXPECT_EQ(au::get_auto_update_activity(), (au::AutoUpdateActivityView{"deferred:session", "0.0.104"}));
    EXPECT_TRUE(logs.contains("[CV-UPDATE] holding a downloaded update until the host is idle"));
    set_host_streaming(false);
    ASSERT_TRUE(rig.drive([&] { return rig.task->finished(); }, 31s));
    EXPECT_EQ(rig.relaunches.load(), 1);
    EXPECT_EQ(rig.package_reads("0.0.104"), 1u);
    EXPECT_EQ(rig.installed.current_version(), "0.0.104");
  }
}

TEST(AutoUpdateSupervisor, ThreeFailedDownloadsReachTheCapAndANewerVersionStartsAgain) {
  Rig rig;
  rig.feed.offer("0.0.104", "/updates/latest.json", false);  // the package answers 404
  corvane_testkit::LogCapture logs;
  rig.start();
  ASSERT_TRUE(rig.drive([&] { return logs.count("[CV-UPDATE] download failed") == 3; }, 1h));
  // 60 s of countdown, then 10 minutes of back-off between the tries.
  EXPECT_GE(rig.clock->elapsed(), 60s + 20min);
  EXPECT_LE(rig.clock->elapsed(), 60s + 22min);
  rig.run_for(30min);
  EXPECT_EQ(au::phase(), au::UpdatePhase::Available);
  EXPECT_EQ(rig.package_reads("0.0.104"), 3u);
  auto capped = logs.with_message("[CV-UPDATE] the countdown has expired for this version — holding");
  ASSERT_FALSE(capped.empty());
  EXPECT_EQ(capped.back().fields.at(1).value, "Wait(\"attempt cap reached for this version\")");

  rig.feed.offer("0.0.105");
  ASSERT_TRUE(rig.drive([&] { return au::countdown() == au::Countdown{"0.0.105", 60}; }, 6h));
  ASSERT_TRUE(rig.drive([&] { return rig.task->finished(); }, 2min));
  EXPECT_EQ(rig.installed.current_version(), "0.0.105");
}

// perform_staged_install on its own, with a package made for it.
struct Staged {
  Rig rig;
  std::map<std::string, std::uint32_t> attempts;
  std::optional<au::Instant> last_failed;

  updater::Package package(const nlohmann::json& members) {
    const fs::path p = rig.temp.path() / "staged.tar.gz";
    corvane_testkit::make_package(p, members);
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto sha = corvane_core::hash::sha256(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    return updater::Package(p, bytes.size(), sha);
  }

  au::StagedInstall run(updater::Package pkg) {
    std::optional<au::StagedInstall> out;
    // Named locals only in the awaited call: g++ 12 destroys some
    // temporaries of a co_await expression twice.
    auto body = [this, &out](updater::Package package) -> net::awaitable<void> {
      uc::PendingUpdate pending{"0.0.104", {}};
      uc::InstallContext context = rig.install_context();
      corvane_core::clock::ClockPtr clock = rig.clock;
      auto outcome = co_await au::perform_staged_install(std::move(package), rig.app, std::move(pending), attempts,
                                                         last_failed, std::move(clock), std::move(context));
      out = std::move(outcome);
    };
    auto handle = corvane_core::runtime::spawn(rig.io.get_executor(), au::LOG_TARGET, "staged", body(std::move(pkg)));
    EXPECT_TRUE(rig.drive([&] { return out.has_value(); }, 1s));
    return out ? std::move(*out) : au::StagedInstall{};
  }
};

TEST(AutoUpdateStagedInstall, FailuresCountLeaveNoMarkerAndAHeldLockKeepsThePackage) {
  struct Case {
    const char* what;
    bool folder_at_resume_marker;
    nlohmann::json members;
    std::string log;
  };
  auto refused = corvane_testkit::good_members("0.0.104");
  refused.push_back({{"name", "../x"}, {"data", "x"}});
  const Case cases[] = {
      {"a folder at the resume marker", true, corvane_testkit::good_members("0.0.104"),
       "[CV-UPDATE] could not arm the update markers"},
      {"a refused package", false, refused, "[CV-UPDATE] unattended install failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Staged s;
    // Paused hosting, so the posture markers are written before the resume marker.
    hr::status()->accepting = false;
    if (c.folder_at_resume_marker) fs::create_directories(s.rig.temp.path() / "data" / uc::RESUME_MARKER / "x");
    corvane_testkit::LogCapture logs;
    auto outcome = s.run(s.package(c.members));
    EXPECT_EQ(outcome.kind, au::StagedInstall::Kind::Failed);
    EXPECT_EQ(s.attempts["0.0.104"], 1u);
    EXPECT_TRUE(s.last_failed.has_value());
    EXPECT_TRUE(logs.contains(c.log)) << logs.dump();
    EXPECT_TRUE(logs.contains("[CV-UPDATE] installing unattended and relaunching"));
    EXPECT_FALSE(s.rig.marker(uc::PAUSE_MARKER));
    EXPECT_FALSE(s.rig.marker(uc::HIDDEN_MARKER));
    if (!c.folder_at_resume_marker) {
      EXPECT_FALSE(s.rig.marker(uc::RESUME_MARKER));
    }
    EXPECT_EQ(au::get_auto_update_activity(), (au::AutoUpdateActivityView{"failed", "0.0.104"}));
    EXPECT_EQ(s.rig.installed.current_version(), "0.0.103");
    EXPECT_FALSE(s.rig.installed.staging_left());
    EXPECT_EQ(s.rig.relaunches.load(), 0);
  }

  // Another install holds the lock: nothing counted, no marker, the package back.
  Staged s;
  auto held = corvane_desktop::installer::InstallLock::acquire(s.rig.installed.root);
  ASSERT_TRUE(held);
  corvane_testkit::LogCapture logs;
  auto outcome = s.run(s.package(corvane_testkit::good_members("0.0.104")));
  EXPECT_EQ(outcome.kind, au::StagedInstall::Kind::Busy);
  ASSERT_TRUE(outcome.package.has_value());
  EXPECT_TRUE(fs::exists(outcome.package->path()));
  EXPECT_TRUE(s.attempts.empty());
  EXPECT_FALSE(s.last_failed);
  EXPECT_TRUE(logs.contains(std::string(au::INSTALL_LOCK_HELD)));
  EXPECT_FALSE(s.rig.marker(uc::RESUME_MARKER));
  EXPECT_EQ(au::phase(), au::UpdatePhase::Idle);
}

}  // namespace
}  // namespace auto_update_e2e_test
