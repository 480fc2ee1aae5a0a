#include "corvane_platform_linux/main_loop.h"

#include <glib.h>

#include <exception>

#include "corvane_core/logging.h"

namespace corvane_platform_linux::main_loop {

namespace {

using Work = std::move_only_function<void()>;

class GlibMainThread final : public MainThread {
 public:
  bool is_current() override { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

  void post(Work work) override {
    g_idle_add_full(G_PRIORITY_HIGH_IDLE, &run, new Work(std::move(work)),
                    [](gpointer data) { delete static_cast<Work*>(data); });
  }

 private:
  static gboolean run(gpointer data) {
    try {
      (*static_cast<Work*>(data))();
    } catch (const std::exception& e) {
      corvane_core::logging::error("corvane_platform_linux::main_loop", "panic", {{"error", e.what()}});
    } catch (...) {
      corvane_core::logging::error("corvane_platform_linux::main_loop", "panic");
    }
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

}  // namespace corvane_platform_linux::main_loop
