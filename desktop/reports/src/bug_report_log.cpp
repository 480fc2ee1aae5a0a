// The redacted log tail of a problem report: the window pass over the log
// file's lines and the redaction of each kept line.


#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/text.h"
#include "corvane_desktop/bug_report.h"
#include "corvane_desktop/startup.h"

namespace corvane_desktop::bug_report {

namespace {

namespace text = corvane_core::text;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Splits at "\n" (a "\r" before it dropped too); a last line without "\n" counts.
template <class F>
void each_line(std::string_view all, F&& f) {
  while (!all.empty()) {
    const auto nl = all.find('\n');
    std::string_view line = all.substr(0, nl);
    // Only a terminated line loses its "\r": "a\r\nb\r" yields "a" and then "b\r".
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (nl == std::string_view::npos) return;
    all.remove_prefix(nl + 1);
  }
}

// A signed decimal as an ordinary integer parse reads it: one optional sign, then digits only.
std::optional<std::int64_t> signed_slot(std::string_view slot) {
  bool negative = false;
  if (!slot.empty() && (slot[0] == '+' || slot[0] == '-')) {
    negative = slot[0] == '-';
    slot.remove_prefix(1);
  }
  if (slot.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : slot) {
    if (!is_digit(c)) return std::nullopt;
    // There is no overflow check here; the callers pass slots of two or four characters, which
    // always fit.
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Reads the date and time at the start of a line as seconds, without applying any zone offset. The
// length test must come first, since it makes the fixed positions readable. With a day count of 1,
// 00:01:05 gives 86400 + 60 + 5 = 86465. Second 60 passes, for leap seconds, and the day is
// checked against 31 whatever the month.
std::optional<std::int64_t> line_time(std::string_view line) {
  if (line.size() < 20 || line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' || line[16] != ':') {
    return std::nullopt;
  }
  const auto year = signed_slot(line.substr(0, 4));
  const auto month = signed_slot(line.substr(5, 2));
  const auto day = signed_slot(line.substr(8, 2));
  const auto hour = signed_slot(line.substr(11, 2));
  const auto minute = signed_slot(line.substr(14, 2));
  const auto second = signed_slot(line.substr(17, 2));
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 ||
      *second < 0 || *second > 60) {
    return std::nullopt;
  }
  return days_from_civil(*year, *month, *day) * 86'400 + *hour * 3600 + *minute * 60 + *second;
}

}  // namespace

// A line without a time shares the fate of the last timed line, so the continuation lines of a
// kept entry stay with it; before the first timed line they are dropped. With now at 10000 the
// bound is 9100: a line at 9100 stays, one at 9099 goes and sets cut. An older line further down
// switches keeping off again.
LogWindow window_pass(std::string_view all, std::uint64_t now) {
  LogWindow w;
  // The subtraction is signed, so a now below 900 gives a negative bound instead of wrapping to a
  // huge one.
  const std::int64_t from = static_cast<std::int64_t>(now) - 900;
  bool keeping = false;
  each_line(all, [&](std::string_view line) {
    if (const auto t = line_time(line)) {
      keeping = *t >= from;
      if (!keeping) w.cut = true;
    } else if (!keeping) {
      w.cut = true;
    }
    if (keeping) {
      w.text.append(line);
      w.text += '\n';
    }
  });
  return w;
}

std::filesystem::path log_file_path() { return startup::log_dir() / "corvane-desktop.log"; }

// An unreadable file or one that is not valid UTF-8 gives no attachment. The window pass runs
// first, so times are read from the raw lines and only kept lines are redacted. The cut flag
// covers the window alone, not lines the redaction drops.
std::optional<Attachment> collect_log_tail_from(const std::filesystem::path& path, std::uint64_t now,
                                                bool include_machine_names, std::string_view home) {
  auto bytes = corvane_core::files::read_regular_file_nofollow(path);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  const LogWindow window = window_pass(*bytes, now);
  RedactionContext context = redaction_context(include_machine_names);
  // The caller's home replaces the one redaction_context read from the environment.
  context.home = std::string(home);
  return attachment_from_text(LOG_ATTACHMENT_NAME, "log", redact_text(window.text, context), window.cut);
}

std::optional<Attachment> collect_log_tail(std::uint64_t now, bool include_machine_names) {
  return collect_log_tail_from(log_file_path(), now, include_machine_names,
                               corvane_core::env::text("HOME").value_or(""));
}

}  // namespace corvane_desktop::bug_report
