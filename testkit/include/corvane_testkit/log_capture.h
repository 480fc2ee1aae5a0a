// Captures log events for the lifetime of the object so tests can assert
// exact message texts and named fields.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/logging.h"

namespace corvane_testkit {

class LogCapture {
 public:
  // Captures events at `min_level` and above (the global level is lowered
  // to it for the capture's lifetime and restored after).
  explicit LogCapture(corvane_core::logging::Level min_level = corvane_core::logging::Level::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<corvane_core::logging::Record> records() const;
  // Records whose message equals `message` exactly.
  std::vector<corvane_core::logging::Record> with_message(std::string_view message) const;
  // The first record with exactly this message, if any.
  std::optional<corvane_core::logging::Record> find(std::string_view message) const;
  std::size_t count(std::string_view message) const;
  bool contains(std::string_view message) const { return count(message) > 0; }
  // Every record's line form ("message k=v ..."), for failure output.
  std::string dump() const;
  void clear();

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
  corvane_core::logging::Level previous_level_;
};

}  // namespace corvane_testkit
