/*
 * Runs work on the thread that drives GLib's default context, either once through an idle source
 * or repeatedly through a timer. Both go through run_logged, which keeps C++ exceptions from
 * unwinding into GLib's C frames.
 */
#include "corvane_platform_linux/main_loop.h"

#include <glib.h>

#include <algorithm>
#include <exception>

#include "corvane_core/logging.h"

namespace corvane_platform_linux::main_loop {

namespace {

using Work = std::move_only_function<void()>;

// Runs work of the main loop; what it throws is logged as a panic.
template <class F>
void run_logged(F& work) {
  try {
    work();
  } catch (const std::exception& e) {
    corvane_core::logging::error("corvane_platform_linux::main_loop", "panic", {{"error", e.what()}});
  } catch (...) {
    corvane_core::logging::error("corvane_platform_linux::main_loop", "panic");
  }
}

class GlibMainThread final : public MainThread {
 public:
  // Asks who owns the context now, so it is false on every thread while none has acquired it.
  bool is_current() override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

  void post(Work work) override {
    // The destroy notify frees the Work after its run, or unrun if the source is removed first.
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, &run, new Work(std::move(work)),
                    [](gpointer data) { delete static_cast<Work*>(data); });
  }

 private:
  static gboolean run(gpointer data) {
    run_logged(*static_cast<Work*>(data));
    return G_SOURCE_REMOVE;
  }
};

}  // namespace

std::shared_ptr<MainThread> glib_main_thread() {
  static const std::shared_ptr<MainThread> main = std::make_shared<GlibMainThread>();
  return main;
}

bool is_main_thread() { return glib_main_thread()->is_current(); }

void post_to_main(std::move_only_function<void()> work) { glib_main_thread()->post(std::move(work)); }

Repeating::Repeating(std::chrono::milliseconds period, std::function<void()> tick)
    : tick_(std::make_unique<std::function<void()>>(std::move(tick))) {
  // Periods below 1 ms become 1, so 0 or -5 gives 1 and 250 stays 250.
  const auto interval = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(period.count(), 1));
  source_ = g_timeout_add(interval,
                          [](gpointer data) -> gboolean {
                            run_logged(*static_cast<std::function<void()>*>(data));
                            return G_SOURCE_CONTINUE;
                          },
                          tick_.get());
}

Repeating::~Repeating() {
  // Runs before `tick_` is freed, so no later tick can reach it.
  if (source_ != 0) g_source_remove(source_);
}

}  // namespace corvane_platform_linux::main_loop
