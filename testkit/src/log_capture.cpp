/*
 * Collects log records while an object lives, so that tests can search them by message. A sink
 * registered with the logger stores copies of the records; the queries read the same list under
 * the sink's mutex and return copies, so logging may go on meanwhile.
 */
#include "corvane_testkit/log_capture.h"

namespace corvane_testkit {
using corvane_core::logging::Level;
using corvane_core::logging::Record;

class LogCapture::CaptureSink final : public corvane_core::logging::Sink {
 public:
  explicit CaptureSink(Level min) : min_(min) {}
  void write(const Record& record) override {
    if (record.level < min_) return;
    std::lock_guard lock(mu);
    records.push_back(record);
  }
  mutable std::mutex mu;
  std::vector<Record> records;

 private:
  Level min_;
};

LogCapture::LogCapture(Level min_level)
    : sink_(std::make_shared<CaptureSink>(min_level)), previous_level_(corvane_core::logging::level()) {
  // The level is lowered here but not raised: a logger already below min_level stays there, and
  // the sink drops the extra records itself.
  if (min_level < previous_level_) corvane_core::logging::set_level(min_level);
  corvane_core::logging::add_sink(sink_);
}

LogCapture::~LogCapture() {
  corvane_core::logging::remove_sink(sink_);
  // This restores the level found at construction, so overlapping captures must end in reverse
  // order.
  corvane_core::logging::set_level(previous_level_);
}

std::vector<Record> LogCapture::records() const {
  std::lock_guard lock(sink_->mu);
  return sink_->records;
}

std::vector<Record> LogCapture::with_message(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lock(sink_->mu);
  for (const auto& r : sink_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::optional<Record> LogCapture::find(std::string_view message) const {
  std::lock_guard lock(sink_->mu);
  for (const auto& r : sink_->records) {
    if (r.message == message) return r;
  }
  return std::nullopt;
}

// with_message() takes the lock itself; holding it here as well would deadlock.
std::size_t LogCapture::count(std::string_view message) const { return with_message(message).size(); }

std::string LogCapture::dump() const {
  std::string out;
  std::lock_guard lock(sink_->mu);
  for (const auto& r : sink_->records) {
    out += "[";
    out += corvane_core::logging::level_name(r.level);
    out += "] ";
    out += r.target;
    out += ": ";
    out += r.line();
    out += '\n';
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->mu);
  sink_->records.clear();
}

}  // namespace corvane_testkit
