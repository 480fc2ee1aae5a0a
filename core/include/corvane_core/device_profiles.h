// Device media profiles: per viewer device, how well media flowed on each
// transport class (recent per-session steady-state rates, stalls, the
// largest decoder load the viewer sustained), kept as one JSON list under
// "device-profiles". The host folds each finished session in and seeds the
// next session's media policy from the summary.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/json.h"
#include "corvane_core/storage.h"
#include "corvane_media_policy/profile.h"
#include "corvane_media_policy/transport.h"

namespace corvane_core::storage {

inline constexpr std::string_view DEVICE_PROFILES_KEY = "device-profiles";
inline constexpr std::size_t MAX_DEVICE_PROFILES = 64;
inline constexpr std::size_t MAX_SESSIONS_PER_CLASS = 20;

using corvane_media_policy::transport::TransportClass;

// The key of a class in `classes`: "lan", "direct-wan", "wifi-relay", "cellular-relay".
std::string_view profile_class_key(TransportClass cls) noexcept;
// The steady-state floor of a class: 500,000 bit/s on Lan, 600,000 on the
// others (the media policy's class floors).
std::uint32_t steady_state_floor_bps(TransportClass cls) noexcept;

struct ProfileSessionSummary {
  std::uint32_t r_hat_bps = 0;  // median of the session's steady windows
  std::uint32_t windows = 0;    // how many steady windows it came from
  std::int64_t ended_unix = 0;
  bool stalled = false;

  friend bool operator==(const ProfileSessionSummary&, const ProfileSessionSummary&) = default;
};

struct ProfileDecoderCeiling {
  std::uint32_t max_pixels = 0;  // width x height
  std::uint32_t max_fps = 0;

  friend bool operator==(const ProfileDecoderCeiling&, const ProfileDecoderCeiling&) = default;
};

struct ProfileClassStats {
  std::vector<ProfileSessionSummary> sessions;  // oldest first, at most 20
  std::optional<ProfileDecoderCeiling> decoder_ceiling;

  corvane_media_policy::profile::ClassStats to_class_stats() const;

  friend bool operator==(const ProfileClassStats&, const ProfileClassStats&) = default;
};

struct DeviceProfile {
  std::string client_device_id;
  std::int64_t last_used_unix = 0;
  // The entries of the four known classes, by key.
  std::map<std::string, ProfileClassStats> classes;
  // Entries under other class names, kept as they were read (whatever their
  // shape, unknown keys inside them included) and written back unchanged.
  // Never consulted. `classes` and these are written as one object, keys in
  // ascending byte order.
  std::map<std::string, json::Json> other_classes = {};

  friend bool operator==(const DeviceProfile&, const DeviceProfile&) = default;
};

// Record codecs. Every key may be missing (defaults above); each record is
// also read from an array of its values in field order.
json::Json device_profile_to_json(const DeviceProfile& profile);
json::Expected<void> read_into(const json::Json& value, DeviceProfile& out);
json::Expected<void> read_into(const json::Json& value, ProfileClassStats& out);
json::Expected<void> read_into(const json::Json& value, ProfileSessionSummary& out);
json::Expected<void> read_into(const json::Json& value, ProfileDecoderCeiling& out);

json::Expected<std::vector<DeviceProfile>> parse_device_profiles(std::string_view text);

// Never fails: empty when missing or unreadable (a parse failure warns).
std::vector<DeviceProfile> load_device_profiles();

// Writes the list; over 64 profiles it keeps the 64 most recently used
// (stable sort, newest first).
Result<void> save_device_profiles(const std::vector<DeviceProfile>& profiles);

// The rates that count as steady on the class: r x 0.95 >= the class floor.
std::vector<std::uint32_t> session_steady_state_bps(TransportClass cls, std::span<const std::uint32_t> rates);

// Folds one finished session into the device's profile. False (nothing
// read or written) for an empty id or a session without a steady window.
Result<bool> record_session_profile(std::string_view client_device_id, TransportClass cls,
                                    std::span<const std::uint32_t> window_rates, bool stalled,
                                    std::optional<ProfileDecoderCeiling> ceiling, std::int64_t now);

// Removes every profile of the id; false (nothing written) when none matched.
Result<bool> remove_device_profile(std::string_view device_id);

// The summary of the class in the first profile of the id, if both exist.
std::optional<corvane_media_policy::profile::ClassStats> load_class_stats(std::string_view client_device_id,
                                                                           TransportClass cls);

// Kilobits per second over `seconds`, both divisions truncating; 0 for
// seconds <= 0; the bit count saturates, the result is capped at u32.
std::uint32_t avg_kbps_for(std::uint64_t bytes, std::int64_t seconds) noexcept;

}  // namespace corvane_core::storage
