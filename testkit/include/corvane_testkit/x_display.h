// Display numbers for the X servers tests start.
//
// A server started with -displayfd picks its own number but takes no lock
// file; only its listening sockets keep it apart from other servers, and
// the abstract one belongs to the network namespace it runs in. A server
// started inside a namespace could so take a number in use outside it and
// put its socket file in /tmp/.X11-unix in place of the other's: a client
// that connects through the file (python-xlib does) then reaches the wrong
// server and draws its windows there. So every test server runs on a number
// this process holds through X's own lock file, /tmp/.X<n>-lock, which all
// namespaces share, and -displayfd only tells when it is ready.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_testkit/child_process.h"

namespace corvane_testkit {

// A display number held through /tmp/.X<n>-lock (the holder's pid in ten
// characters and a newline, as X servers write it). The file goes with the
// object, unless it no longer names this process.
class XDisplayLock {
 public:
  // The lowest number from `from` whose lock file this process created; a
  // lock naming a process that is gone is taken over. Nothing when none up
  // to 999 is free.
  static std::optional<XDisplayLock> take(int from = 0);

  XDisplayLock(XDisplayLock&& other) noexcept : number_(std::exchange(other.number_, -1)) {}
  XDisplayLock& operator=(XDisplayLock&& other) noexcept;
  ~XDisplayLock() { release(); }

  int number() const { return number_; }
  void release();

 private:
  explicit XDisplayLock(int number) : number_(number) {}
  int number_ = -1;
};

// An X server on a display number this process holds.
struct LockedXServer {
  XDisplayLock lock;                        // released after the server ends
  std::unique_ptr<BackgroundChild> server;  // ended first
  std::string display;                      // ":<n>"
};

// Starts `argv` (an X server program and its arguments, "-displayfd 1"
// among them) on ":<n>", n held by a lock; when it cannot listen there (a
// server that keeps no lock has the number) it tries the next one. An
// error with the server's output when one does not answer within
// `ready_within` or no number is left.
std::expected<LockedXServer, std::string> start_locked_x_server(
    const std::vector<std::string>& argv, std::chrono::milliseconds ready_within = std::chrono::seconds(30));

}  // namespace corvane_testkit
