#include "corvane_core/crash.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "corvane_core/exception_text.h"
#include "corvane_core/logging.h"

namespace corvane_core::crash {

namespace {

int crash_fd = -1;
std::atomic<bool> crashing{false};

// Two note buffers: set_note fills the one not shown and then shows it.
constexpr std::size_t NOTE_MAX = 511;
char notes[2][NOTE_MAX + 1];
std::atomic<int> shown_note{-1};

// The debugger's argument vector, made when it is enabled (nothing may be
// allocated in a signal handler).
std::string debugger_path;
std::string debugger_pid;
const char* debugger_argv[16];
std::atomic<bool> debugger_on{false};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void write_both(const char* data, std::size_t size) {
  if (crash_fd >= 0) write_all(crash_fd, data, size);
  write_all(STDERR_FILENO, data, size);
}

// Only async-signal-safe calls from here on: write(2) and
// backtrace_symbols_fd (backtrace itself was primed at install time).
void block(const char* what, std::size_t what_size) {
  static constexpr char head[] = "\n[PANIC] ";
  write_both(head, sizeof head - 1);
  write_both(what, what_size);
  write_both("\n", 1);
  if (const int i = shown_note.load(std::memory_order_acquire); i >= 0 && notes[i][0] != '\0') {
    write_both(notes[i], std::strlen(notes[i]));
    write_both("\n", 1);
  }
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  if (crash_fd >= 0) ::backtrace_symbols_fd(frames, n, crash_fd);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
  write_both("\n", 1);
}

// Every thread's stack from the debugger, on standard error.
void debugger_stacks() {
  if (!debugger_on.load(std::memory_order_acquire)) return;
  // Where only a process's ancestors may trace it, let the debugger in.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  static constexpr char head[] = "[PANIC] every thread's stack:\n";
  write_all(STDERR_FILENO, head, sizeof head - 1);
  const pid_t child = ::vfork();
  if (child == 0) {
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::execv(debugger_argv[0], const_cast<char* const*>(debugger_argv));
    ::_exit(127);
  }
  if (child < 0) return;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

void on_fatal_signal(int sig) {
  if (!crashing.exchange(true)) {
    const char* name = sig == SIGSEGV ? "signal SIGSEGV (invalid memory access)"
                       : sig == SIGBUS ? "signal SIGBUS (bus error)"
                       : sig == SIGFPE ? "signal SIGFPE (arithmetic fault)"
                       : sig == SIGILL ? "signal SIGILL (illegal instruction)"
                       : sig == SIGABRT ? "signal SIGABRT (aborted)"
                       : sig == SIGTRAP ? "signal SIGTRAP (trap)"
                                        : "fatal signal";
    block(name, std::strlen(name));
    debugger_stacks();
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};

void on_terminate() {
  std::string what = "terminate called";
  if (auto error = std::current_exception()) what = "uncaught exception: " + corvane_core::exception_text(error);
  write_block(what);
  debugger_stacks();
  crashing.store(true);  // the abort below adds no second block
  std::abort();
}

}  // namespace

void write_block(std::string_view what) { block(what.data(), what.size()); }

void install(int fd) {
  crash_fd = fd;
  // backtrace() loads libgcc on its first call, which is not safe inside a
  // signal handler: call it once now.
  void* prime[1];
  (void)::backtrace(prime, 1);
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  (void)::sigaltstack(&ss, nullptr);
  for (const int sig : FATAL_SIGNALS) {
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    sa.sa_flags = SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(sig, &sa, nullptr);
  }
  std::set_terminate(on_terminate);
  logging::set_panic_hook([](std::string_view what) { write_block(what); });
}

void set_note(std::string_view note) {
  const int next = shown_note.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  const std::size_t n = std::min(note.size(), NOTE_MAX);
  std::memcpy(notes[next], note.data(), n);
  notes[next][n] = '\0';
  shown_note.store(next, std::memory_order_release);
}

void enable_debugger_stacks(std::string_view gdb_path) {
  if (debugger_on.load(std::memory_order_acquire)) return;  // made once
  debugger_path = std::string(gdb_path);
  debugger_pid = std::to_string(::getpid());
  static const char* const fixed[] = {"/usr/bin/timeout", "60", nullptr, "-batch", "-nx", "-p", nullptr,
                                      "-ex", "set print frame-arguments none", "-ex", "thread apply all bt",
                                      nullptr};
  std::copy(std::begin(fixed), std::end(fixed), debugger_argv);
  debugger_argv[2] = debugger_path.c_str();
  debugger_argv[6] = debugger_pid.c_str();
  debugger_on.store(true, std::memory_order_release);
}

}  // namespace corvane_core::crash
