// The logging facade every library writes through.
//
// A log event is a level, a target (the emitting module, e.g.
// "corvane_core::storage"), a fixed message text and named fields:
//
//   logging::warn(kTarget, "starting fresh", {{"key", key}, {"error", err.to_string()}});
//
// Output goes to spdlog (console, and the file the desktop shell configures)
// and to every sink added with add_sink (tests capture events this way).
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

namespace corvane_core::logging {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view level_name(Level level) noexcept;
// "trace", "debug", "info", "warn"/"warning", "error", "off"; case-insensitive.
std::optional<Level> parse_level(std::string_view text) noexcept;

struct Field {
  std::string name;
  std::string value;

  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <class T>
    requires fmt::is_formattable<T>::value
  Field(std::string_view n, const T& v) : name(n), value(fmt::format("{}", v)) {}
};

struct Record {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The value of a named field, or nullptr.
  const std::string* field(std::string_view name) const noexcept;
  // "message k=v k=v", the line form written to the console and file.
  std::string line() const;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);

// Events below this level are dropped before any sink sees them.
void set_level(Level level) noexcept;
Level level() noexcept;
bool enabled(Level level) noexcept;
// Reads the level from CORVANE_LOG (default "info"); an unknown word keeps
// the default.
void init_from_env();

void log(Level level, std::string_view target, std::string message,
         std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string message, std::initializer_list<Field> f = {}) {
  log(Level::Error, target, std::move(message), f);
}
inline void warn(std::string_view target, std::string message, std::initializer_list<Field> f = {}) {
  log(Level::Warn, target, std::move(message), f);
}
inline void info(std::string_view target, std::string message, std::initializer_list<Field> f = {}) {
  log(Level::Info, target, std::move(message), f);
}
inline void debug(std::string_view target, std::string message, std::initializer_list<Field> f = {}) {
  log(Level::Debug, target, std::move(message), f);
}
inline void trace(std::string_view target, std::string message, std::initializer_list<Field> f = {}) {
  log(Level::Trace, target, std::move(message), f);
}

// A warning on a hot path: at most one line per interval (10 s unless told),
// the line carrying `suppressed_since_last` with the number of events that
// were swallowed since the previous line. Thread-safe.
class RateLimitedLog {
 public:
  explicit RateLimitedLog(std::chrono::nanoseconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  // Returns true when the line was written. `now` is the caller's monotonic time.
  bool log(std::chrono::steady_clock::time_point now, Level level, std::string_view target, std::string message,
           std::initializer_list<Field> fields = {});

 private:
  std::mutex mu_;
  std::chrono::nanoseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
};

}  // namespace corvane_core::logging
