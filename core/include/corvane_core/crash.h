// The crash block: what a process writes when it dies of a fatal signal, an
// exception that escaped a thread (std::terminate) or a panicking task.
//
//   "\n[PANIC] <what>\n[<note>\n]<backtrace of the failing thread>\n"
//
// goes to the descriptor given (the log file) and to standard error; a fatal
// signal then takes its default action, so the process still dies of it.
// The note is a short line the program sets and changes as it runs (a test
// program names the case that is running); when a debugger is named, the
// block ends with every thread's stack from it, which the failing thread's
// own frames (addresses in the binary) lack: function, file and line.
#pragma once

#include <string_view>

namespace corvane_core::crash {

// Installs the block for the fatal signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL,
// SIGABRT, SIGTRAP, on an alternate stack), std::terminate and the log's
// panic hook. `fd` may be -1: standard error only. Call it once, early, on
// the main thread before other threads exist.
void install(int fd);

// Writes the block for `what` now (what the handlers call).
void write_block(std::string_view what);

// The note line of later blocks (at most 511 bytes are kept; empty: none).
// Called from one thread at a time; a crash on another thread meanwhile shows
// the old or the new text, never a torn one.
void set_note(std::string_view note);

// Once set, a fatal signal also runs `gdb -batch -p <pid>` (at most 60 s)
// for every thread's stack before the default action. Off by default; test
// programs turn it on where gdb is installed.
void enable_debugger_stacks(std::string_view gdb_path);

}  // namespace corvane_core::crash
