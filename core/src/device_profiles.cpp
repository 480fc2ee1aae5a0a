/*
 * Keeps per-device streaming history as one JSON list under a storage key: sessions go in as
 * summaries grouped by transport class and come back as merged statistics. record_session_profile
 * filters the window rates, takes their percentiles and edits the list inside json::update;
 * load_class_stats reads the list and folds one class through to_class_stats. The read_into
 * overloads and device_profile_to_json are the two directions of the stored format and have to
 * agree on field names. Writes pass through with_cut, which bounds the number of profiles.
 */
#include "corvane_core/device_profiles.h"

#include <algorithm>
#include <limits>

#include "corvane_core/json_store.h"
#include "corvane_core/logging.h"
#include "corvane_core/storage.h"

namespace corvane_core::storage {
namespace {

constexpr std::string_view kProfileFields[] = {"client_device_id", "last_used_unix", "classes"};
constexpr std::string_view kClassFields[] = {"sessions", "decoder_ceiling"};
constexpr std::string_view kSummaryFields[] = {"r_hat_bps", "windows", "ended_unix", "stalled"};
constexpr std::string_view kCeilingFields[] = {"max_pixels", "max_fps"};

json::Json encode(const DeviceProfile& p) { return device_profile_to_json(p); }
json::Expected<void> decode(const json::Json& v, DeviceProfile& out) { return read_into(v, out); }

const json::StoredList<DeviceProfile> kProfiles{DEVICE_PROFILES_KEY, LOG_TARGET,
                                                "Failed to deserialize device profiles, starting fresh", decode,
                                                encode};

// Over the limit: newest first, equal times in list order, cut to 64. (The
// index tie-break makes the sort stable without std::stable_sort, whose
// libstdc++ 12 buffer is deprecated in C++23.)
std::vector<DeviceProfile> with_cut(const std::vector<DeviceProfile>& profiles) {
  // Within the limit the list keeps its order, so callers can't count on the newest profile being
  // first.
  if (profiles.size() <= MAX_DEVICE_PROFILES) return profiles;
  std::vector<std::size_t> order(profiles.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, [&](std::size_t a, std::size_t b) {
    if (profiles[a].last_used_unix != profiles[b].last_used_unix) {
      return profiles[a].last_used_unix > profiles[b].last_used_unix;
    }
    return a < b;
  });
  std::vector<DeviceProfile> out;
  out.reserve(MAX_DEVICE_PROFILES);
  for (std::size_t i = 0; i < MAX_DEVICE_PROFILES; ++i) out.push_back(profiles[order[i]]);
  return out;
}

// Caller holds the key's lock.
Result<void> save_locked(const std::vector<DeviceProfile>& profiles) {
  const auto cut = with_cut(profiles);
  return json::detail::save_locked(kProfiles, std::span<const DeviceProfile>(cut));
}

// Ranks two ceilings by pixels per second. 3840x2160 at 30 fps and 1920x1080 at 120 fps both give
// 248,832,000, so neither replaces the other. Widening before the multiplication keeps the product
// from wrapping at 32 bits.
std::uint64_t load_of(const ProfileDecoderCeiling& c) {
  return std::uint64_t{c.max_pixels} * std::uint64_t{c.max_fps};
}

}  // namespace

// These strings are the keys in the stored `classes` object, so changing one makes entries saved
// under the old name read as unknown.
std::string_view profile_class_key(TransportClass cls) noexcept {
  switch (cls) {
    case TransportClass::Lan: return "lan";
    case TransportClass::DirectWan: return "direct-wan";
    case TransportClass::WifiRelay: return "wifi-relay";
    case TransportClass::CellularRelay: return "cellular-relay";
  }
  return "lan";
}

std::uint32_t steady_state_floor_bps(TransportClass cls) noexcept {
  return cls == TransportClass::Lan ? 500'000 : 600'000;
}

// Merges the stored sessions of one class. The percentiles are taken over the sessions' own
// r_hat_bps values, so a session weighs the same however many windows it had.
corvane_media_policy::profile::ClassStats ProfileClassStats::to_class_stats() const {
  corvane_media_policy::profile::ClassStats s;
  std::vector<std::uint32_t> rates;
  rates.reserve(sessions.size());
  for (const auto& summary : sessions) {
    rates.push_back(summary.r_hat_bps);
    // Counters stop at the 32-bit maximum instead of wrapping to a small number; the window sum is
    // formed in 64 bits so that the clamp sees the true total.
    s.sessions = s.sessions == std::numeric_limits<std::uint32_t>::max() ? s.sessions : s.sessions + 1;
    const std::uint64_t windows = std::uint64_t{s.windows} + summary.windows;
    s.windows = static_cast<std::uint32_t>(std::min<std::uint64_t>(windows, std::numeric_limits<std::uint32_t>::max()));
    if (summary.stalled) ++s.stalled_sessions;
    s.last_ended_unix = std::max(s.last_ended_unix, summary.ended_unix);
  }
  // An empty history reports 0 here whatever the default in ClassStats is.
  if (sessions.empty()) s.last_ended_unix = 0;
  if (auto p = corvane_media_policy::profile::percentiles(rates)) {
    s.p50_bps = p->p50;
    s.p90_bps = p->p90;
    s.max_bps = p->max;
  }
  if (decoder_ceiling) {
    s.has_decoder_ceiling = true;
    s.max_pixels = decoder_ceiling->max_pixels;
    s.max_fps = decoder_ceiling->max_fps;
  }
  return s;
}

json::Json device_profile_to_json(const DeviceProfile& p) {
  // Known and other entries in one object, keys in ascending byte order.
  std::map<std::string, json::Json> entries(p.other_classes.begin(), p.other_classes.end());
  // Known classes go in after the others, so if a key is in both maps the parsed stats replace the
  // raw entry.
  for (const auto& [key, stats] : p.classes) {
    json::Json sessions = json::Json::array();
    for (const auto& s : stats.sessions) {
      json::Json summary = json::Json::object();
      summary["r_hat_bps"] = s.r_hat_bps;
      summary["windows"] = s.windows;
      summary["ended_unix"] = s.ended_unix;
      summary["stalled"] = s.stalled;
      sessions.push_back(std::move(summary));
    }
    json::Json entry = json::Json::object();
    entry["sessions"] = std::move(sessions);
    if (stats.decoder_ceiling) {
      json::Json ceiling = json::Json::object();
      ceiling["max_pixels"] = stats.decoder_ceiling->max_pixels;
      ceiling["max_fps"] = stats.decoder_ceiling->max_fps;
      entry["decoder_ceiling"] = std::move(ceiling);
    } else {
      // The field is written even without a ceiling; read_into takes null to mean none.
      entry["decoder_ceiling"] = nullptr;
    }
    entries.insert_or_assign(key, std::move(entry));
  }
  json::Json classes = json::Json::object();
  for (auto& [key, entry] : entries) classes[key] = std::move(entry);
  json::Json j = json::Json::object();
  j["client_device_id"] = p.client_device_id;
  j["last_used_unix"] = p.last_used_unix;
  j["classes"] = std::move(classes);
  return j;
}

// Like the other readers here, fills a local and assigns `out` only at the end, so a failed read
// leaves the caller's value as it was.
json::Expected<void> read_into(const json::Json& value, ProfileDecoderCeiling& out) {
  ProfileDecoderCeiling c;
  json::RecordReader reader(value, "decoder ceiling", kCeilingFields);
  reader.optional("max_pixels", c.max_pixels);
  reader.optional("max_fps", c.max_fps);
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = c;
  return {};
}

json::Expected<void> read_into(const json::Json& value, ProfileSessionSummary& out) {
  ProfileSessionSummary s;
  json::RecordReader reader(value, "session summary", kSummaryFields);
  reader.optional("r_hat_bps", s.r_hat_bps);
  reader.optional("windows", s.windows);
  reader.optional("ended_unix", s.ended_unix);
  reader.optional("stalled", s.stalled);
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = s;
  return {};
}

json::Expected<void> read_into(const json::Json& value, ProfileClassStats& out) {
  ProfileClassStats c;
  json::RecordReader reader(value, "class stats", kClassFields);
  reader.optional("sessions", c.sessions);
  reader.field("decoder_ceiling", false, [&c](const json::Json& v) -> json::Expected<void> {
    if (v.is_null()) return {};
    ProfileDecoderCeiling ceiling;
    if (auto r = read_into(v, ceiling); !r) return r;
    c.decoder_ceiling = ceiling;
    return {};
  });
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = std::move(c);
  return {};
}

namespace {

// Goes through profile_class_key so that reading and writing share one spelling. A new transport
// class must be added to this list too, or its saved entries are taken for unknown ones and
// load_class_stats won't find them.
bool is_known_class_key(std::string_view key) {
  for (auto cls : {TransportClass::Lan, TransportClass::DirectWan, TransportClass::WifiRelay,
                   TransportClass::CellularRelay}) {
    if (profile_class_key(cls) == key) return true;
  }
  return false;
}

// `classes` as a map (a name given twice: the last value wins). Entries of
// the known classes must read as class stats; others are kept as they are.
json::Expected<void> read_classes(const json::Json& value, DeviceProfile& p) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  std::map<std::string, ProfileClassStats> known;
  std::map<std::string, json::Json> other;
  for (const auto& [key, element] : value.items()) {
    if (!is_known_class_key(key)) {
      // Kept as raw JSON and written back by device_profile_to_json, so a load followed by a save
      // doesn't lose classes this code doesn't know.
      other.insert_or_assign(key, element);
      continue;
    }
    ProfileClassStats stats;
    if (auto r = read_into(element, stats); !r) return std::unexpected("at key \"" + key + "\": " + r.error());
    known.insert_or_assign(key, std::move(stats));
  }
  p.classes = std::move(known);
  p.other_classes = std::move(other);
  return {};
}

}  // namespace

json::Expected<void> read_into(const json::Json& value, DeviceProfile& out) {
  DeviceProfile p;
  json::RecordReader reader(value, "device profile", kProfileFields);
  reader.optional("client_device_id", p.client_device_id);
  reader.optional("last_used_unix", p.last_used_unix);
  reader.field("classes", false, [&p](const json::Json& v) { return read_classes(v, p); });
  if (!reader.ok()) return std::unexpected(*reader.error());
  out = std::move(p);
  return {};
}

json::Expected<std::vector<DeviceProfile>> parse_device_profiles(std::string_view text) {
  return json::parse_list(kProfiles, text);
}

std::vector<DeviceProfile> load_device_profiles() { return json::load(kProfiles); }

Result<void> save_device_profiles(const std::vector<DeviceProfile>& profiles) {
  // Held until the save returns, as save_locked requires.
  auto lock = json::lock_key(DEVICE_PROFILES_KEY);
  return save_locked(profiles);
}

// Keeps the rates that still reach the class floor after a 5 percent reduction, in their given
// order. For Lan the floor is 500,000, so 526,316 passes (500,000.2) and 526,315 does not
// (499,999.25); the other classes need at least 631,579.
std::vector<std::uint32_t> session_steady_state_bps(TransportClass cls, std::span<const std::uint32_t> rates) {
  const double floor = steady_state_floor_bps(cls);
  std::vector<std::uint32_t> kept;
  for (std::uint32_t r : rates) {
    if (static_cast<double>(r) * 0.95 >= floor) kept.push_back(r);
  }
  return kept;
}

// Returns false without touching storage when the id is empty or the filtered rates give no
// percentiles. With Lan rates 400,000, 700,000 and 800,000 the first is dropped, so the stored
// summary has windows 2 and the p50 of the other two.
Result<bool> record_session_profile(std::string_view client_device_id, TransportClass cls,
                                    std::span<const std::uint32_t> window_rates, bool stalled,
                                    std::optional<ProfileDecoderCeiling> ceiling, std::int64_t now) {
  if (client_device_id.empty()) return false;
  const auto steady = session_steady_state_bps(cls, window_rates);
  const auto summary = corvane_media_policy::profile::percentiles(steady);
  if (!summary) return false;

  auto saved = json::update(kProfiles, [&](std::vector<DeviceProfile>& profiles) {
    auto it = std::ranges::find_if(profiles,
                                   [&](const DeviceProfile& p) { return p.client_device_id == client_device_id; });
    if (it == profiles.end()) {
      profiles.push_back(DeviceProfile{std::string(client_device_id), 0, {}, {}});
      it = std::prev(profiles.end());
    }
    // Must be set before with_cut below: a new profile starts at time 0 and would otherwise rank
    // last and be the one cut from a full list.
    it->last_used_unix = now;
    ProfileClassStats& entry = it->classes[std::string(profile_class_key(cls))];
    entry.sessions.push_back(
        ProfileSessionSummary{summary->p50, static_cast<std::uint32_t>(steady.size()), now, stalled});
    // Sessions are appended, so the oldest are at the front; erasing a range also shortens a
    // stored list that is several over the limit.
    if (entry.sessions.size() > MAX_SESSIONS_PER_CLASS) {
      entry.sessions.erase(entry.sessions.begin(),
                           entry.sessions.end() - static_cast<std::ptrdiff_t>(MAX_SESSIONS_PER_CLASS));
    }
    // The ceiling only grows: a lower or equal load leaves the stored one in place, and a session
    // without a ceiling doesn't clear it.
    if (ceiling && (!entry.decoder_ceiling || load_of(*ceiling) > load_of(*entry.decoder_ceiling))) {
      entry.decoder_ceiling = ceiling;
    }
    // Has to come last, since assigning the list invalidates `it` and `entry`.
    profiles = with_cut(profiles);
    return true;
  });
  if (!saved) return std::unexpected(saved.error());
  return true;
}

Result<bool> remove_device_profile(std::string_view device_id) {
  auto removed = json::update(kProfiles, [&](std::vector<DeviceProfile>& profiles) {
    if (std::erase_if(profiles, [&](const DeviceProfile& p) { return p.client_device_id == device_id; }) == 0) {
      return false;
    }
    profiles = with_cut(profiles);
    return true;
  });
  if (removed && *removed) logging::info(LOG_TARGET, "Device profile removed", {{"device_id", device_id}});
  return removed;
}

// Empty when the device or this class has no entry. An entry without sessions still gives a
// result, with zero as its last end time.
std::optional<corvane_media_policy::profile::ClassStats> load_class_stats(std::string_view client_device_id,
                                                                           TransportClass cls) {
  const auto profiles = load_device_profiles();
  auto it = std::ranges::find_if(profiles, [&](const DeviceProfile& p) { return p.client_device_id == client_device_id; });
  if (it == profiles.end()) return std::nullopt;
  auto entry = it->classes.find(std::string(profile_class_key(cls)));
  if (entry == it->classes.end()) return std::nullopt;
  return entry->second.to_class_stats();
}

// Average rate in kilobits per second, rounded down: 1,500,000 bytes in 10 seconds are 12,000,000
// bits or 12,000 kilobits, so 1,200. A zero or negative duration gives 0, and both the
// multiplication by 8 and the narrowing to 32 bits stop at their maximum.
std::uint32_t avg_kbps_for(std::uint64_t bytes, std::int64_t seconds) noexcept {
  if (seconds <= 0) return 0;
  const std::uint64_t bits =
      bytes > std::numeric_limits<std::uint64_t>::max() / 8 ? std::numeric_limits<std::uint64_t>::max() : bytes * 8;
  const std::uint64_t kbps = bits / 1000 / static_cast<std::uint64_t>(seconds);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(kbps, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace corvane_core::storage
