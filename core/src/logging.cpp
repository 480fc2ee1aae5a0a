#include "corvane_core/logging.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cstdlib>
#include <shared_mutex>

#include <spdlog/spdlog.h>

#include "corvane_core/counting.h"
#include "corvane_core/env.h"
#include "corvane_core/text.h"

namespace corvane_core::logging {
namespace {

std::atomic<Level> g_level{Level::Info};

struct Sinks {
  std::shared_mutex mu;
  std::vector<std::shared_ptr<Sink>> list;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::info;
}

// Field values and messages often carry text a peer or the relay chose
// (device ids, names, error texts that quote them). Every event passes here
// before any sink sees it: control characters, line separators and
// bidirectional controls are escaped and invalid UTF-8 bytes written as
// \xNN, so that no event can write a second line or hide part of its own,
// and a value is cut after MAX_FIELD_BYTES (a message after
// MAX_MESSAGE_BYTES) with a note of how much was left out.
constexpr std::size_t MAX_FIELD_BYTES = 512;
constexpr std::size_t MAX_MESSAGE_BYTES = 1024;

void make_log_safe(Record& rec) {
  rec.message = text::log_safe(rec.message, MAX_MESSAGE_BYTES);
  for (auto& f : rec.fields) f.value = text::log_safe(f.value, MAX_FIELD_BYTES);
}

// Set once the process has begun to exit: a thread that outlives main()
// (one that logs its own end as a static it waits on goes away) must not
// write through the logger after it is destroyed. The handler is registered
// after the logger exists, so it runs before the logger's destruction.
std::atomic<bool> g_exiting{false};

void emit(Record rec) {
  static const bool exit_noted = [] {
    (void)spdlog::default_logger_raw();
    std::atexit([] { g_exiting.store(true); });
    return true;
  }();
  (void)exit_noted;
  if (g_exiting.load(std::memory_order_relaxed)) return;
  make_log_safe(rec);
  spdlog::log(to_spdlog(rec.level), "{} {}", rec.target, rec.line());
  auto& s = sinks();
  std::shared_lock lock(s.mu);
  for (const auto& sink : s.list) sink->write(rec);
}

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::Trace: return "trace";
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Warn: return "warn";
    case Level::Error: return "error";
    case Level::Off: return "off";
  }
  return "info";
}

std::optional<Level> parse_level(std::string_view text) noexcept {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

const std::string* Record::field(std::string_view name) const noexcept {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string Record::line() const {
  std::string out = message;
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

void add_sink(std::shared_ptr<Sink> sink) {
  auto& s = sinks();
  std::unique_lock lock(s.mu);
  s.list.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  auto& s = sinks();
  std::unique_lock lock(s.mu);
  std::erase(s.list, sink);
}

namespace {
std::atomic<PanicHook> g_panic_hook{nullptr};
}  // namespace

void set_panic_hook(PanicHook hook) noexcept { g_panic_hook.store(hook); }

void report_panic(std::string_view what) {
  if (const auto hook = g_panic_hook.load()) hook(what);
}

void set_level(Level level) noexcept {
  g_level.store(level, std::memory_order_relaxed);
  spdlog::set_level(to_spdlog(level));
}

Level level() noexcept { return g_level.load(std::memory_order_relaxed); }

bool enabled(Level lvl) noexcept { return lvl != Level::Off && lvl >= level(); }

void init_from_env() {
  Level lvl = Level::Info;
  if (auto value = env::raw("CORVANE_LOG")) {
    if (auto parsed = parse_level(*value)) lvl = *parsed;
  }
  set_level(lvl);
}

void log(Level lvl, std::string_view target, std::string message, std::initializer_list<Field> fields) {
  if (!enabled(lvl)) return;
  emit(Record{lvl, std::string(target), std::move(message), std::vector<Field>(fields)});
}

RateLimitedLog::RateLimitedLog(RateLimitedLog&& other) noexcept
    : powers_(other.powers_),
      interval_(other.interval_),
      last_(other.last_),
      suppressed_(other.suppressed_),
      total_(other.total_) {}

RateLimitedLog& RateLimitedLog::operator=(RateLimitedLog&& other) noexcept {
  if (this != &other) {
    powers_ = other.powers_;
    interval_ = other.interval_;
    last_ = other.last_;
    suppressed_ = other.suppressed_;
    total_ = other.total_;
  }
  return *this;
}

std::optional<RateLimitedLog::Count> RateLimitedLog::admit(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  counting::saturating_add_one(total_);
  const bool line =
      powers_ ? counting::is_power_of_two(total_) : (!last_ || (now >= *last_ && now - *last_ >= interval_));
  if (!line) {
    counting::saturating_add_one(suppressed_);
    return std::nullopt;
  }
  if (!powers_) last_ = now;
  const Count count{suppressed_, total_};
  suppressed_ = 0;
  return count;
}

bool RateLimitedLog::log(std::chrono::steady_clock::time_point now, Level lvl, std::string_view target,
                         std::string message, std::initializer_list<Field> fields) {
  const auto count = admit(now);
  if (!count) return false;
  if (!enabled(lvl)) return true;
  std::vector<Field> all(fields);
  all.emplace_back("suppressed_since_last", count->suppressed);
  emit(Record{lvl, std::string(target), std::move(message), std::move(all)});
  return true;
}

std::uint64_t RateLimitedLog::pending() const {
  std::lock_guard lock(mu_);
  return suppressed_;
}

void RateLimitedLog::reset() {
  std::lock_guard lock(mu_);
  last_.reset();
  suppressed_ = 0;
  total_ = 0;
}

bool RateLimitedLines::log_as(std::string_view kind, std::chrono::steady_clock::time_point now, Level lvl,
                              std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto line = lines_.find(kind);
  if (line == lines_.end()) line = lines_.try_emplace(std::string(kind), interval_).first;
  return line->second.log(now, lvl, target, std::string(message), fields);
}

std::uint64_t RateLimitedLines::pending(std::string_view kind) const {
  const auto line = lines_.find(kind);
  return line == lines_.end() ? 0 : line->second.pending();
}

}  // namespace corvane_core::logging
