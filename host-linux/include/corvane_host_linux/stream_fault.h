// The first reason a capture stream was stopped by the system, shared by the
// screen capture and the system-audio capture with the thread that notices
// the stop (a grab loop, libpulse's loop).
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace corvane_host_linux::capture {

// Shared between a capturer and the thread that delivers its stream. The
// first recorded text wins.
class StreamFault {
 public:
  void record(std::string text);
  std::optional<std::string> message() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> text_;
};

}  // namespace corvane_host_linux::capture
