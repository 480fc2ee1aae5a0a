// The program's set-up once its main window exists, and the launch task.
//
// run() fixes the process's state folder (the application-data folder,
// before anything reads state) and the evidence root below it, makes sure
// the viewer identity exists, shows the main window or keeps it hidden
// (--hidden, --minimized, or a window closed when an update relaunched the
// program), starts LAN browsing when a host is paired, starts the tray,
// re-registers launch at login, applies menu-bar-only and spawns the
// background work of a start: the wake-readiness report, the test
// autoconnect and the launch task.
//
// The launch task takes the after-update markers, audits the host service
// binary, resends saved problem reports and then starts hosting when the
// user asked for hosting at launch or an update asked to resume it (kept
// paused when the update had paused it).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane_core/clock.h"
#include "corvane_desktop/app.h"

namespace corvane_desktop::setup {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::setup";

// How the launch task arms hosting: from the pause marker, and the resume
// marker or host-on-launch.
enum class AutoArm { None, Resume, StayPaused };
AutoArm auto_arm_mode(bool pause_marker, bool resume_marker, bool host_on_launch);

// The pause restore's bound and step after a paused host started again.
struct PauseRestore {
  std::chrono::milliseconds bound{5000};
  std::chrono::milliseconds step{50};
};

// The set-up; main thread, once. `args` are the program's arguments.
void run(std::shared_ptr<app::App> app, const std::vector<std::string>& args);

// The pause restore is measured on `clock`.
boost::asio::awaitable<void> launch_task(std::shared_ptr<app::App> app, PauseRestore restore = {},
                                         corvane_core::clock::ClockPtr clock = corvane_core::clock::steady());

// Cancels what run() spawned (the program's end).
void stop();

}  // namespace corvane_desktop::setup
