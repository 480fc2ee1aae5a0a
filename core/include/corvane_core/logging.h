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
#include <map>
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

// The process's panic hook: a task or worker closure whose exception
// escaped calls report_panic with the panic's text after its log line. The
// program installs a hook that writes its crash block; without one,
// report_panic does nothing.
using PanicHook = void (*)(std::string_view what);
void set_panic_hook(PanicHook hook) noexcept;
void report_panic(std::string_view what);

// The one limiter of log lines that an event can trigger many times over (a
// peer's message, a full queue). Two rules:
//
// - Interval (the default, 10 s unless told): the first event gets a line,
//   then the first event at least `interval` after the previous line; an
//   instant behind the previous line never gets one. log() writes the line
//   with `suppressed_since_last`, the number of events that got none since
//   the previous line.
// - Powers of two: the 1st, 2nd, 4th, 8th ... event gets a line; needs no
//   clock. The caller writes the total into its line.
//
// `now` is the caller's monotonic instant: an engine passes the instant it
// was given, never a clock reading of its own. Counts saturate. Thread-safe;
// moving one is not (it moves the counts, not the lock).
class RateLimitedLog {
 public:
  struct PowersOfTwo {};
  static constexpr PowersOfTwo POWERS_OF_TWO{};

  explicit RateLimitedLog(std::chrono::nanoseconds interval = std::chrono::seconds(10)) : interval_(interval) {}
  explicit RateLimitedLog(PowersOfTwo) : powers_(true) {}
  RateLimitedLog(RateLimitedLog&& other) noexcept;
  RateLimitedLog& operator=(RateLimitedLog&& other) noexcept;

  struct Count {
    std::uint64_t suppressed = 0;  // events since the previous line that got none
    std::uint64_t total = 0;       // every event counted (since creation or reset)
  };

  // Counts one event; its counts when it gets a line, else nothing.
  std::optional<Count> admit(std::chrono::steady_clock::time_point now);
  // The same without a clock: for the powers-of-two rule.
  std::optional<Count> admit() { return admit(std::chrono::steady_clock::time_point{}); }

  // admit(now), and when the event gets a line, writes it with the fields
  // followed by `suppressed_since_last`. True when the line was written.
  bool log(std::chrono::steady_clock::time_point now, Level level, std::string_view target, std::string message,
           std::initializer_list<Field> fields = {});

  // Events since the last line that got none.
  std::uint64_t pending() const;
  // Back to a fresh limiter: the next event gets a line.
  void reset();

 private:
  mutable std::mutex mu_;
  bool powers_ = false;
  std::chrono::nanoseconds interval_{0};
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t suppressed_ = 0;
  std::uint64_t total_ = 0;
};

// One interval limiter per kind of line, for an owner whose peer can cause
// many kinds (a session's refusals, its applied clipboard, its repeated
// client information): each kind gets its first line, then one per interval
// with `suppressed_since_last`. A kind is its message text unless the caller
// names one (log_as). clear() starts every kind afresh, as a new session
// does. Not thread-safe: one owner's thread uses it.
class RateLimitedLines {
 public:
  explicit RateLimitedLines(std::chrono::nanoseconds interval = std::chrono::seconds(10)) : interval_(interval) {}

  // RateLimitedLog::log of the kind `message`.
  bool log(std::chrono::steady_clock::time_point now, Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {}) {
    return log_as(message, now, level, target, message, fields);
  }
  // The same with the kind named apart from the text (one text, several
  // kinds: a refusal per reason).
  bool log_as(std::string_view kind, std::chrono::steady_clock::time_point now, Level level, std::string_view target,
              std::string_view message, std::initializer_list<Field> fields = {});

  void clear() { lines_.clear(); }
  // Events of `kind` since its last line that got none.
  std::uint64_t pending(std::string_view kind) const;

 private:
  std::chrono::nanoseconds interval_;
  std::map<std::string, RateLimitedLog, std::less<>> lines_;
};

}  // namespace corvane_core::logging
