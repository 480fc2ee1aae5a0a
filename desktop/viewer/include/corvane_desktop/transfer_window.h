// The transfer window's life: fronted or built on the main thread on
// request (never two at once, never for a session that has changed),
// closed with its session, and the two commands of the main window.
//
// The window is reached through `TransferWindows` (the program's web window
// in the program, fakes in tests). Creation is single-flight through
// CREATING: a swap decides which request builds, and a guard travelling
// with the main-thread task clears it whether the task runs or is dropped.
// Every window operation runs on the main thread, reached through
// App::run_on_main_thread; closing is always posted, never run inline.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_desktop/app.h"

namespace corvane_desktop::transfer_window {

inline constexpr std::string_view LOG_TARGET = "corvane_desktop::transfer_window";

inline constexpr std::string_view LABEL = "transfer";
inline constexpr std::string_view PAGE = "transfer.html";
inline constexpr std::string_view TITLE = "Corvane \u2014 Transfer files";
inline constexpr int WIDTH = 1120;
inline constexpr int HEIGHT = 700;
inline constexpr int MIN_WIDTH = 900;
inline constexpr int MIN_HEIGHT = 520;

inline constexpr std::string_view NO_FILE_TRANSFER = "This host does not offer file transfer.";

// The session as the window sees it.
struct SessionNow {
  bool file_capable = false;
  std::uint64_t generation = 0;
  friend bool operator==(const SessionNow&, const SessionNow&) = default;
};
// (file-capable, SESSION_GENERATION) of the viewer's file state.
SessionNow session_now();

// The "transfer" window. exists() may be asked on any thread; every other
// call runs on the main thread.
class TransferWindows {
 public:
  virtual ~TransferWindows() = default;
  virtual bool exists() const = 0;
  // Un-minimise, show and focus the window (failures ignored).
  virtual void front() = 0;
  // Builds the window; it stays until it is destroyed (by its user or a close).
  virtual std::expected<void, std::string> build() = 0;
  virtual void focus() = 0;
  // Asks the window to close through the event loop.
  virtual std::expected<void, std::string> post_close() = 0;
};

// The windows the commands use: the GTK window unless a test installed
// its own (nullptr restores the GTK one).
std::shared_ptr<TransferWindows> windows();
void set_windows(std::shared_ptr<TransferWindows> windows);

// A creation is handed to the main thread and has not finished.
extern std::atomic<bool> CREATING;

// Clears CREATING when it goes away (moved-from guards do nothing).
class CreatingGuard {
 public:
  CreatingGuard() = default;
  explicit CreatingGuard(bool armed) : armed_(armed) {}
  CreatingGuard(CreatingGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  CreatingGuard& operator=(CreatingGuard&&) = delete;
  ~CreatingGuard() {
    if (armed_) CREATING.store(false);
  }

 private:
  bool armed_ = false;
};

// The log line of a stale window that could not be closed.
void log_stale_close_failed(const std::string& error);

// Builds the window for the session of `generation`, on the main thread:
// nothing when the session is not that file-capable one before the build;
// a window built while the session ended or changed is closed again (with
// `closed` set) and nothing is returned; otherwise it is focused and given.
// `read()` gives a SessionNow, `build()` a std::expected<Window, text>,
// `close(Window&)` a std::expected<void, text>, `focus(Window&)` nothing.
template <class Read, class Build, class Close, class Focus>
auto create_for_session(std::uint64_t generation, bool& closed, Read&& read, Build&& build, Close&& close,
                        Focus&& focus) -> std::expected<std::optional<typename decltype(build())::value_type>, std::string> {
  using Window = typename decltype(build())::value_type;
  closed = false;
  const SessionNow before = read();
  if (!before.file_capable || before.generation != generation) return std::optional<Window>{};
  auto window = build();
  if (!window) return std::unexpected(std::move(window.error()));
  const SessionNow after = read();
  if (!after.file_capable || after.generation != generation) {
    if (auto shut = close(*window); !shut) log_stale_close_failed(shut.error());
    closed = true;
    return std::optional<Window>{};
  }
  focus(*window);
  return std::optional<Window>(std::move(*window));
}

// Fronts the window, or hands its creation to the main thread.
void show_transfer_window(app::App& app);
// The viewer window's transfer button: PANEL_REQUESTED raised, the window
// shown, the request logged.
void on_transfer_button(app::App& app);
// Closes the window when there is one (posted; logged only then).
void close_transfer_window(app::App& app);

// The transfer_panel_tick command: the glyph kept current, the button's
// press consumed, the window closed without a file-capable session and
// shown on a press with one.
void transfer_panel_tick(app::App& app);
// The open_transfer_window command.
std::expected<void, std::string> open_transfer_window(app::App& app);

// The GTK window: the program's web window labelled LABEL on
// corvane://app/PAGE, with the title, size and minimum size above; the
// window's destruction empties its slot; closes are posted to the main
// loop.
std::shared_ptr<TransferWindows> gtk_transfer_windows();

}  // namespace corvane_desktop::transfer_window
