// Crashes in the way its argument names, after the program's crash block
// and logging are installed on the log file given: the crash tests read the
// block from that file and from standard error.
//
//   corvane-desktop-crash <log file> main|thread|task|segv|abort
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "corvane_core/io/task.h"
#include "corvane_core/crash.h"
#include "corvane_desktop/startup.h"

namespace {

boost::asio::awaitable<void> failing_task() {
  throw std::runtime_error("the task's own failure");
  co_return;
}

[[gnu::noinline]] void segv_now() { ::raise(SIGSEGV); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int fd = ::open(argv[1], O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return 2;
  corvane_core::crash::install(fd);
  corvane_desktop::startup::start_logging(fd);
  const std::string kind = argv[2];
  if (kind == "main") throw std::runtime_error("the main thread's own failure");
  if (kind == "thread") {
    std::thread([] { throw std::runtime_error("a thread's own failure"); }).join();
  }
  if (kind == "task") {
    boost::asio::io_context io;
    corvane_core::task::spawn(io.get_executor(), "corvane_desktop::crash", "failing", failing_task());
    io.run();
    return 0;  // a panicking task does not end the process
  }
  if (kind == "segv") segv_now();
  if (kind == "abort") std::abort();
  return 3;
}
