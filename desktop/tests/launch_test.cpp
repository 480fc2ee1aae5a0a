// The start's decisions and the program's end, without a window: where the
// first show puts the main window, how the launch task arms hosting, the
// quit's confirmation and exit, bringing the main window forward, the
// one-time notice, and the running log's rotation by size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "corvane_core/channel_sync.h"
#include "corvane_core/logging.h"
#include "corvane_desktop/lifecycle.h"
#include "corvane_desktop/setup.h"
#include "corvane_desktop/startup.h"
#include "corvane_desktop/window_placement.h"
#include "corvane_host_runtime/host_runtime.h"
#include "corvane_host_runtime/log_rotation.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/headless_app.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace launch_test {
namespace {

namespace fs = std::filesystem;
namespace wp = corvane_desktop::window_placement;
namespace setup = corvane_desktop::setup;
namespace tray = corvane_desktop::tray;
namespace hr = corvane_host_runtime::host_runtime;
using Rect = wp::Rect;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();

TEST(FirstShowFit, Table) {
  struct Row {
    const char* name;
    Rect window, area;
    std::optional<Rect> to;
  };
  const Rect screen{0, 0, 1280, 800};
  const Row rows[] = {
      {"inside stays", {100, 50, 1180, 700}, screen, std::nullopt},
      {"exactly the area stays", {0, 0, 1280, 800}, screen, std::nullopt},
      {"wider than the area: its width, at its left edge", {300, 40, 2000, 600}, screen, Rect{0, 40, 1280, 600}},
      {"taller than the area: its height, at its top", {10, 200, 600, 900}, screen, Rect{10, 0, 600, 800}},
      {"partly off the right: moved left just enough", {500, 300, 1180, 400}, screen, Rect{100, 300, 1180, 400}},
      {"partly off the bottom: moved up just enough", {0, 300, 600, 700}, screen, Rect{0, 100, 600, 700}},
      {"top above the area: moved down to its top", {10, -50, 600, 400}, Rect{0, 30, 1280, 770}, Rect{10, 30, 600, 400}},
      {"left of the area: moved to its left edge", {-300, 10, 600, 400}, screen, Rect{0, 10, 600, 400}},
      {"the shell's frame on a 1280 x 800 screen", {500, 300, 1180, 700}, screen, Rect{100, 100, 1180, 700}},
      {"far right, wide: the sum saturates", {2147483000, 0, 4000, 600}, Rect{0, 0, 1920, 1080}, Rect{0, 0, 1920, 600}},
      {"work area left of 0", {-100, 0, 800, 600}, Rect{-1920, 0, 1920, 1080}, Rect{-800, 0, 800, 600}},
      {"work area ending at the 32-bit limit", {kMax - 100, 0, 50, 50}, Rect{kMax - 1000, 0, 4000, 100}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto got = wp::first_show_fit(row.window, row.area);
    ASSERT_EQ(got.has_value(), row.to.has_value()) << (got ? wp::describe(*got) : "nothing");
    if (got) {
      EXPECT_EQ(wp::describe(*got), wp::describe(*row.to));
    }
  }
}

TEST(LaunchTask, AutoArmTable) {
  using enum setup::AutoArm;
  struct Row {
    bool pause, resume, host_on_launch;
    setup::AutoArm mode;
  };
  const Row rows[] = {
      {false, false, false, None},      {false, true, false, Resume},     {false, false, true, Resume},
      {false, true, true, Resume},      {true, false, false, StayPaused}, {true, true, false, StayPaused},
      {true, false, true, StayPaused},  {true, true, true, StayPaused},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(setup::auto_arm_mode(row.pause, row.resume, row.host_on_launch), row.mode)
        << row.pause << row.resume << row.host_on_launch;
  }
}

// A confirmation that answers as told and counts its questions.
class ScriptedConfirm final : public tray::QuitConfirm {
 public:
  explicit ScriptedConfirm(bool answer) : answer_(answer) {}
  bool confirm(corvane_desktop::app::App&) override {
    ++asked;
    return answer_;
  }
  std::atomic<int> asked{0};

 private:
  bool answer_;
};

struct StreamingHost {
  explicit StreamingHost(bool streaming) {
    auto status = hr::status();
    previous = status->session;
    if (streaming) status->session.value = hr::SessionStatus::Streaming{"viewer", "dev-1", "relay", 1};
    else status->session.value = hr::SessionStatus::Idle{};
  }
  ~StreamingHost() { hr::status()->session = previous; }
  hr::SessionStatus previous;
};

TEST(QuitFlow, ConfirmationAndExitTable) {
  struct Row {
    const char* name;
    bool streaming;
    bool ask;
    bool answer;
    int asked;
    bool exits;
  };
  const Row rows[] = {
      {"idle: no question, exit", false, true, false, 0, true},
      {"streaming, Cancel: asked, nothing happens", true, true, false, 1, false},
      {"streaming, Quit: asked, exit", true, true, true, 1, true},
      {"streaming, a signal: not asked, exit", true, false, false, 0, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    corvane_testkit::TempDir temp;
    auto app = std::make_shared<corvane_desktop::app::App>(std::make_shared<corvane_testkit::HeadlessMainThread>(),
                                                           temp.path());
    std::atomic<int> exits{0};
    std::atomic<int> code{-1};
    app->set_exit_handler([&](int c) {
      ++exits;
      code = c;
    });
    auto confirm = std::make_shared<ScriptedConfirm>(row.answer);
    tray::set_quit_confirm(confirm);
    tray::EXIT_COMMITTED.store(false);
    StreamingHost host(row.streaming);
    // No host runtime runs: StopHost cannot be sent, so no drain.
    tray::quit_flow(app, row.ask, {std::chrono::milliseconds(200), std::chrono::milliseconds(10)});
    EXPECT_EQ(confirm->asked.load(), row.asked);
    EXPECT_EQ(exits.load(), row.exits ? 1 : 0);
    EXPECT_EQ(tray::EXIT_COMMITTED.load(), row.exits);
    if (row.exits) {
      EXPECT_EQ(code.load(), 0);
    }
  }
  tray::set_quit_confirm(nullptr);
  tray::EXIT_COMMITTED.store(false);
}

// A confirmed quit while a viewer streams stops hosting and exits once the
// session has ended; a session that never ends holds the exit only for the
// drain's bound.
TEST(QuitFlow, AConfirmedQuitWaitsForTheSessionsEnd) {
  for (const bool ends : {true, false}) {
    SCOPED_TRACE(ends ? "the session ends" : "the session never ends");
    corvane_testkit::TempDir temp;
    auto app = std::make_shared<corvane_desktop::app::App>(std::make_shared<corvane_testkit::HeadlessMainThread>(),
                                                           temp.path());
    std::atomic<int> exits{0};
    std::atomic<bool> streaming_at_exit{false};
    app->set_exit_handler([&](int) {
      streaming_at_exit = tray::hosting_streaming();
      ++exits;
    });
    tray::set_quit_confirm(std::make_shared<ScriptedConfirm>(true));
    tray::EXIT_COMMITTED.store(false);
    StreamingHost host(true);
    // The runtime's stand-in: the session ends a while after the stop, as a
    // real one does once its viewer has been told.
    auto [tx, rx] = corvane_core::channel::unbounded<hr::UiCmd>();
    hr::UI_CMD_TX.fill(tx);
    std::atomic<bool> stopped{false};
    std::thread runtime([&, rx = std::move(rx)]() mutable {
      auto cmd = rx.recv_timeout(std::chrono::seconds(10));
      stopped = cmd && cmd->name() == "StopHost";
      if (!stopped || !ends) return;
      (void)corvane_testkit::eventually([&] { return exits.load() > 0; }, std::chrono::milliseconds(300));
      hr::status()->session.value = hr::SessionStatus::Idle{};
    });
    const auto drain = ends ? std::chrono::milliseconds(20'000) : std::chrono::milliseconds(200);
    tray::quit_flow(app, true, {drain, std::chrono::milliseconds(5)});
    runtime.join();
    hr::UI_CMD_TX.take();
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(exits.load(), 1);
    EXPECT_EQ(streaming_at_exit.load(), !ends);
  }
  tray::set_quit_confirm(nullptr);
  tray::EXIT_COMMITTED.store(false);
}

TEST(QuitFlow, OneAtATimeOnItsOwnThread) {
  corvane_testkit::TempDir temp;
  auto app = std::make_shared<corvane_desktop::app::App>(std::make_shared<corvane_testkit::HeadlessMainThread>(),
                                                         temp.path());
  std::atomic<int> exits{0};
  app->set_exit_handler([&](int) { ++exits; });
  tray::set_quit_confirm(std::make_shared<ScriptedConfirm>(false));
  StreamingHost host(false);
  ASSERT_TRUE(tray::start_quit_flow(app));
  tray::join_quit_flow();
  EXPECT_EQ(exits.load(), 1);
  ASSERT_TRUE(tray::start_quit_flow(app));  // the first has ended: a new one starts
  tray::join_quit_flow();
  EXPECT_EQ(exits.load(), 2);
  tray::set_quit_confirm(nullptr);
  tray::EXIT_COMMITTED.store(false);
}

// A main thread that takes the first `takes` requests and then stops its
// App from accepting more, as a main loop that ends while work is asked of
// it does.
class EndingMainThread final : public corvane_platform_linux::main_loop::MainThread {
 public:
  explicit EndingMainThread(std::size_t takes) : takes_(takes) {}
  bool is_current() override { return inner_->is_current(); }
  void post(std::move_only_function<void()> work) override {
    inner_->post([this, work = std::move(work)]() mutable {
      work();
      ++ran_;
    });
    if (++posts_ >= takes_ && app_ != nullptr) app_->stop_accepting();
  }
  void attach(corvane_desktop::app::App& app) {
    app_ = &app;
    if (takes_ == 0) app.stop_accepting();
  }
  std::size_t ran() {
    inner_->drain();
    return ran_.load();
  }

 private:
  std::shared_ptr<corvane_testkit::HeadlessMainThread> inner_ = std::make_shared<corvane_testkit::HeadlessMainThread>();
  std::size_t takes_;
  std::size_t posts_ = 0;
  std::atomic<std::size_t> ran_{0};
  corvane_desktop::app::App* app_ = nullptr;
};

TEST(FrontMainWindow, OnlyTheRefusedStepsFail) {
  corvane_testkit::TempDir temp;
  for (std::size_t takes = 0; takes <= 3; ++takes) {
    auto main = std::make_shared<EndingMainThread>(takes);
    corvane_desktop::app::App app(main, temp.path());
    main->attach(app);
    corvane_testkit::LogCapture log;
    tray::front_main_window(app);
    EXPECT_EQ(main->ran(), takes);
    EXPECT_EQ(log.count("[CV-TRAY] front_main_window"), 1u) << log.dump();
    const auto done = log.find("[CV-TRAY] front_main_window done");
    ASSERT_TRUE(done) << log.dump();
    for (std::size_t i = 0; i < 3; ++i) {
      const std::string key = "r" + std::to_string(i + 1);
      const std::string* value = done->field(key);
      EXPECT_EQ(value != nullptr ? *value : "-", i < takes ? "true" : "false") << "takes " << takes << " " << key;
    }
  }
}

// Without a notification server (or an application to send from) the
// notice reaches nobody: a WARN line each time, and it is not marked shown;
// once marked it is not sent again.
TEST(StillRunningNotice, MarkedOnlyOnceShownAndNoServerIsAWarning) {
  corvane_testkit::TempStateDir state;
  corvane_testkit::LogCapture log;
  tray::notify_first_hide();
  EXPECT_FALSE(state.exists(std::string(tray::NOTICE_STATE_KEY)));
  EXPECT_EQ(log.count("still-running notice failed to spawn"), 1u) << log.dump();
  tray::notify_first_hide();
  EXPECT_EQ(log.count("still-running notice failed to spawn"), 2u);
  state.write_raw(std::string(tray::NOTICE_STATE_KEY), "1");
  tray::notify_first_hide();
  EXPECT_EQ(log.count("still-running notice failed to spawn"), 2u) << "shown once: not again";
}

TEST(RunningLog, RotatesBySizeAtTheSameDescriptor) {
  corvane_testkit::TempDir temp;
  const fs::path path = temp.path() / "corvane-desktop.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::string line(99, 'x');
  {
    corvane_desktop::startup::LogWriter writer(fd, path, 4096);
    for (int i = 0; i < 200; ++i) writer.write(line + "\n");
  }
  // 20,000 bytes through a 4 KiB limit: four full generations, the
  // current file below the limit, the oldest beyond five dropped.
  for (int g = 1; g <= 4; ++g) {
    const fs::path gen = path.string() + "." + std::to_string(g);
    ASSERT_TRUE(fs::exists(gen)) << gen;
    EXPECT_EQ(fs::file_size(gen), 4100u);
  }
  EXPECT_LT(fs::file_size(path), 4096u);
  // The descriptor now writes to the current file.
  ASSERT_EQ(::write(fd, "last\n", 5), 5);
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(all.ends_with("last\n"));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::close(fd);
}

// The program's own logging set-up (open_log, start_logging) at its real
// limit: the log passes 10 MiB while the program runs, is rotated to .1 and
// the lines go on in the new file, none lost.
TEST(RunningLog, TheProgramsLogRotatesPastTenMiBAndGoesOnInTheNewFile) {
  corvane_testkit::TempDir temp;
  auto log = corvane_desktop::startup::open_log(temp.path() / "logs");
  ASSERT_TRUE(log) << log.error();
  const auto previous = spdlog::default_logger();
  const auto level = corvane_core::logging::level();
  // The console copy of 10 MiB of lines goes nowhere.
  std::fflush(stderr);
  const int saved_stderr = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(saved_stderr, 0);
  ASSERT_GE(null, 0);
  ::dup2(null, STDERR_FILENO);
  ::close(null);
  corvane_desktop::startup::start_logging(*log);
  corvane_core::logging::set_level(corvane_core::logging::Level::Info);
  const std::string filler(500, 'r');
  constexpr int kLines = 20'000;  // about 11 MiB with the time stamps
  for (int i = 0; i < kLines; ++i) {
    corvane_core::logging::info("launch_test", "running line", {{"n", i}, {"filler", filler}});
  }
  spdlog::default_logger()->flush();
  spdlog::set_default_logger(previous);
  corvane_core::logging::set_level(level);
  std::fflush(stderr);
  ::dup2(saved_stderr, STDERR_FILENO);
  ::close(saved_stderr);

  const fs::path current = log->path;
  const fs::path first = current.string() + ".1";
  ASSERT_TRUE(fs::exists(first)) << fs::file_size(current) << " bytes, not rotated";
  EXPECT_GE(fs::file_size(first), corvane_host_runtime::log_rotation::STARTUP_MAX_BYTES);
  EXPECT_FALSE(fs::exists(current.string() + ".2"));
  auto read = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  const std::string old_part = read(first);
  const std::string new_part = read(current);
  ASSERT_FALSE(new_part.empty());
  auto count = [](const std::string& text) {
    std::size_t n = 0;
    for (auto at = text.find("running line"); at != std::string::npos; at = text.find("running line", at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(old_part) + count(new_part), static_cast<std::size_t>(kLines));
  // Whole lines on both sides of the cut, the last one in the new file.
  EXPECT_TRUE(old_part.ends_with("\n"));
  EXPECT_NE(new_part.find("n=" + std::to_string(kLines - 1) + " "), std::string::npos);
  ::close(log->fd);
}

TEST(RunningLog, AFolderInTheWayStopsRotationNotWriting) {
  corvane_testkit::TempDir temp;
  const fs::path path = temp.path() / "corvane-desktop.log";
  fs::create_directories(path.string() + ".5");  // the oldest kept, which the shift would delete
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    corvane_desktop::startup::LogWriter writer(fd, path, 1024);
    for (int i = 0; i < 30; ++i) writer.write(std::string(99, 'y') + "\n");
  }
  EXPECT_EQ(fs::file_size(path), 3000u);
  EXPECT_TRUE(fs::is_directory(path.string() + ".5"));
  ::close(fd);
}

}  // namespace
}  // namespace launch_test
