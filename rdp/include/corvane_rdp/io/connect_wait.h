// FreeRDP 2 runs the connection sequence after the security handshake as a
// loop: read what the server sent, then winpr's Sleep(100), until the
// session is active. Every round trip of the sequence (the MCS connect, each
// channel join, licensing, the capabilities, the finalisation: about ten)
// so costs a whole 100 ms however soon the server answers. This program
// defines Sleep itself: on a thread that has named its connection's stream
// with a Guard, the sleep ends as soon as that stream has something to read
// (or is closed); everywhere else it is winpr's Sleep.
#pragma once

namespace corvane_rdp::session::connect_wait {

// While it lives, Sleep on this thread waits for `fd` to become readable,
// for at most the time asked. Guards nest; each restores the one before.
class Guard {
 public:
  explicit Guard(int fd) noexcept;
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int previous_;
};

// How many sleeps on a guarded thread ended because the stream was
// readable before their time was up (for the tests).
unsigned long cut_short() noexcept;

}  // namespace corvane_rdp::session::connect_wait
