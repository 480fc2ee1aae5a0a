// The one way the program starts a thread of its own (the task runner,
// io/task.h, is the way it starts a coroutine).
//
//   auto t = corvane_core::thread::spawn("cv-keep-awake", [..] { ... });
//   if (!t) ... t.error() is the system's refusal ...
//
// The thread takes `name` (cut to the system's 15 bytes; a refused rename is
// no failure and the thread runs under its old name). An exception that
// escapes the body is a panic: it is written to the log as ERROR with fields
// `thread` and `error` and ends the thread, never the program. The caller
// owns the returned thread and joins it (or stops and joins it) before the
// objects it uses go.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace corvane_core::thread {

// Where and how a panic is written.
struct PanicLine {
  std::string_view target = "corvane_core::thread";
  std::string_view message = "[PANIC] thread panicked";
};

// Starts `body` on a new thread named `name`. The error is the system's
// text when it refuses the thread (the body is then dropped unrun).
std::expected<std::thread, std::string> spawn(std::string name, std::move_only_function<void()> body,
                                              PanicLine panic = {});

}  // namespace corvane_core::thread
