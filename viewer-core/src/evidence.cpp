/*
 * Collects the viewer's session evidence and turns it into JSON sections for a report. Ticks
 * become rows and notable moments become events in the live record of a store; on request a
 * section is built from the chosen record, with notes for what is absent. Separate helpers write
 * and read record files, check sections against strict string and number classes, and shrink them
 * to byte caps. The evidence root must be configured before the global viewer is first used,
 * because both are fixed once. The root and the staged path attempts are process-wide and have a
 * mutex each.
 */
#include "corvane_viewer_core/evidence.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane_core/text.h"

namespace corvane_viewer_core::evidence {
namespace fs = std::filesystem;
using corvane_core::IoError;

// ------------------------------------------------------------------ clock and root

std::uint64_t unix_now_ms() {
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

namespace {
std::mutex g_root_mu;
std::optional<fs::path> g_root;
}  // namespace

void configure_evidence_root(fs::path path) {
  std::lock_guard lock(g_root_mu);
  // The first call wins and later paths are ignored, so code that has already read the root keeps
  // a consistent answer.
  if (!g_root) g_root = std::move(path);
}

std::optional<fs::path> evidence_root() {
  std::lock_guard lock(g_root_mu);
  // Returned by value, so the caller holds a copy that needs no lock.
  return g_root;
}

// ------------------------------------------------------------------ value helpers

std::uint32_t sat_u32(std::uint64_t value) noexcept {
  return value > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(value);
}

std::uint32_t bytes_to_kb(std::uint64_t bytes) noexcept {
  // (bytes + 500) cannot wrap into a small number: above the cap either way.
  if (bytes > UINT64_MAX - 500) return UINT32_MAX;
  // Rounds to the nearest unit of 1000 bytes, halves up: 1499 gives 1 and 1500 gives 2.
  return sat_u32((bytes + 500) / 1000);
}

std::optional<std::int32_t> i32_round(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  const double r = std::round(value);
  // The limits are compared as doubles before the cast, because casting an out-of-range double to
  // an integer is undefined in C++. 2.5 gives 3 and -2.5 gives -3, as std::round takes halves away
  // from zero.
  if (r <= static_cast<double>(INT32_MIN)) return INT32_MIN;
  if (r >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(r);
}

std::optional<std::uint32_t> u32_round(double value) noexcept {
  // Negative input gives none, not 0: even -0.2, which would round to zero, is refused.
  if (!std::isfinite(value) || value < 0) return std::nullopt;
  const double r = std::round(value);
  if (r >= static_cast<double>(UINT32_MAX)) return UINT32_MAX;
  return static_cast<std::uint32_t>(r);
}

// Accepts three dot-separated digit groups, optionally followed by + and 7 to 40 lowercase hex
// digits. 1.2.3 and 1.2.3+0a1b2c3 pass; 1.2, 1.2.3+ and 1.2.3+0A1B2C3 do not.
bool is_build_class(std::string_view text) noexcept {
  const auto plus = text.find('+');
  const std::string_view version = text.substr(0, plus);
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = version.find('.', start);
    // substr takes a count, so npos for the last group means the rest of the text. An empty group,
    // as in 1..3, fails the test below.
    const std::string_view part = version.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts != 3) return false;
  if (plus == std::string_view::npos) return true;
  const std::string_view commit = text.substr(plus + 1);
  if (commit.size() < 7 || commit.size() > 40) return false;
  return std::all_of(commit.begin(), commit.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

SectionJson build_or_null(const std::optional<std::string>& text) {
  if (text && is_build_class(*text)) return SectionJson(*text);
  return SectionJson(nullptr);
}

std::optional<std::int64_t> percentile(std::span<const std::int64_t> samples, std::uint32_t p) {
  if (samples.empty()) return std::nullopt;
  std::vector<std::int64_t> sorted(samples.begin(), samples.end());
  std::sort(sorted.begin(), sorted.end());
  const std::uint64_t n = sorted.size();
  const std::uint64_t q = std::min<std::uint32_t>(p, 100);
  // Nearest-rank percentile with ranks counted from 1: for 10 samples, p 95 gives (950 + 99) / 100
  // = 10, the largest, and p 50 gives 5. p 0 gives rank 0, which is moved to the smallest sample.
  const std::uint64_t rank = (n * q + 99) / 100;  // ceil(n * q / 100)
  return sorted[rank == 0 ? 0 : rank - 1];
}

// Folds the aliases into one closed set of words, so no free transport text gets through. The
// returned views are literals and outlive the argument.
std::string_view transport_enum(std::string_view text) noexcept {
  if (text == "lan") return "lan";
  if (text == "tailscale") return "tailscale";
  if (text == "relay" || text == "ws" || text == "relay-ws") return "relay-ws";
  if (text == "quic" || text == "relay-quic") return "relay-quic";
  if (text == "p2p" || text == "p2p-udp") return "p2p-udp";
  return "unknown";
}

std::string_view build_arch() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// ------------------------------------------------------------------ reading and writing helpers

namespace detail {

RecordJson evval_to_json(const EvVal& value) {
  return std::visit([](const auto& v) { return RecordJson(v); }, value);
}

RecordJson evmap_to_json(const EvMap& map) {
  RecordJson j = RecordJson::object();
  for (const auto& [key, value] : map) j[key] = evval_to_json(value);
  return j;
}

RecordJson event_to_json(const EventRec& event) {
  RecordJson j = RecordJson::object();
  j["unix_ms"] = event.unix_ms;
  j["type"] = event.type;
  j["fields"] = evmap_to_json(event.fields);
  return j;
}

std::optional<EvVal> evval_from_json(const RecordJson& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // Unsigned numbers above INT64_MAX have no EvVal form, so they are refused instead of turning
    // negative. Floats, null and nested values are refused as well.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return EvVal(static_cast<std::int64_t>(u));
  }
  if (value.is_number_integer()) return EvVal(value.get<std::int64_t>());
  if (value.is_boolean()) return EvVal(value.get<bool>());
  if (value.is_string()) return EvVal(value.get<std::string>());
  return std::nullopt;
}

bool evmap_from_json(const RecordJson& value, EvMap& out) {
  if (!value.is_object()) return false;
  EvMap map;
  for (const auto& [key, element] : value.items()) {
    auto v = evval_from_json(element);
    if (!v) return false;
    map.insert_or_assign(key, std::move(*v));
  }
  // The result is built aside and moved in last, so out is unchanged when one entry fails.
  out = std::move(map);
  return true;
}

namespace {
constexpr std::string_view EVENT_KEYS[] = {"unix_ms", "type", "fields"};
// Slot numbers come from the position in EVENT_KEYS: event_from_json reads m[0] as unix_ms, m[1]
// as type and m[2] as fields. Changing the order of the keys changes what it reads.
const MemberTable EVENT_MEMBERS{EVENT_KEYS};
constexpr std::string_view RECORD_KEYS[] = {
    "session_id", "peer_device_id", "started_unix_ms", "ended_unix_ms", "end_reason",
    "superseded", "mono_origin_us", "rows",           "evicted_rows",  "newest_evicted_unix_ms",
    "events",     "evicted_events", "facts"};
}  // namespace

const MemberTable RECORD_MEMBERS{RECORD_KEYS};

std::optional<EventRec> event_from_json(const RecordJson& value) {
  std::array<const RecordJson*, 3> m{};
  if (!EVENT_MEMBERS.collect(value, m)) return std::nullopt;
  EventRec e;
  if (!required_u64(m[0], e.unix_ms) || !required_text(m[1], e.type)) return std::nullopt;
  // fields may be left out, but when present it must be an object of plain values; a null there
  // refuses the event.
  if (m[2] != nullptr && !evmap_from_json(*m[2], e.fields)) return std::nullopt;
  return e;
}

std::optional<RecordJson> parse_record_document(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // Duplicate keys are kept so that MemberTable::collect can see a repeated member and reject it;
  // a parser that kept only one of them would hide the repeat.
  auto doc = corvane_core::json::parse(bytes, corvane_core::json::DuplicateKeys::Keep);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// The index stored beside each name is its original position, so the table can be sorted for
// binary search while slots keep the caller's order.
MemberTable::MemberTable(std::span<const std::string_view> names) : names_(names.begin(), names.end()) {
  for (std::size_t i = 0; i < names_.size(); ++i) sorted_.emplace_back(names_[i], i);
  std::sort(sorted_.begin(), sorted_.end());
}

// Fills one slot per known name with a pointer into object, so the object must outlive the slots.
// Unknown keys are skipped, an absent name stays null for the readers to judge, and slots needs as
// many entries as the table has names.
bool MemberTable::collect(const RecordJson& object, std::span<const RecordJson*> slots) const {
  std::fill(slots.begin(), slots.end(), nullptr);
  if (!object.is_object()) return false;
  for (const auto& [key, value] : object.items()) {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), std::string_view(key),
                               [](const auto& entry, std::string_view k) { return entry.first < k; });
    if (it == sorted_.end() || it->first != key) continue;
    const RecordJson*& slot = slots[it->second];
    if (slot != nullptr) return false;  // a member given twice
    slot = &value;
  }
  return true;
}

namespace {
template <class T>
bool read_int(const RecordJson& v, T& out) {
  // The unsigned form is tested first because is_number_integer is true for it too, and reading a
  // very large value as signed would change it.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (v.is_number_integer()) {
    const auto s = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return false;
      }
    } else {
      if (s < 0 || static_cast<std::uint64_t>(s) > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(s);
    return true;
  }
  return false;
}

template <class T>
bool read_optional_int(const RecordJson* v, std::optional<T>& out) {
  // Absent and null both mean no value and succeed; only a wrong kind or range fails. out is
  // cleared first so that no old value survives.
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  T value{};
  if (!read_int(*v, value)) return false;
  out = value;
  return true;
}
}  // namespace

bool required_u64(const RecordJson* v, std::uint64_t& out) { return v != nullptr && read_int(*v, out); }
bool required_u32(const RecordJson* v, std::uint32_t& out) { return v != nullptr && read_int(*v, out); }

bool required_bool(const RecordJson* v, bool& out) {
  if (v == nullptr || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool required_text(const RecordJson* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool optional_u64(const RecordJson* v, std::optional<std::uint64_t>& out) { return read_optional_int(v, out); }
bool optional_u32(const RecordJson* v, std::optional<std::uint32_t>& out) { return read_optional_int(v, out); }
bool optional_i32(const RecordJson* v, std::optional<std::int32_t>& out) { return read_optional_int(v, out); }

bool optional_bool(const RecordJson* v, std::optional<bool>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool optional_text(const RecordJson* v, std::optional<std::string>& out) {
  out.reset();
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

RecordJson optional_json(const std::optional<std::uint64_t>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<std::uint32_t>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<std::int32_t>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<bool>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }
RecordJson optional_json(const std::optional<std::string>& v) { return v ? RecordJson(*v) : RecordJson(nullptr); }

// --- files

namespace {

// Both modes give access to the owner only; the umask can only take bits away.
constexpr mode_t DIR_MODE = 0700;
constexpr mode_t FILE_MODE = 0600;

// Creates each missing parent in turn, as mkdir makes one level at a time: for a/b/c the calls are
// a, a/b and a/b/c. EEXIST is accepted, but it is also returned for a plain file, hence the final
// stat.
corvane_core::storage::Result<void> make_dirs(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), DIR_MODE) != 0 && errno != EEXIST) {
      return std::unexpected(IoError::from_errno(errno, "create " + partial.string()));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno, "stat " + dir.string()));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(ENOTDIR, dir.string()));
  return {};
}

}  // namespace

// Writes to a .tmp neighbour and renames it over the target, so a reader sees either the old
// content or the new, not a half-written file. Both names share a directory because rename works
// only within one file system. Writers of the same file share the .tmp path, so their calls must
// not overlap.
corvane_core::storage::Result<void> write_file_replacing(const fs::path& dir, const std::string& file_name,
                                                         std::string_view bytes) {
  if (auto made = make_dirs(dir); !made) return made;
  const fs::path target = dir / file_name;
  const fs::path tmp = dir / (file_name + ".tmp");
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(IoError::from_errno(errno, "remove " + tmp.string()));
  }
  // O_EXCL after the unlink above makes sure this is a new file: a file or symbolic link that
  // appears there meanwhile makes open fail instead of being written through.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno, "create " + tmp.string()));
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // write may take fewer bytes than asked or be interrupted, so the loop goes on from where it
      // stopped.
      if (errno == EINTR) continue;
      // errno is saved first, since close and unlink can overwrite it.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(IoError::from_errno(err, "write " + tmp.string()));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  (void)::fchmod(fd, FILE_MODE);
  // On Linux the descriptor is already released when close reports EINTR, so it is treated as
  // closed and not retried.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(IoError::from_errno(err, "close " + tmp.string()));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    return std::unexpected(IoError::from_errno(errno, "rename " + tmp.string()));
  }
  return {};
}

std::vector<std::string> list_record_file_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!corvane_core::text::is_valid_utf8(name)) continue;
    // Temporary files end in .tmp and so are left out.
    if (name.size() < 8 || !name.starts_with("session-") || !name.ends_with(".json")) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

void delete_entries_named(const fs::path& dir, const std::vector<std::string>& names) {
  // Paths are collected before the first unlink, so the directory is not changed while it is being
  // iterated. Failures to delete are ignored.
  std::vector<fs::path> doomed;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!corvane_core::text::is_valid_utf8(name)) continue;
    if (std::find(names.begin(), names.end(), name) != names.end()) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) (void)::unlink(path.c_str());
}

}  // namespace detail

std::string record_file_name(std::string_view session_id) {
  std::string kept;
  // Only ASCII letters, digits and hyphens are kept, up to 64 of them, so an id cannot bring in a
  // path separator. a/b_1 gives session-ab1.json, and an id with no such characters gives
  // session-.json.
  for (char c : session_id) {
    if (kept.size() == 64) break;
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (allowed) kept.push_back(c);
  }
  return fmt::format("session-{}.json", kept);
}

// ------------------------------------------------------------------ sections

std::string_view reason_text(Reason reason) noexcept {
  switch (reason) {
    case Reason::PendingPeerFetch: return "pending_peer_fetch";
    case Reason::PeerOfflineExpired: return "peer_offline_expired";
    case Reason::PeerDeclinedConsent: return "peer_declined_consent";
    case Reason::PeerBuildUnsupported: return "peer_build_unsupported";
    case Reason::RetentionExpired: return "retention_expired";
    case Reason::RelayRestarted: return "relay_restarted";
    case Reason::RelayNotInPath: return "relay_not_in_path";
    case Reason::NotMeasuredOnPlatform: return "not_measured_on_platform";
    case Reason::NotMeasuredOnPath: return "not_measured_on_path";
    case Reason::NotReported: return "not_reported";
    case Reason::NotCollected: return "not_collected";
    case Reason::NoSession: return "no_session";
    case Reason::ReporterNotInSession: return "reporter_not_in_session";
    case Reason::CollectionFailed: return "collection_failed";
    case Reason::OverCapTruncated: return "over_cap_truncated";
    case Reason::RejectedByValidation: return "rejected_by_validation";
    case Reason::Unknown: return "unknown";
    case Reason::WithheldPrivacyScope: return "withheld_privacy_scope";
  }
  return "unknown";
}

SectionJson Missing::to_json() const {
  SectionJson j = SectionJson::object();
  j["path"] = path;
  j["reason"] = std::string(reason_text(reason));
  // since_unix_ms is written as null when unknown, while dropped_windows below is left out
  // altogether when unset.
  j["since_unix_ms"] = since_unix_ms ? SectionJson(*since_unix_ms) : SectionJson(nullptr);
  if (dropped_windows) j["dropped_windows"] = *dropped_windows;
  return j;
}

std::string_view basis_text(WindowBasis basis) noexcept {
  switch (basis) {
    case WindowBasis::SessionStartToReport: return "session_start_to_report";
    case WindowBasis::Last30Min: return "last_30_min";
    case WindowBasis::SessionWhole: return "session_whole";
    case WindowBasis::NoSession: return "no_session";
  }
  return "no_session";
}

SectionJson ReportWindow::to_json() const {
  SectionJson j = SectionJson::object();
  j["basis"] = std::string(basis_text(basis));
  j["t0_unix_ms"] = t0_unix_ms;
  j["t1_unix_ms"] = t1_unix_ms;
  return j;
}

// Picks the time span a report covers: 15 minutes back with no session, else the session clipped
// to its last 30 minutes. An ended session stops at its end only if now has reached it. A start
// later than the end or than now gives an empty window, because t1 is raised to start.
ReportWindow report_window(std::uint64_t now, std::optional<SessionTimes> session) {
  constexpr std::uint64_t NO_SESSION_SPAN_MS = 900'000;
  constexpr std::uint64_t SPAN_MS = 1'800'000;
  if (!session) {
    return {now > NO_SESSION_SPAN_MS ? now - NO_SESSION_SPAN_MS : 0, now, WindowBasis::NoSession};
  }
  const std::uint64_t start = session->started_unix_ms;
  if (session->ended_unix_ms && now >= *session->ended_unix_ms) {
    const std::uint64_t t1 = std::max(*session->ended_unix_ms, start);
    // An ended session from 0 to 2,400,000 ms gives the window 600,000 to 2,400,000.
    if (t1 - start > SPAN_MS) return {t1 - SPAN_MS, t1, WindowBasis::Last30Min};
    return {start, t1, WindowBasis::SessionWhole};
  }
  const std::uint64_t t1 = std::max(now, start);
  if (t1 - start <= SPAN_MS) return {start, t1, WindowBasis::SessionStartToReport};
  return {t1 - SPAN_MS, t1, WindowBasis::Last30Min};
}

namespace detail {

SectionJson event_json(const EventRec& event, const SectionJson& series, std::uint64_t series_base) {
  // Finds the row an event falls in by summing window lengths into end offsets. With windows 1000,
  // 1000 and 500 the ends are 1000, 2000 and 2500, so dt 1500 gives i 1. A dt beyond the last end
  // takes the last row, and no windows gives 0.
  std::vector<std::uint64_t> ends;
  if (series.is_object()) {
    auto it = series.find("window_ms");
    if (it != series.end() && it->is_array()) {
      std::uint64_t sum = 0;
      for (const auto& cell : *it) {
        std::uint64_t add = 0;
        if (cell.is_number_unsigned()) {
          add = cell.get<std::uint64_t>();
        } else if (cell.is_number_integer() && cell.get<std::int64_t>() >= 0) {
          add = static_cast<std::uint64_t>(cell.get<std::int64_t>());
        }
        // A cell that is null or negative adds 0 but still gets an entry in ends, so that i keeps
        // matching the row's position.
        sum = add > UINT64_MAX - sum ? UINT64_MAX : sum + add;
        ends.push_back(sum);
      }
    }
  }
  // An event older than the series base is placed at offset 0.
  const std::uint64_t dt = event.unix_ms > series_base ? event.unix_ms - series_base : 0;
  std::uint64_t i = 0;
  if (!ends.empty()) {
    auto it = std::find_if(ends.begin(), ends.end(), [dt](std::uint64_t end) { return end >= dt; });
    i = it == ends.end() ? ends.size() - 1 : static_cast<std::uint64_t>(it - ends.begin());
  }
  SectionJson j = SectionJson::object();
  j["i"] = i;
  j["dt_ms"] = dt;
  j["type"] = event.type;
  // Field names must avoid i, dt_ms and type, which they would replace.
  for (const auto& [key, value] : event.fields) {
    j[key] = std::visit([](const auto& v) { return SectionJson(v); }, value);
  }
  return j;
}

SectionJson assemble_section(SectionParts parts) {
  const bool snapshot_empty = parts.snapshot.is_null() || (parts.snapshot.is_object() && parts.snapshot.empty());
  std::string status;
  SectionJson missing = SectionJson::array();
  // The status missing needs both no selected session and an empty snapshot; otherwise notes make
  // the section partial, and no notes make it present. The * note goes first and borrows the first
  // note's reason, or no_session without one.
  if (!parts.selected && snapshot_empty) {
    status = "missing";
    const Reason first = parts.missing.empty() ? Reason::NoSession : parts.missing.front().reason;
    missing.push_back(Missing{"*", first, std::nullopt, std::nullopt}.to_json());
  } else {
    status = parts.missing.empty() ? "present" : "partial";
  }
  for (const auto& note : parts.missing) missing.push_back(note.to_json());

  SectionJson provenance = SectionJson::object();
  provenance["collected_at_unix_ms"] = parts.now;
  provenance["collected_by"] = "reporter";
  provenance["consent"] = "reporter";
  provenance["device_id"] = parts.device_id ? SectionJson(*parts.device_id) : SectionJson(nullptr);
  provenance["producer"] = parts.producer;
  provenance["producer_build"] = parts.producer_build ? SectionJson(*parts.producer_build) : SectionJson(nullptr);
  provenance["producer_version"] = parts.producer_version;
  provenance["report_id"] = parts.report_id;
  provenance["session_id"] = parts.session_id ? SectionJson(*parts.session_id) : SectionJson(nullptr);

  SectionJson clock = SectionJson::object();
  clock["mono_origin_us"] = parts.mono_origin_us ? SectionJson(*parts.mono_origin_us) : SectionJson(nullptr);
  clock["offset_uncertainty_ms"] = nullptr;
  clock["offset_vs_relay_ms"] = nullptr;
  clock["t0_unix_ms"] = parts.series_base;

  SectionJson section = SectionJson::object();
  section["schema"] = std::string(SCHEMA);
  section["section"] = parts.section;
  section["status"] = status;
  section["missing"] = std::move(missing);
  section["provenance"] = std::move(provenance);
  section["clock"] = std::move(clock);
  section["dict"] = std::move(parts.dict);
  // An empty series is left out whole, unlike the other members, which are written even when empty
  // or null.
  if (parts.series && !parts.series->empty()) section["series"] = std::move(*parts.series);
  section["snapshot"] = std::move(parts.snapshot);
  section["events"] = std::move(parts.events);
  section["recent_sessions"] = std::move(parts.recent_sessions);
  return section;
}

}  // namespace detail

// Adds the dropped count to an existing note for the same path, so repeated trimming leaves one
// note with a total: 10 and then 9 gives 19. A section whose missing member is not an array is
// left as it is.
void push_truncation(SectionJson& section, std::string_view path, std::uint32_t dropped) {
  if (!section.is_object()) return;
  auto missing = section.find("missing");
  if (missing == section.end() || !missing->is_array()) return;
  const std::string over(reason_text(Reason::OverCapTruncated));
  for (auto& note : *missing) {
    if (!note.is_object()) continue;
    auto p = note.find("path");
    auto r = note.find("reason");
    if (p == note.end() || r == note.end() || !p->is_string() || !r->is_string()) continue;
    if (p->get_ref<const std::string&>() != path || r->get_ref<const std::string&>() != over) continue;
    std::uint64_t previous = 0;
    if (auto d = note.find("dropped_windows"); d != note.end()) {
      if (d->is_number_unsigned()) {
        previous = d->get<std::uint64_t>();
      } else if (d->is_number_integer() && d->get<std::int64_t>() >= 0) {
        previous = static_cast<std::uint64_t>(d->get<std::int64_t>());
      }
    }
    const std::uint64_t sum = previous > UINT64_MAX - dropped ? UINT64_MAX : previous + dropped;
    note["dropped_windows"] = sat_u32(sum);
    return;
  }
  missing->push_back(Missing{std::string(path), Reason::OverCapTruncated, std::nullopt, dropped}.to_json());
  // Only present is lowered to partial, so a missing section keeps its status.
  if (auto status = section.find("status"); status != section.end() && *status == "present") *status = "partial";
}

std::string section_text(const SectionJson& section) {
  // Invalid UTF-8 is replaced while dumping, where the strict handler would throw. The indent of
  // -1 gives the compact form that the byte caps measure.
  return section.dump(-1, ' ', false, SectionJson::error_handler_t::replace);
}

// Cuts the section until both caps fit. Events go first and all at once, then the oldest tenth of
// the rows per pass, with sizes measured afresh each time. When nothing is left to cut, the text
// is returned even if it is still over a cap, so a caller that depends on the limit must check the
// size.
std::string fit_byte_caps(SectionJson& section, const std::function<std::size_t(std::string_view)>& gzip_len) {
  while (true) {
    std::string text = section_text(section);
    // gzip_len runs only when the plain size fits, which spares a compression that could not
    // change the outcome.
    if (text.size() <= SECTION_JSON_CAP && gzip_len(text) <= SECTION_GZIP_CAP) return text;
    if (!section.is_object()) return text;
    if (auto events = section.find("events"); events != section.end() && events->is_array() && !events->empty()) {
      const std::uint32_t n = sat_u32(events->size());
      *events = SectionJson::array();
      push_truncation(section, "events", n);
      continue;
    }
    auto series = section.find("series");
    if (series != section.end() && series->is_object()) {
      auto window = series->find("window_ms");
      if (window != series->end() && window->is_array() && !window->empty()) {
        // At least one row goes per pass, so the loop ends: 95 rows lose 9, and 5 rows lose 1.
        const std::size_t k = std::max<std::size_t>(1, window->size() / 10);
        // Columns lose the same leading cells so that an index still means the same window across
        // the arrays. An events array is already empty at this point, so no event's i is left
        // pointing at shifted rows.
        for (auto& [column, cells] : series->items()) {
          (void)column;
          if (!cells.is_array()) continue;
          auto& array = cells.get_ref<SectionJson::array_t&>();
          array.erase(array.begin(), array.begin() + static_cast<std::ptrdiff_t>(std::min(k, array.size())));
        }
        push_truncation(section, "series", sat_u32(k));
        continue;
      }
    }
    return text;
  }
}

// ------------------------------------------------------------------ validation

namespace {

bool is_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

template <class Allowed>
bool in_class(std::string_view s, std::size_t min, std::size_t max, Allowed allowed) {
  return s.size() >= min && s.size() <= max && std::all_of(s.begin(), s.end(), allowed);
}

bool token_class(std::string_view s) {
  return in_class(s, 1, 48, [](char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':' || c == '_'; });
}
// Needs 8 characters but allows 64, where token_class stops at 48, so walk accepts longer ids
// through this class.
bool identifier_class(std::string_view s) {
  return in_class(s, 8, 64, [](char c) { return is_alnum(c) || c == '-'; });
}
bool free_text_class(std::string_view s) {
  return in_class(s, 1, 48, [](char c) {
    return is_alnum(c) || c == ' ' || c == '+' || c == ',' || c == '-' || c == '.' || c == ':' || c == '_';
  });
}
bool key_class(std::string_view s) {
  return in_class(s, 1, 48, [](char c) { return is_alnum(c) || c == '_'; });
}
bool missing_path_class(std::string_view s) {
  return in_class(s, 1, 96, [](char c) { return is_alnum(c) || c == '*' || c == '.' || c == '[' || c == ']' || c == '_'; });
}

// Spaces and commas are accepted only under these four last path parts; other strings must fit the
// token or identifier class.
bool free_text_key(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view last = dot == std::string_view::npos ? path : path.substr(dot + 1);
  return last == "chip" || last == "os_version" || last == "hardware_model" || last == "model_identifier";
}

constexpr std::string_view TOP_LEVEL_KEYS[] = {"clock",   "dict",    "events", "missing",  "provenance", "recent_sessions",
                                               "schema",  "section", "series", "snapshot", "status"};

}  // namespace

// Checks a value and what it holds, giving the first problem as text and none when it passes.
// Floats are refused whatever their value, so 2.0 fails while 2 passes.
std::optional<std::string> walk(const SectionJson& value, const std::string& path) {
  switch (value.type()) {
    case SectionJson::value_t::null:
    case SectionJson::value_t::boolean:
    case SectionJson::value_t::number_integer:
    case SectionJson::value_t::number_unsigned:
      return std::nullopt;
    case SectionJson::value_t::number_float:
      return fmt::format("{}: non-integer number {}", path, value.dump());
    case SectionJson::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      if (token_class(s) || identifier_class(s)) return std::nullopt;
      if (free_text_key(path) && free_text_class(s)) return std::nullopt;
      return fmt::format("{}: string outside the §7.1 classes", path);
    }
    case SectionJson::value_t::array:
      for (const auto& element : value) {
        // Array elements are checked under the array's own path, so a free-text key also covers
        // the strings in an array beneath it.
        if (auto err = walk(element, path)) return err;
      }
      return std::nullopt;
    case SectionJson::value_t::object:
      for (const auto& [key, element] : value.items()) {
        if (!key_class(key)) return fmt::format("{}: key outside the §7.1 classes", path);
        if (auto err = walk(element, path + "." + key)) return err;
      }
      return std::nullopt;
    default:
      return fmt::format("{}: string outside the §7.1 classes", path);
  }
}

std::optional<std::string> validate_section(const SectionJson& section) {
  using corvane_core::text::debug_quote;
  if (!section.is_object()) return std::string("section is not an object");
  // Keys are all checked before the values, so an unknown member is reported ahead of a bad value.
  for (const auto& [key, value] : section.items()) {
    (void)value;
    if (std::find(std::begin(TOP_LEVEL_KEYS), std::end(TOP_LEVEL_KEYS), key) == std::end(TOP_LEVEL_KEYS)) {
      return fmt::format("unknown top-level key {}", debug_quote(key));
    }
  }
  auto schema = section.find("schema");
  if (schema == section.end() || !schema->is_string() ||
      (*schema != "cv-bundle/2" && *schema != "cv-bundle/3")) {
    return std::string("schema must be cv-bundle/2");
  }
  for (const auto& [key, value] : section.items()) {
    // schema is left out of the walk because its value holds a slash, which neither string class
    // allows.
    if (key == "schema") continue;
    // missing gets its own pass because its paths may hold * and brackets, which the other classes
    // refuse; the remaining members of an entry go through walk.
    if (key == "missing") {
      if (!value.is_array()) return std::string("missing is not an array");
      for (const auto& entry : value) {
        if (!entry.is_object()) return std::string("missing entry is not an object");
        for (const auto& [k, v] : entry.items()) {
          if (k == "path") {
            if (!v.is_string()) return std::string("missing.path is not a string");
            const auto& p = v.get_ref<const std::string&>();
            if (!missing_path_class(p)) return fmt::format("missing.path {} is outside the path class", debug_quote(p));
            continue;
          }
          if (auto err = walk(v, "missing." + k)) return err;
        }
      }
      continue;
    }
    if (auto err = walk(value, key)) return err;
  }
  return std::nullopt;
}

// ------------------------------------------------------------------ the viewer row

namespace {

// Order matters: cell returns for index n the value that belongs to the name at n. Entries from
// index 14 on have a name but no stored value, and cell gives null for them.
constexpr std::string_view VIEWER_COLUMNS[] = {
    "window_ms",      "received_fps10", "throughput_kbps", "skips",         "jitter_ms10",       "depth",
    "decode_fps10",   "max_gap_ms",     "owd_min_ms10",    "owd_slope_x100", "owd_samples",      "rtt_ms",
    "relay_leg_rtt_ms", "bytes_rx_kb",  "frames_rx",       "decrypt_ok",    "decrypt_fail",      "configs_rx",
    "vt_sub",         "vt_drop",        "vt_fail",         "displayed_fps10", "paced_fps10",     "raw_fps10",
    "cushion_ms",     "cushion_frames", "starve_ticks",    "starvation_episodes", "reprime_episodes", "buffer_drops",
    "congestion_events", "link",        "expensive",       "constrained",   "thermal",           "low_power",
    "app_state",      "input_eps"};
static_assert(std::size(VIEWER_COLUMNS) == 38);

// This list has unix_ms in front, so its indexes are one higher than the matching column indexes;
// from_json relies on that.
constexpr std::string_view VIEWER_ROW_KEYS[] = {
    "unix_ms",      "window_ms",      "received_fps10", "throughput_kbps", "skips",
    "jitter_ms10",  "depth",          "decode_fps10",   "max_gap_ms",      "owd_min_ms10",
    "owd_slope_x100", "owd_samples",  "rtt_ms",         "relay_leg_rtt_ms", "bytes_rx_kb"};
const detail::MemberTable VIEWER_ROW_MEMBERS{VIEWER_ROW_KEYS};

std::int32_t clamp_to_i32(std::uint32_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<std::int32_t>(v); }

}  // namespace

// Fractions are stored as scaled integers, since walk refuses floats: 59.94 fps becomes 599, and a
// throughput_bps of 125000 becomes 1000 after the factor of 8. A negative or non-finite reading
// leaves its unsigned field unset.
ViewerRow ViewerRow::from_tick(const ViewerTick& t) {
  ViewerRow r;
  r.unix_ms = t.unix_ms;
  r.window_ms = u32_round(t.window_ms);
  r.received_fps10 = u32_round(t.received_fps * 10.0);
  r.throughput_kbps = u32_round(t.throughput_bps * 8.0 / 1000.0);
  r.skips = sat_u32(t.skips);
  r.jitter_ms10 = u32_round(t.jitter_ms * 10.0);
  r.depth = t.depth;
  r.decode_fps10 = u32_round(t.decode_fps * 10.0);
  r.max_gap_ms = u32_round(t.max_gap_ms);
  if (t.owd) {
    r.owd_min_ms10 = u32_round(t.owd->min_ms * 10.0);
    r.owd_slope_x100 = i32_round(t.owd->slope * 100.0);
    r.owd_samples = t.owd->samples;
  }
  if (t.rtt_ms) r.rtt_ms = clamp_to_i32(*t.rtt_ms);
  if (t.relay_leg_rtt_ms) r.relay_leg_rtt_ms = clamp_to_i32(*t.relay_leg_rtt_ms);
  r.bytes_rx_kb = bytes_to_kb(t.bytes_rx);
  return r;
}

std::span<const std::string_view> ViewerRow::columns() { return VIEWER_COLUMNS; }

Cell ViewerRow::cell(std::size_t index) const {
  switch (index) {
    case 0: return Cell::from(window_ms);
    case 1: return Cell::from(received_fps10);
    case 2: return Cell::from(throughput_kbps);
    case 3: return Cell::from(skips);
    case 4: return Cell::from(jitter_ms10);
    case 5: return Cell::from(depth);
    case 6: return Cell::from(decode_fps10);
    case 7: return Cell::from(max_gap_ms);
    case 8: return Cell::from(owd_min_ms10);
    case 9: return Cell::from(owd_slope_x100);
    case 10: return Cell::from(owd_samples);
    case 11: return Cell::from(rtt_ms);
    case 12: return Cell::from(relay_leg_rtt_ms);
    case 13: return Cell::from(bytes_rx_kb);
    default: return Cell::null();
  }
}

RecordJson ViewerRow::to_json() const {
  using detail::optional_json;
  RecordJson j = RecordJson::object();
  j["unix_ms"] = unix_ms;
  // Unset fields are written as null, which the optional readers in from_json take back as unset,
  // so the two directions agree.
  j["window_ms"] = optional_json(window_ms);
  j["received_fps10"] = optional_json(received_fps10);
  j["throughput_kbps"] = optional_json(throughput_kbps);
  j["skips"] = optional_json(skips);
  j["jitter_ms10"] = optional_json(jitter_ms10);
  j["depth"] = optional_json(depth);
  j["decode_fps10"] = optional_json(decode_fps10);
  j["max_gap_ms"] = optional_json(max_gap_ms);
  j["owd_min_ms10"] = optional_json(owd_min_ms10);
  j["owd_slope_x100"] = optional_json(owd_slope_x100);
  j["owd_samples"] = optional_json(owd_samples);
  j["rtt_ms"] = optional_json(rtt_ms);
  j["relay_leg_rtt_ms"] = optional_json(relay_leg_rtt_ms);
  j["bytes_rx_kb"] = optional_json(bytes_rx_kb);
  return j;
}

std::optional<ViewerRow> ViewerRow::from_json(const RecordJson& json) {
  using namespace detail;
  std::array<const RecordJson*, 15> m{};
  if (!VIEWER_ROW_MEMBERS.collect(json, m)) return std::nullopt;
  ViewerRow r;
  // Indexes follow VIEWER_ROW_KEYS. Only unix_ms is required; another field may be absent or null,
  // but a wrong kind or range refuses the whole row.
  const bool ok = required_u64(m[0], r.unix_ms) && optional_u32(m[1], r.window_ms) &&
                  optional_u32(m[2], r.received_fps10) && optional_u32(m[3], r.throughput_kbps) &&
                  optional_u32(m[4], r.skips) && optional_u32(m[5], r.jitter_ms10) && optional_u32(m[6], r.depth) &&
                  optional_u32(m[7], r.decode_fps10) && optional_u32(m[8], r.max_gap_ms) &&
                  optional_u32(m[9], r.owd_min_ms10) && optional_i32(m[10], r.owd_slope_x100) &&
                  optional_u32(m[11], r.owd_samples) && optional_i32(m[12], r.rtt_ms) &&
                  optional_i32(m[13], r.relay_leg_rtt_ms) && optional_u32(m[14], r.bytes_rx_kb);
  if (!ok) return std::nullopt;
  return r;
}

// ------------------------------------------------------------------ connection paths

namespace {

std::string_view kind_word(PathAttempt::Kind kind) {
  switch (kind) {
    case PathAttempt::Kind::Lan: return "lan";
    case PathAttempt::Kind::Relay: return "relay";
    case PathAttempt::Kind::Tailscale: return "tailscale";
  }
  return "lan";
}

std::string_view reason_word(PathAttempt::SkipReason reason) {
  switch (reason) {
    case PathAttempt::SkipReason::NoDirectCandidate: return "no_direct_candidate";
    case PathAttempt::SkipReason::PathPolicyNoTailscale: return "path_policy_no_tailscale";
    case PathAttempt::SkipReason::NoTailnetAddress: return "no_tailnet_address";
  }
  return "none";
}

// The path kind a session's transport used; none for p2p and unknown ones.
std::optional<PathAttempt::Kind> used_kind(std::string_view transport) {
  const auto word = transport_enum(transport);
  if (word == "lan") return PathAttempt::Kind::Lan;
  if (word == "relay-ws" || word == "relay-quic") return PathAttempt::Kind::Relay;
  if (word == "tailscale") return PathAttempt::Kind::Tailscale;
  return std::nullopt;
}

std::mutex g_staged_mu;
// Holds one staged list for the process: a new stage replaces it and a take leaves it empty, so a
// list is handed out at most once.
std::vector<PathAttempt> g_staged;

}  // namespace

// The three parts are split again at the colons by attempts_json, so none of the words may hold a
// colon. A Tailscale attempt ruled out by policy reads tailscale:skipped:path_policy_no_tailscale.
std::string PathAttempt::to_fact() const {
  return fmt::format("{}:{}:{}", kind_word(kind), outcome == Outcome::Succeeded ? "succeeded" : "skipped",
                     reason ? reason_word(*reason) : std::string_view("none"));
}

// Lists only the paths ruled out before connecting. When Tailscale is switched off but the policy
// is not no_tailscale, it gets no entry at all.
std::vector<PathAttempt> planned_skip_attempts(PathPolicy policy, bool tailscale_direct_enabled,
                                               std::span<const EndpointCandidate> candidates) {
  using corvane_viewer_core::endpoint_plan::CandidateKind;
  auto has = [&](CandidateKind kind) {
    return std::any_of(candidates.begin(), candidates.end(), [&](const EndpointCandidate& c) { return c.kind == kind; });
  };
  std::vector<PathAttempt> out;
  if (!has(CandidateKind::lan)) {
    out.push_back(PathAttempt::skipped(PathAttempt::Kind::Lan, PathAttempt::SkipReason::NoDirectCandidate));
  }
  if (policy == PathPolicy::no_tailscale) {
    out.push_back(PathAttempt::skipped(PathAttempt::Kind::Tailscale, PathAttempt::SkipReason::PathPolicyNoTailscale));
  } else if (tailscale_direct_enabled && !has(CandidateKind::tailscale)) {
    out.push_back(PathAttempt::skipped(PathAttempt::Kind::Tailscale, PathAttempt::SkipReason::NoTailnetAddress));
  }
  return out;
}

// Joins the planned skips with the transport that was used. A staged entry of the used kind is
// replaced by a success placed last. With nothing staged, the attempts are derived from the
// policy, and with a p2p or unknown transport the staged list is returned as it is.
std::vector<PathAttempt> session_path_attempts(std::span<const PathAttempt> staged, PathPolicy policy,
                                               std::string_view transport) {
  if (staged.empty()) return policy_attempts(policy, transport);
  const auto kind = used_kind(transport);
  if (!kind) return {staged.begin(), staged.end()};
  std::vector<PathAttempt> out;
  for (const auto& a : staged) {
    if (a.kind != *kind) out.push_back(a);
  }
  out.push_back(PathAttempt::succeeded(*kind));
  return out;
}

std::vector<PathAttempt> policy_attempts(PathPolicy policy, std::string_view transport) {
  const auto kind = used_kind(transport);
  if (!kind) return {};
  // Success over Tailscale is reported alone even under no_tailscale, so the list cannot show one
  // kind as both skipped and used.
  if (*kind == PathAttempt::Kind::Tailscale) return {PathAttempt::succeeded(*kind)};
  if (policy == PathPolicy::no_tailscale) {
    return {PathAttempt::skipped(PathAttempt::Kind::Tailscale, PathAttempt::SkipReason::PathPolicyNoTailscale),
            PathAttempt::succeeded(*kind)};
  }
  return {PathAttempt::succeeded(*kind)};
}

void stage_path_attempts(std::vector<PathAttempt> attempts) {
  std::lock_guard lock(g_staged_mu);
  g_staged = std::move(attempts);
}

std::vector<PathAttempt> take_staged_path_attempts() {
  std::lock_guard lock(g_staged_mu);
  // exchange empties the list under the same lock that reads it, so two callers cannot both get
  // it.
  return std::exchange(g_staged, {});
}

// ------------------------------------------------------------------ the viewer recorder

void ViewerEvidence::begin_session(std::string session_id, std::string_view transport, std::uint64_t now_ms,
                                   std::uint64_t mono_origin_us) {
  // The transport fact and the start event are put on the record before the store takes it, so the
  // live record has them from the start.
  SessionRecord<ViewerRow> record(std::move(session_id), std::nullopt, now_ms, mono_origin_us);
  record.set_fact("transport", std::string(transport_enum(transport)));
  record.push_event(EventRec{now_ms, "session_start", {}});
  store_.begin(std::move(record), now_ms);
}

void ViewerEvidence::note_tick(const ViewerTick& tick) {
  auto* live = store_.live();
  // A tick with no live session is dropped. Otherwise the row is pushed and then counted in the
  // store, and the two calls belong together.
  if (live == nullptr) return;
  live->push_row(ViewerRow::from_tick(tick));
  store_.count_row();
}

void ViewerEvidence::note_path_attempts(std::optional<std::string_view> session_id,
                                        std::span<const PathAttempt> attempts) {
  auto* live = store_.live();
  // An absent session_id means the live session; one that does not match is ignored, so a late
  // call cannot mark a newer session.
  if (live == nullptr || (session_id && *session_id != live->session_id)) return;
  // The limit of 8 matches the attempt0 to attempt7 facts that attempts_json looks for; further
  // attempts are dropped.
  for (std::size_t i = 0; i < attempts.size() && i < 8; ++i) {
    live->set_fact(fmt::format("attempt{}", i), attempts[i].to_fact());
  }
}

void ViewerEvidence::end_session(std::optional<std::string_view> session_id, std::string_view end_reason,
                                 std::uint64_t now_ms) {
  auto* live = store_.live();
  // The event is added before store_.end is called, while the record is still live.
  if (live != nullptr && (!session_id || *session_id == live->session_id)) {
    live->push_event(EventRec{now_ms, "session_end", {{"end_reason", std::string(end_reason)}}});
  }
  store_.end(session_id, end_reason, false, now_ms);
}

namespace {

SectionJson fact_json(const EvVal* value) {
  if (value == nullptr) return SectionJson(nullptr);
  return std::visit([](const auto& v) { return SectionJson(v); }, *value);
}

// The attempt objects of a record's "attempt0" .. "attempt7" facts.
SectionJson attempts_json(const SessionRecord<ViewerRow>& record) {
  SectionJson out = SectionJson::array();
  for (int i = 0; i < 8; ++i) {
    const EvVal* value = record.fact(fmt::format("attempt{}", i));
    const auto* text = value ? std::get_if<std::string>(value) : nullptr;
    if (text == nullptr) continue;
    // Splits a fact such as lan:succeeded:none back into its parts. A fact with fewer than two
    // colons is passed over, and the third part is written as skip_reason only for skipped
    // attempts.
    const auto first = text->find(':');
    if (first == std::string::npos) continue;
    const auto second = text->find(':', first + 1);
    if (second == std::string::npos) continue;
    SectionJson a = SectionJson::object();
    a["failure_kind"] = nullptr;
    a["kind"] = text->substr(0, first);
    a["outcome"] = text->substr(first + 1, second - first - 1);
    if (a["outcome"] == "skipped") a["skip_reason"] = text->substr(second + 1);
    out.push_back(std::move(a));
  }
  return out;
}

Reason viewer_missing_reason(std::string_view column, const SessionRecord<ViewerRow>&) {
  // The owd fields depend on an optional reading in the tick, so an empty column there means not
  // reported instead of not measured.
  if (column == "owd_min_ms10" || column == "owd_slope_x100" || column == "owd_samples") return Reason::NotReported;
  return Reason::NotMeasuredOnPlatform;
}

}  // namespace

// Selects the session record, fills a snapshot with what is known here, adds notes for snapshot
// members left unfilled, then hands it all to build_section with callbacks for column reasons and
// record summaries.
BuiltSection ViewerEvidence::section(std::string_view version, const std::optional<std::string>& build,
                                     std::string_view producer, std::string_view report_id,
                                     const std::optional<std::string>& device_id,
                                     const std::optional<std::string>& wanted_session, std::uint64_t now,
                                     bool full_scope) const {
  const auto records = store_.all_records();
  const Selection selection = select_session(std::span<const SessionRecord<ViewerRow>>(records), wanted_session, now);
  // chosen points into records, so records must stay alive and unresized while it is used.
  const SessionRecord<ViewerRow>* chosen = selection.index ? &records[*selection.index] : nullptr;

  SectionJson snapshot = SectionJson::object();
  snapshot["app"] = {{"build", build_or_null(build)},
                     {"channel", "release"},
                     {"id", "desktop"},
                     {"version", std::string(version)}};
  snapshot["decode_semantics"] = "sink";
  snapshot["device"] = {{"arch", std::string(build_arch())},
                        {"model_identifier", nullptr},
                        {"os", "linux"},
                        {"os_version", nullptr}};
  SectionJson path = SectionJson::object();
  path["chosen"] = chosen ? fact_json(chosen->fact("transport")) : SectionJson(nullptr);
  SectionJson attempts = chosen ? attempts_json(*chosen) : SectionJson::array();
  // Read before the move below, which leaves attempts unfit for this test; the flag is used again
  // to add the note.
  const bool have_attempts = !attempts.empty();
  if (have_attempts) path["attempts"] = std::move(attempts);
  snapshot["path"] = std::move(path);

  SectionSpec<ViewerRow> params;
  params.section = "viewer";
  params.producer = std::string(producer);
  params.producer_version = std::string(version);
  // A build of another form is passed as none, in step with the null that build_or_null puts in
  // the snapshot.
  params.producer_build = build && is_build_class(*build) ? build : std::nullopt;
  params.report_id = std::string(report_id);
  params.device_id = device_id;
  params.now = now;
  params.wanted_session = wanted_session;
  params.records = records;
  params.snapshot = std::move(snapshot);
  // Each path here names a snapshot member that this code leaves null or out.
  params.notes = {
      Missing{"snapshot.device.os_version", Reason::NotCollected, std::nullopt, std::nullopt},
      Missing{"snapshot.device.model_identifier", Reason::NotMeasuredOnPlatform, std::nullopt, std::nullopt},
      Missing{"snapshot.link", Reason::NotMeasuredOnPlatform, std::nullopt, std::nullopt},
      Missing{"snapshot.extent", Reason::NotCollected, std::nullopt, std::nullopt},
      Missing{"snapshot.host_class_from_wire", Reason::NotCollected, std::nullopt, std::nullopt},
  };
  if (!have_attempts) {
    params.notes.push_back(Missing{"snapshot.path.attempts", Reason::NotCollected, std::nullopt, std::nullopt});
  }
  params.full_scope = full_scope;
  params.missing_reason = viewer_missing_reason;
  params.summary = viewer_summary;
  return build_section(params);
}

GlobalViewer& global_viewer() {
  // Built on the first call with the root as it is at that moment; a root configured later is not
  // seen. C++ runs this initialisation once even when several threads call together. With no root
  // the viewer gets no directory.
  static GlobalViewer global([] {
    auto root = evidence_root();
    return root ? std::optional<fs::path>(*root / "viewer") : std::nullopt;
  }());
  return global;
}

SectionJson viewer_summary(const SessionRecord<ViewerRow>& record) {
  std::uint64_t active = 0;
  std::vector<std::int64_t> jitter, gap, rtt;
  for (const auto& row : record.rows) {
    // A window with no frames received, or no figure for them, counts as idle and adds no samples,
    // so quiet time does not shift the percentiles.
    if (!row.received_fps10 || *row.received_fps10 == 0) continue;
    ++active;
    if (row.jitter_ms10) jitter.push_back(*row.jitter_ms10);
    if (row.max_gap_ms) gap.push_back(*row.max_gap_ms);
    if (row.rtt_ms) rtt.push_back(*row.rtt_ms);
  }
  auto pct = [](const std::vector<std::int64_t>& samples, std::uint32_t p) {
    auto v = percentile(samples, p);
    // No samples gives null, as 0 would read as a measured value.
    return v ? SectionJson(*v) : SectionJson(nullptr);
  };
  SectionJson s = SectionJson::object();
  s["active_windows"] = sat_u32(active);
  // Written as null because no figure for it is computed here; the other members set to null below
  // are alike.
  s["class"] = nullptr;
  s["delivered_p50_kbps"] = nullptr;
  s["gap_p95_ms"] = pct(gap, 95);
  // A row is either active or idle, so the two counts sum to the row count unless one saturates.
  s["idle_windows"] = sat_u32(record.rows.size() - active);
  s["jitter_p95_ms10"] = pct(jitter, 95);
  s["link"] = nullptr;
  s["loss_share_pct10"] = nullptr;
  s["probe_limited"] = nullptr;
  s["producer_limited_share_pct10"] = nullptr;
  s["r_hat_p10_kbps"] = nullptr;
  s["r_hat_p50_kbps"] = nullptr;
  s["r_hat_p90_kbps"] = nullptr;
  s["rtt_p50_ms"] = pct(rtt, 50);
  s["rtt_p95_ms"] = pct(rtt, 95);
  s["shortfall_share_pct10"] = nullptr;
  s["stalled"] = nullptr;
  s["transport"] = fact_json(record.fact("transport"));
  s["viewer_limited_share_pct10"] = nullptr;
  return s;
}

}  // namespace corvane_viewer_core::evidence
