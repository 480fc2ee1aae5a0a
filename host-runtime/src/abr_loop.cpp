// The adaptive bitrate loop: class decisions, seeding from the device
// profile, the receiver-report window step and relay congestion.
#include "corvane_host_runtime/abr_loop.h"

#include <algorithm>
#include <cmath>

#include "corvane_core/device_profiles.h"
#include "corvane_core/env.h"
#include "corvane_core/logging.h"
#include "corvane_core/text.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace mp = corvane_media_policy;
using mp::round_rate;

// Used just in the log line of profile_seeded_policy: an estimate that differs from this figure is
// reported as seeded. It sets no rate itself.
constexpr double DEFAULT_START_BPS = 2'000'000;

// A counter that has gone backwards since the base was taken gives 0 instead of a huge unsigned
// wrap: now 100 against base 400 is 0, now 400 against base 100 is 300.
std::uint64_t counter_delta(std::uint64_t now, std::uint64_t base) noexcept { return now >= base ? now - base : 0; }

std::uint64_t unix_s(std::uint64_t unix_ms) noexcept { return unix_ms / 1000; }

// Puts all four encoder settings of a decision in force at once. It is used for seeds, where no
// receiver report has shaped the figures yet; apply_allocation stores them itself because a pinned
// rung can replace the height there.
void write_targets(MediaCtl& media, const mp::Decision& d) {
  media.target_bitrate.store(d.bitrate);
  media.target_fps.store(d.fps);
  media.max_height_lines->store(d.max_h);
  media.keyframe_interval.store(d.gop_frames);
}

// Compares just the four fields that write_targets stores. decide_again uses it to tell whether
// the last decision is still the untouched seed, so a new encoder setting in write_targets belongs
// here too.
bool same_allocation(const mp::Decision& a, const mp::Decision& b) {
  return a.bitrate == b.bitrate && a.fps == b.fps && a.max_h == b.max_h && a.gop_frames == b.gop_frames;
}

// The product is formed in 64 bits and held at UINT32_MAX. 3840 by 2160 gives 8294400, while 65536
// by 65536 would wrap to 0 in 32 bits and gives 4294967295 here.
std::uint32_t sat_mul(std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint64_t p = static_cast<std::uint64_t>(a) * b;
  return p > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(p);
}

// The width sits in the high 32 bits and the height in the low ones, so 0x0000078000000438 is 1920
// by 1080. A packed 0 yields 0 by 0, which apply_allocation treats as an unknown size.
std::pair<std::uint32_t, std::uint32_t> unpack(std::uint64_t size) noexcept {
  return {static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size & 0xffffffffu)};
}

}  // namespace

std::string_view link_name(LinkKind link) noexcept {
  switch (link) {
    case LinkKind::Wifi: return "wifi";
    case LinkKind::Cellular: return "cellular";
    case LinkKind::Wired: return "wired";
    case LinkKind::Unknown: break;
  }
  return "unknown";
}

// Bytes 0 to 2 are cast straight to the enum, so the numeric values of its first three members are
// tied to what the viewer sends and must not be reordered. Larger bytes become Unknown.
LinkKind link_from_byte(std::uint8_t link) noexcept {
  return link <= 2 ? static_cast<LinkKind>(link) : LinkKind::Unknown;
}

std::string_view platform_name(ViewerPlatform platform) noexcept {
  switch (platform) {
    case ViewerPlatform::Ios: return "ios";
    case ViewerPlatform::Macos: return "macos";
    case ViewerPlatform::Windows: return "windows";
    case ViewerPlatform::Linux: return "linux";
    case ViewerPlatform::Unknown: break;
  }
  return "unknown";
}

// The match is exact, case included: "iOS" is recognised and "ios" is not. The result matters
// beyond logging, because class_by_link picks a more cautious class for an unknown platform with
// an unknown link.
ViewerPlatform platform_from_text(const std::optional<std::string>& text) noexcept {
  if (!text) return ViewerPlatform::Unknown;
  if (*text == "iOS") return ViewerPlatform::Ios;
  if (*text == "macOS") return ViewerPlatform::Macos;
  if (*text == "Windows") return ViewerPlatform::Windows;
  if (*text == "Linux") return ViewerPlatform::Linux;
  return ViewerPlatform::Unknown;
}

std::string_view class_reason_word(ClassReason reason) noexcept {
  switch (reason) {
    case ClassReason::RigPin: return "rig-pin";
    case ClassReason::ViewerReported: return "viewer-reported";
    case ClassReason::FallbackUnknown: return "fallback:unknown-link+platform";
    case ClassReason::DirectPeerAddress: return "direct-peer-address";
  }
  return "fallback:unknown-link+platform";
}

// Classifies a direct session by its peer's address alone. With no address at all the peer counts
// as local.
TransportClass class_by_peer_address(const std::optional<corvane_core::ip::Address>& peer) noexcept {
  if (!peer) return TransportClass::Lan;
  if (peer->is_v4()) {
    const auto b = peer->v4_bytes();
    const bool lan = b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
                     (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
    return lan ? TransportClass::Lan : TransportClass::DirectWan;
  }
  const auto b = peer->v6_bytes();
  // The IPv6 counterparts: link-local fe80::/10, unique local fc00::/7 (both fc and fd pass the
  // 0xfe mask) and loopback.
  const bool lan = (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || (b[0] & 0xfe) == 0xfc || peer->is_loopback();
  return lan ? TransportClass::Lan : TransportClass::DirectWan;
}

// Classifies a relayed session. A pin beats whatever the viewer reports; then the link decides,
// with a wired viewer sharing the Wi-Fi class; the platform is consulted only when the link is
// unknown.
std::pair<TransportClass, ClassReason> class_by_link(LinkKind link, ViewerPlatform platform,
                                                     std::optional<TransportClass> pinned) noexcept {
  if (pinned) return {*pinned, ClassReason::RigPin};
  switch (link) {
    case LinkKind::Wifi:
    case LinkKind::Wired: return {TransportClass::WifiRelay, ClassReason::ViewerReported};
    case LinkKind::Cellular: return {TransportClass::CellularRelay, ClassReason::ViewerReported};
    case LinkKind::Unknown: break;
  }
  // Knowing the platform is enough to assume the Wi-Fi class; knowing neither link nor platform
  // falls to the cellular one. Both cases carry the same fallback reason, so the reason word alone
  // does not tell them apart.
  return {platform == ViewerPlatform::Unknown ? TransportClass::CellularRelay : TransportClass::WifiRelay,
          ClassReason::FallbackUnknown};
}

double class_floor_bps(TransportClass c) noexcept { return mp::class_table(c).floor_bps; }
double class_ceiling_bps(TransportClass c) noexcept { return mp::class_table(c).ceiling_bps; }

// Case and surrounding whitespace are ignored, so " WiFi " pins the Wi-Fi relay class. Only the
// two relay classes can be named; other words pin nothing.
std::optional<TransportClass> parse_force_class(std::string_view raw) noexcept {
  const std::string word = corvane_core::text::lower_ascii(corvane_core::text::trim_unicode_whitespace(raw));
  if (word == "wifi") return TransportClass::WifiRelay;
  if (word == "cellular") return TransportClass::CellularRelay;
  return std::nullopt;
}

// A number over UINT32_MAX is refused and not truncated: 4294967296 would otherwise turn into rung
// 0.
std::optional<std::uint32_t> parse_force_rung(std::string_view raw) noexcept {
  const auto value = corvane_core::text::parse_u64(corvane_core::text::trim_unicode_whitespace(raw));
  if (!value || *value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// The warning appears only when the text parses, so a mistyped value leaves the class unpinned and
// logs nothing here.
std::optional<TransportClass> force_class_switch(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  auto c = parse_force_class(*raw);
  if (c) {
    logging::warn(LOG_TARGET,
                  "[CV-HOST] TEST SEAM ACTIVE: transport class pinned by CORVANE_TEST_FORCE_CLASS — this is a rig "
                  "build, not normal ABR behaviour",
                  {{"class", mp::transport::debug_name(*c)}, {"raw", *raw}});
  }
  return c;
}

std::optional<std::uint32_t> force_rung_switch(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  auto rung = parse_force_rung(*raw);
  if (rung) {
    logging::warn(LOG_TARGET,
                  "[CV-HOST] TEST SEAM ACTIVE: resolution rung pinned by CORVANE_TEST_FORCE_RUNG — this is a rig "
                  "build, not normal ABR behaviour",
                  {{"rung_lines", *rung}});
  }
  return rung;
}

// The static is initialised on the first call, so the environment is read and the warning logged
// once per process. Changing the variable later has no effect.
std::optional<TransportClass> forced_class() {
  static const std::optional<TransportClass> pinned =
      force_class_switch(corvane_core::env::text("CORVANE_TEST_FORCE_CLASS"));
  return pinned;
}

std::optional<std::uint32_t> forced_rung() {
  static const std::optional<std::uint32_t> pinned =
      force_rung_switch(corvane_core::env::text("CORVANE_TEST_FORCE_RUNG"));
  return pinned;
}

namespace {

constexpr std::string_view CLASS_DECIDED = "[CV-HOST-CLASS] transport class decided";

// Hands the decision's fields to `write`.
template <class Write>
void with_class_fields(const ClassDecisionLog& d, Write&& write) {
  // The fields go to a callback instead of being returned because the initializer list and the
  // strings formatted for it live only until this call ends. A callback must not keep references
  // to them.
  write({{"event", d.event},
         {"link_class", link_name(d.link_class)},
         {"platform", platform_name(d.platform)},
         {"class", mp::transport::debug_name(d.transport_class)},
         {"r_min_bps", class_floor_bps(d.transport_class)},
         {"r_max_bps", class_ceiling_bps(d.transport_class)},
         {"reason", class_reason_word(d.reason)},
         {"prev_class", d.prev_class ? mp::transport::debug_name(*d.prev_class) : std::string_view("none")},
         {"r_hat_bps", d.r_hat_bps ? fmt::format("{}", *d.r_hat_bps) : std::string("none")}});
}

}  // namespace

// Logs without throttling, which suits session_start with its single decision per session.
// Repeated decisions go through the overload that takes the rate-limited lines.
void ClassDecisionLog::emit() const {
  with_class_fields(*this, [](std::initializer_list<logging::Field> fields) {
    logging::info(LOG_TARGET, std::string(CLASS_DECIDED), fields);
  });
}

void ClassDecisionLog::emit(logging::RateLimitedLines& lines, AbrInstant now) const {
  with_class_fields(*this, [&](std::initializer_list<logging::Field> fields) {
    lines.log(now, logging::Level::Info, LOG_TARGET, CLASS_DECIDED, fields);
  });
}

// Encodes the same class, reason and rate limits that the log line shows, for the viewer. The
// floor and ceiling lose any fraction of a bit per second in the cast.
std::vector<std::uint8_t> ClassDecisionLog::wire() const {
  return corvane_proto::build_host_class(mp::transport::debug_name(transport_class), class_reason_word(reason),
                                         static_cast<std::uint64_t>(class_floor_bps(transport_class)),
                                         static_cast<std::uint64_t>(class_ceiling_bps(transport_class)));
}

bool RelayIdrRecovery::request(MediaCtl& media, AbrInstant now) {
  // A refused request leaves the stored time alone, so a steady stream of requests still gets one
  // keyframe per second: of requests at 0, 0.6 and 1.0 s, the first and the third pass.
  if (last && now - *last < std::chrono::seconds(1)) return false;
  last = now;
  media.keyframe_requested.store(true);
  logging::info(LOG_TARGET, "[CV-HOST] relay-congestion recovery IDR requested");
  return true;
}

// Judges one report's delay against a slowly moving floor that the caller keeps between reports.
// The flags are recomputed from nothing each time; only the baseline carries over.
DelayFlags delay_step(std::optional<double>& baseline, std::optional<double> delay_ms, std::uint32_t frames,
                      double second_delay_ms, double report_interval_s) {
  DelayFlags flags;
  // A missing or non-finite delay, or one drawn from fewer than 8 frames, raises no flag and
  // leaves the baseline as it was, so a thin window cannot distort later ones.
  if (!delay_ms || frames < 8 || !std::isfinite(*delay_ms)) return flags;
  const double delay = *delay_ms;
  // The baseline drops to a lower delay at once but climbs by at most 1 ms per 6 s of reports, so
  // a lasting queue is not soon taken for normal. The first usable delay becomes the baseline
  // itself, which gives an excess of 0.
  baseline = baseline ? std::min(delay, *baseline + std::max(report_interval_s, 0.0) / 6.0) : delay;
  const double excess = delay - *baseline;
  // Example with baseline 20 ms, a 3 s interval and a delay of 65 ms: the baseline moves to 20.5
  // and the excess is 44.5, which is rising; it is also behind only if the second delay exceeds
  // 30. Past an excess of 75 the second delay no longer matters.
  if (excess > 75.0) {
    flags.behind = true;
    flags.rising = true;
  } else {
    flags.behind = excess > 20.0 && second_delay_ms > 30.0;
    flags.rising = excess > 40.0 || flags.behind;
  }
  return flags;
}

AbrLoopState::AbrLoopState(evidence::HostEvidence recorder, AbrInstant now, std::uint64_t unix_ms)
    : evidence(std::move(recorder)), last_report_ms(unix_ms), last_report_at(now) {}

mp::Policy AbrLoopState::profile_seeded_policy(std::string_view peer, TransportClass c, std::string_view at,
                                               std::int64_t now_unix) {
  // Without a device id there is no stored history to look up, so the policy starts from the class
  // alone.
  if (peer.empty()) return mp::Policy::from_profile(c, std::nullopt, now_unix);
  const auto stats = corvane_core::storage::load_class_stats(peer, c);
  auto policy = mp::Policy::from_profile(c, stats, now_unix);
  if (stats) {
    logging::info(LOG_TARGET, "[CV-HOST-PROFILE] session-seed",
                  {{"class", mp::transport::debug_name(c)},
                   {"p50_bps", stats->p50_bps},
                   {"sessions", stats->sessions},
                   {"windows", stats->windows},
                   {"seeded", policy.estimator().r_hat != DEFAULT_START_BPS},
                   {"at", at}});
  }
  return policy;
}

// Starts a session in a fixed order: drop the last peer's measurements, choose the class, announce
// it, seed the policy and encoder targets from the profile, then zero the counters the first
// report is measured against. The link and platform are kept, since the viewer may have reported
// them before this call.
void AbrLoopState::session_start(MediaCtl& media, const AbrSessionFacts& facts, AbrInstant now,
                                 std::uint64_t unix_ms) {
  // 1.
  peer_device_id = facts.peer_device_id;
  window_rates.clear();
  ceiling_candidate = {};
  ceiling_count = 0;
  decode_ceiling = {};
  stall_windows = 0;
  // 2.
  TransportClass cls = TransportClass::Lan;
  ClassReason reason = ClassReason::DirectPeerAddress;
  // A direct session is classified by address and a relayed one by link and platform. The pinned
  // class is consulted only on the relayed path.
  if (facts.direct_lan) {
    cls = class_by_peer_address(facts.peer);
  } else {
    std::tie(cls, reason) = class_by_link(viewer_link, platform, pinned_class);
  }
  // 3.
  ClassDecisionLog decision{std::nullopt, "session-start", viewer_link, cls, reason, platform, std::nullopt};
  decision.emit();
  evidence.note_class(decision.event, link_name(viewer_link), platform_name(platform),
                      mp::transport::debug_name(cls), class_reason_word(reason), class_floor_bps(cls),
                      class_ceiling_bps(cls), std::nullopt);
  pending_class_frame = decision.wire();
  // 4.
  auto policy = profile_seeded_policy(peer_device_id, cls, "session-start", static_cast<std::int64_t>(unix_s(unix_ms)));
  // The seed goes to the encoder right away so that it has targets before the first receiver
  // report arrives. It is also stored as the last decision, which lets decide_again recognise a
  // session nothing has adjusted yet.
  const auto seed = policy.seed_allocation();
  write_targets(media, seed);
  media.max_capture_age_us.store(0);
  // 5.
  session_abr = SessionAbr{std::move(policy), std::nullopt, seed, 0, 0, false};
  peer_lines.clear();
  busy_detector = {};
  pending_busy_frame.reset();
  host_busy_severity = 0;
  frames_sent = 0;
  last_report_at = now;
  last_report_ms = unix_ms;
  last_window_ms.reset();
  media.video_bytes_sent.store(0);
  media.max_capture_age_us.store(0);
  sent_bytes_base = 0;
  // The encoder's counters are not reset here, so their present values become the base; starting
  // from 0 would charge everything encoded earlier to the first window. The sent-bytes counter was
  // just set to 0, hence its base of 0.
  encoded_bytes_base = media.encoded_bytes.load();
  encoded_packets_base = media.encoded_packets.load();
  if (facts.direct_lan && facts.peer) {
    logging::info(LOG_TARGET, "direct session classified by peer address",
                  {{"peer", facts.peer->to_string()}, {"class", mp::transport::debug_name(cls)}});
  }
}

// The facts are stored even when no session is running: decide_again then returns at once, and
// session_start uses them for its own decision.
void AbrLoopState::set_client_link(MediaCtl& media, std::uint8_t link, const std::optional<std::string>& platform_text,
                                   AbrInstant now, std::int64_t now_unix) {
  viewer_link = link_from_byte(link);
  platform = platform_from_text(platform_text);
  decide_again(media, now, now_unix);
}

void AbrLoopState::decide_again(MediaCtl& media, AbrInstant now, std::int64_t now_unix) {
  if (!session_abr) return;
  auto& abr = *session_abr;
  const TransportClass old = abr.session_policy.transport_class();
  // Only relay classes depend on what the viewer reports. A direct session keeps the class its
  // address gave it.
  if (!mp::transport::is_relay(old)) return;
  const auto [cls, reason] = class_by_link(viewer_link, platform, pinned_class);
  if (cls == old) return;
  ClassDecisionLog decision{abr.session_policy.estimator().r_hat, "class-change", viewer_link, cls, reason,
                            platform, old};
  // The viewer's CLIENT_INFO can flip its link with every message.
  decision.emit(peer_lines, now);
  evidence.note_class(decision.event, link_name(viewer_link), platform_name(platform), mp::transport::debug_name(cls),
                      class_reason_word(reason), class_floor_bps(cls), class_ceiling_bps(cls), decision.r_hat_bps);
  pending_class_frame = decision.wire();
  // An equal ceiling counts as widening, so the encoder target is cut at once only when the new
  // class really allows less.
  const bool widens = class_ceiling_bps(cls) >= class_ceiling_bps(old);
  if (widens) {
    // An applied time of 0 means no report has been applied. While the seed also stands unchanged
    // there is nothing measured to lose, so the policy is rebuilt from the new class's own
    // profile.
    if (abr.applied_at_unix == 0 && same_allocation(abr.last_decision, abr.session_policy.seed_allocation())) {
      auto policy = profile_seeded_policy(peer_device_id, cls, "first-client-info", now_unix);
      const auto seed = policy.seed_allocation();
      write_targets(media, seed);
      abr.session_policy = std::move(policy);
      abr.last_decision = seed;
      peer_lines.log(now, logging::Level::Info, LOG_TARGET,
                     "[CV-HOST-CLASS] pre-report widening re-seeded from the device profile",
                     {{"target_bitrate", seed.bitrate}});
    } else {
      // Once measurements exist the running policy is kept and only told its new class. No target
      // is written here, so the encoder goes on as it is until the next report is applied.
      abr.session_policy.reclassify(cls);
    }
  } else {
    // Narrowing cannot wait for a report, since the present target may exceed what the new class
    // allows. Only the bitrate changes now; frame rate, height and keyframe interval follow with
    // the next allocation.
    abr.session_policy.reclassify(cls);
    const std::uint32_t bitrate = abr.session_policy.seed_allocation().bitrate;
    // Kept in step with the stored target, so the last decision does not claim a bitrate that is
    // no longer commanded.
    abr.last_decision.bitrate = bitrate;
    media.target_bitrate.store(bitrate);
    peer_lines.log(now, logging::Level::Info, LOG_TARGET,
                   "[CV-HOST-CLASS] narrowing reclassify clamped the encoder target", {{"target_bitrate", bitrate}});
  }
}

// Writes the session's profile first and then clears the state it was drawn from, so that order
// must stay. Without a device id or a session nothing is recorded and only the reset runs.
void AbrLoopState::end_session(MediaCtl& media, std::int64_t now_unix) {
  if (!peer_device_id.empty() && session_abr) {
    const TransportClass cls = session_abr->session_policy.transport_class();
    const std::vector<std::uint32_t> rates(window_rates.begin(), window_rates.end());
    // The count runs over the whole session and is not cleared by good windows between, so eight
    // scattered stalls mark the session just as eight in a row do.
    const bool stalled = stall_windows >= 8;
    std::optional<corvane_core::storage::ProfileDecoderCeiling> ceiling;
    if (decode_ceiling.set) ceiling = corvane_core::storage::ProfileDecoderCeiling{decode_ceiling.pixels, decode_ceiling.fps};
    const auto recorded = corvane_core::storage::record_session_profile(peer_device_id, cls, rates, stalled, ceiling,
                                                                        now_unix);
    // There are three outcomes: an error, true for a stored session, and false when storage
    // declined to keep it. A failure is only logged, and the reset below still happens.
    if (!recorded) {
      logging::warn(LOG_TARGET, "[CV-HOST-PROFILE] could not record the session",
                    {{"error", recorded.error().to_string()}});
    } else if (*recorded) {
      logging::info(LOG_TARGET, "[CV-HOST-PROFILE] session-recorded",
                    {{"class", mp::transport::debug_name(cls)},
                     {"windows", rates.size()},
                     {"stall_windows", stall_windows},
                     {"stalled", stalled},
                     {"ceiling_pixels", decode_ceiling.pixels},
                     {"ceiling_fps", decode_ceiling.fps}});
    } else {
      logging::info(LOG_TARGET, "[CV-HOST-PROFILE] session-not-recorded (no window survived the latch guard)",
                    {{"class", mp::transport::debug_name(cls)}, {"windows", rates.size()}});
    }
  }
  peer_device_id.clear();
  // The next viewer has to report its own link and platform; until then it is classified as
  // unknown and not by what this one said.
  viewer_link = LinkKind::Unknown;
  platform = ViewerPlatform::Unknown;
  window_rates.clear();
  ceiling_candidate = {};
  ceiling_count = 0;
  decode_ceiling = {};
  stall_windows = 0;
  session_abr.reset();
  busy_detector = {};
  pending_busy_frame.reset();
  host_busy_severity = 0;
  frames_sent = 0;
  sent_bytes_base = 0;
  encoded_bytes_base = 0;
  encoded_packets_base = 0;
  media.target_bitrate.store(0);
  media.target_fps.store(0);
  media.max_height_lines->store(0);
  media.video_bytes_sent.store(0);
  media.max_capture_age_us.store(0);
}

std::optional<host_media::AbrSnapshot> AbrLoopState::abr_snapshot() const {
  // An applied time of 0 marks a session still running on its seed, so no snapshot exists until
  // the first report has been applied.
  if (!session_abr || session_abr->applied_at_unix == 0) return std::nullopt;
  const auto& d = session_abr->last_decision;
  host_media::AbrSnapshot snap;
  snap.r_hat_kbps = round_rate(d.r_hat / 1000.0);
  snap.blocked_by = std::string(mp::allocator::debug_name(d.blocked_by));
  snap.actuator_failed = d.act_failed;
  snap.at_unix = session_abr->applied_at_unix;
  snap.host_busy = busy_detector.is_busy;
  snap.host_busy_severity = busy_detector.is_busy ? host_busy_severity : 0;
  return snap;
}

// Feeds one window to the busy detector and turns its answer into three things: an evidence entry
// on each change of state, a frame for the viewer, and the load level the policy is given. It
// relies on report_interval_s, so the timing step must have run first.
mp::HostLoad AbrLoopState::note_busy_step(const evidence::SysSample& sample, double actual_fps, double producer_q_ms,
                                          std::uint32_t target_fps) {
  const auto out = busy_detector.step(
      {sample.cpu_sys_pct10, sample.cpu_proc_pct10, report_interval_s, actual_fps, producer_q_ms, target_fps});
  // Severity is held at 1 or more while busy, because 0 is what the snapshot and the all-clear
  // frame use for a host that is not busy.
  if (out.is_busy) host_busy_severity = std::max<std::uint8_t>(out.severity, 1);
  switch (out.transition) {
    case host_busy::Transition::Entered:
      logging::info(LOG_TARGET, "[CV-HOST-BUSY] host saturated by other processes — allocator holds link evidence",
                    {{"cpu_sys_pct10", sample.cpu_sys_pct10 ? fmt::format("{}", *sample.cpu_sys_pct10) : "none"},
                     {"cpu_proc_pct10", sample.cpu_proc_pct10 ? fmt::format("{}", *sample.cpu_proc_pct10) : "none"},
                     {"severity", host_busy_severity},
                     {"reason", "cpu_other_apps"}});
      evidence.note_host_busy(true, host_busy_severity, out.state_ms, sample.cpu_sys_pct10, sample.cpu_proc_pct10);
      pending_busy_frame = corvane_proto::build_host_busy(true, "cpu_other_apps", host_busy_severity, 0);
      break;
    case host_busy::Transition::Left:
      logging::info(LOG_TARGET, "[CV-HOST-BUSY] host load back to normal");
      evidence.note_host_busy(false, 0, out.state_ms, sample.cpu_sys_pct10, sample.cpu_proc_pct10);
      pending_busy_frame = corvane_proto::build_host_busy(false, "", 0, 0);
      host_busy_severity = 0;
      break;
    case host_busy::Transition::None:
      // With no change of state, a busy host still repeats its frame when the detector asks for a
      // refresh, now carrying how long the state has lasted. A pending frame not yet taken is
      // replaced.
      if (out.is_busy && out.refresh) {
        pending_busy_frame = corvane_proto::build_host_busy(true, "cpu_other_apps", out.severity, out.state_ms);
      }
      break;
  }
  // Pressure that has not become a busy state is passed on as Suspect, so the policy can tell it
  // from a normal host.
  if (out.is_busy) return mp::HostLoad::Busy;
  return out.pressured ? mp::HostLoad::Suspect : mp::HostLoad::Normal;
}

// Handles one receiver report: measures what was sent and encoded since the last one, gathers the
// window's figures, lets the policy decide, logs and records the result, and then applies it. For
// a known device it ends by updating the figures end_session stores.
void AbrLoopState::apply_allocation(MediaCtl& media, const corvane_proto::ReceiverReport& report, AbrInstant now,
                                    std::uint64_t unix_ms) {
  // 1. Timing.
  if (unix_ms >= last_report_ms) {
    last_window_ms = std::pair{last_report_ms, unix_ms};
  } else {
    // The wall clock was set back between two reports, so the window has no valid span and the
    // evidence row leaves it out. The rates are unaffected, as their interval comes from the
    // AbrInstant values.
    last_window_ms.reset();
  }
  last_report_ms = unix_ms;
  const double interval = std::chrono::duration<double>(now - last_report_at).count();
  const std::uint64_t sent_now = media.video_bytes_sent.load();
  double sent_bps = 0;
  double sender_fps = 0;
  // A zero interval would divide by zero, so the rates stay 0 and the previous interval is kept.
  // Otherwise 250000 bytes and 60 frames over 2 s give 1000000 bit/s and 30 fps.
  if (interval > 0) {
    report_interval_s = interval;
    sent_bps = static_cast<double>(counter_delta(sent_now, sent_bytes_base)) * 8.0 / interval;
    sender_fps = frames_sent / interval;
  }
  sent_bytes_base = sent_now;
  frames_sent = 0;
  last_report_at = now;
  // The timing and sent-bytes bases have already moved on, so reports that arrive without a
  // session do not pile up into a later window.
  if (!session_abr) return;
  auto& abr = *session_abr;

  // 2. Encoder output.
  const std::uint64_t enc_bytes_now = media.encoded_bytes.load();
  const std::uint64_t enc_packets_now = media.encoded_packets.load();
  const std::uint64_t enc_bytes = counter_delta(enc_bytes_now, encoded_bytes_base);
  const std::uint64_t enc_packets = counter_delta(enc_packets_now, encoded_packets_base);
  encoded_bytes_base = enc_bytes_now;
  encoded_packets_base = enc_packets_now;
  // A window without packets gives 0 instead of a division by zero. With 120 packets and 600000
  // bytes in 2 s, a frame averages 5000 bytes, the rate is 60 fps and the output 2400000 bit/s.
  const double bytes_per_frame = enc_packets == 0 ? 0.0 : static_cast<double>(enc_bytes) / static_cast<double>(enc_packets);
  const double enc_fps = report_interval_s > 0 ? static_cast<double>(enc_packets) / report_interval_s : 0.0;
  const double actual_bps = bytes_per_frame * enc_fps * 8.0;
  enc_line.log(now, logging::Level::Info, LOG_TARGET, "[CV-HOST-ENC] commanded/actual",
                {{"commanded_bps", media.target_bitrate.load()},
                 {"actual_bps", actual_bps},
                 {"actual_fps", enc_fps},
                 {"interval_s", report_interval_s}});

  // 3. Producer queue and the system's load.
  const double producer_q_ms = static_cast<double>(media.max_capture_age_us.exchange(0)) / 1000.0;
  const auto sample = evidence.sample_system();

  // 4. Host busy.
  const mp::HostLoad host_load = note_busy_step(sample, enc_fps, producer_q_ms, media.target_fps.load());
  // Must come before the policy's step below, so that this window is judged under the load
  // measured in this window.
  abr.session_policy.set_host_load(host_load);

  // 5. Delay against its baseline.
  std::optional<double> delay;
  std::uint32_t delay_frames = 0;
  double second_delay = 0;
  if (report.delay) {
    delay = report.delay->owd_min_ms;
    delay_frames = report.delay->owd_samples;
    // This field is handed on as second_delay_ms, so delay_step compares it with 30. Without a
    // delay block in the report both flags stay false.
    second_delay = report.delay->owd_slope;
  }
  const DelayFlags flags = delay_step(abr.delay_baseline_ms, delay, delay_frames, second_delay, report_interval_s);

  // 6. The window.
  mp::WindowStats stats;
  stats.received_fps = report.received_fps;
  if (report.frames) stats.max_gap_ms = report.frames->max_gap_ms;
  const auto [native_w, native_h] = unpack(media.native_size->load());
  const auto [frame_w, frame_h] = unpack(media.frame_size->load());
  const bool native_known = native_w != 0 && native_h != 0;
  if (native_known) {
    stats.width = native_w;
    stats.height = native_h;
  }
  const double delivered = report.received_bytes_per_s * 8.0;
  stats.delivered = delivered;
  stats.offered = sent_bps;
  stats.local_q_ms = abr.local_queue_max_ms;
  // The capture age was read with an exchange to 0, so this is the largest age since the previous
  // report and not since the session began.
  stats.producer_q_ms = producer_q_ms;
  const std::uint64_t pps_cap = media.enc_pps_cap.load();
  // A stored 0 means that no cap is known, so the field is left unset. The evidence row expresses
  // the same case as UINT64_MAX.
  if (pps_cap != 0) stats.pixel_rate_cap = pps_cap;
  stats.report_interval_s = report_interval_s;
  if (frame_w != 0 && frame_h != 0) stats.enc = mp::EncodedSize{frame_w, frame_h};
  // Scaling is offered to the policy only when the native size is known as well, since width and
  // height are otherwise left unset.
  stats.scaler_available = media.scaler_available.load() && native_known;
  stats.delay_behind = flags.behind;
  stats.delay_rising = flags.rising;
  stats.congestion_signal = abr.relay_congestion;

  // 7. The step.
  const auto d = abr.session_policy.step(stats);
  abr.last_decision = d;
  // The congestion flag and the local queue maximum are copied before being cleared, because the
  // log line and evidence row below still need them. Clearing them after the step makes each
  // signal count in exactly one window.
  const bool congestion = abr.relay_congestion;
  const double local_q = abr.local_queue_max_ms;
  abr.relay_congestion = false;
  abr.local_queue_max_ms = 0;

  // 8. The window's line.
  const auto& policy = abr.session_policy;
  // The verdict may be absent, in which case the deficit figures are written as 0 in the log and
  // the evidence.
  const auto& verdict = policy.verdict();
  const auto backend = static_cast<corvane_host_core::traits::EncoderBackendKind>(media.encoder_backend.load());
  const std::string decode_fps = report.frames ? fmt::format("{}", report.frames->decode_fps) : std::string("none");
  abr_line.log(now, logging::Level::Info, LOG_TARGET, "[CV-HOST-ABR]",
                {{"bitrate", d.bitrate},
                 {"fps", d.fps},
                 {"cap", round_rate(d.r_spend)},
                 {"delay_live", report.delay.has_value()},
                 {"probing", policy.estimator().r_hat >= policy.table().ceiling_bps},
                 {"ceiling", policy.table().ceiling_bps},
                 {"queue_ms", "0.0"},
                 {"verified", policy.estimator().verified},
                 {"delay_rising", flags.rising},
                 {"fps_behind", false},
                 {"goodput_behind", false},
                 {"delay_behind", flags.behind},
                 {"max_h", d.max_h},
                 {"bpp", d.bpp},
                 {"rung_cd", policy.rung_cd()},
                 {"enc", actual_bps},
                 {"act_failed", d.act_failed},
                 {"report_interval_s", report_interval_s},
                 {"class", mp::transport::debug_name(policy.transport_class())},
                 {"r_hat", d.r_hat},
                 {"r_spend", d.r_spend},
                 {"delivered", delivered},
                 {"offered", sent_bps},
                 {"deficit_bits", verdict ? verdict->deficit_bits : 0.0},
                 {"deficit_offered_bits", verdict ? verdict->deficit_offered_bits : 0.0},
                 {"deficit_windows", verdict ? verdict->deficit_windows : 0u},
                 {"score", d.score},
                 {"runner_up", d.runner_up},
                 {"margin_needed", d.margin_needed},
                 {"blocked_by", mp::allocator::debug_name(d.blocked_by)},
                 {"local_q_ms", local_q},
                 {"producer_q_ms", producer_q_ms},
                 {"enc_backend", corvane_host_core::traits::encoder_backend_name(backend)},
                 {"enc_pps_cap", pps_cap},
                 {"enc_fps", enc_fps},
                 {"enc_bytes_per_frame", bytes_per_frame},
                 {"host_load", static_cast<int>(host_load)},
                 {"sender_fps", sender_fps},
                 {"received_fps", report.received_fps},
                 {"decode_fps", decode_fps}});

  // 9. The evidence row.
  evidence::AbrWindowFacts w;
  if (report.frames) {
    w.viewer_report = evidence::AbrWindowFacts::ViewerReport{report.frames->skips, report.frames->jitter_ms,
                                                              report.frames->decode_fps, report.frames->max_gap_ms,
                                                              report.frames->depth};
  }
  if (report.delay) {
    w.owd = evidence::AbrWindowFacts::Owd{report.delay->owd_min_ms, report.delay->owd_slope, report.delay->owd_samples};
  }
  // The total of skipped frames is reported only once a frame has been seen; before that it is
  // left absent and not shown as 0.
  if (media.frame_seen.load()) w.cap_skipped_total = media.stale_skipped.load();
  if (last_window_ms) w.sender_window = evidence::AbrWindowFacts::Span{last_window_ms->first, last_window_ms->second};
  if (report.window) {
    w.receiver_window = evidence::AbrWindowFacts::Span{report.window->window_start_ms, report.window->window_end_ms};
  }
  w.transport_class = std::string(mp::transport::debug_name(policy.transport_class()));
  w.blocked_by = std::string(mp::allocator::debug_name(d.blocked_by));
  w.window_s = report_interval_s;
  w.r_hat_bps = d.r_hat;
  w.spend_bps = d.r_spend;
  w.delivered_bps = delivered;
  w.offered_bps = sent_bps;
  w.local_q_ms = local_q;
  w.producer_q_ms = producer_q_ms;
  w.enc_fps = enc_fps;
  w.sender_fps = sender_fps;
  w.enc_bytes_per_frame = bytes_per_frame;
  w.bits_per_pixel = d.bpp;
  w.score = d.score;
  w.runner_up = d.runner_up;
  w.margin = d.margin_needed;
  w.viewer_received_fps = report.received_fps;
  w.viewer_throughput_bytes_per_s = report.received_bytes_per_s;
  w.encoder_pps_cap = pps_cap == 0 ? UINT64_MAX : pps_cap;
  if (frame_w != 0 && frame_h != 0) w.encoded_size = evidence::AbrWindowFacts::Size{frame_w, frame_h};
  w.target_fps = d.fps;
  w.target_bitrate_bps = d.bitrate;
  w.max_h = d.max_h;
  w.deficit_windows = verdict ? verdict->deficit_windows : 0;
  w.delay_behind = flags.behind;
  w.actuator_failed = d.act_failed;
  w.relay_congestion = congestion;
  w.delay_rising = flags.rising;
  // The policy's load level is cast to the evidence type by number, so the two enums must keep
  // matching values.
  w.host_load = static_cast<evidence::HostLoad>(host_load);
  w.encoder_backend = backend;
  w.codec = media.codec.load();
  evidence.note_abr_window(w, static_cast<std::uint8_t>(platform));

  // 10. Apply.
  media.max_height_lines->store(pinned_rung.value_or(d.max_h));
  // These targets come from the decision as it stands, whereas the height above gives way to a
  // pinned rung. The log line, the evidence and last_decision keep the policy's own height even
  // then.
  media.target_bitrate.store(d.bitrate);
  media.target_fps.store(d.fps);
  media.keyframe_interval.store(d.gop_frames);
  // Leaving 0 here has two effects: abr_snapshot begins to answer, and decide_again no longer
  // rebuilds the policy from the profile.
  abr.applied_at_unix = unix_s(unix_ms);

  if (peer_device_id.empty()) return;
  // 11. The session's estimates for the profile.
  window_rates.push_back(round_rate(d.r_hat));
  while (window_rates.size() > WINDOW_RATES_MAX) window_rates.pop_front();
  // 12. Stalls and the decode ceiling.
  const bool have_frames = report.frames.has_value();
  const double decode_rate = have_frames ? report.frames->decode_fps : 0.0;
  const bool long_gap = have_frames && report.frames->max_gap_ms >= 500.0;
  // A window stalls when fewer than 5 frames per second were decoded or a gap lasted 500 ms or
  // more. A report without frame figures proves neither and is not counted.
  if ((have_frames && decode_rate < 5.0) || long_gap) {
    if (stall_windows != UINT32_MAX) ++stall_windows;
  }
  // The size actually encoded is preferred, as that is what the viewer decodes; the native size
  // stands in until it is known.
  const std::uint32_t pixels = (frame_w != 0 && frame_h != 0) ? sat_mul(frame_w, frame_h) : sat_mul(native_w, native_h);
  // A window is evidence of decoding ability only if an iOS viewer kept up with the sender without
  // a long gap. At 60 fps sent, 54 decoded is enough (0.9 * 60) and 53 is not.
  const bool qualifies = d.fps != 0 && platform == ViewerPlatform::Ios && pixels != 0 && have_frames &&
                         decode_rate >= 5.0 && sender_fps > 0 && !long_gap && decode_rate >= 0.9 * sender_fps;
  // One window that does not qualify ends the run, so the eight windows needed below must follow
  // one another.
  if (!qualifies) {
    ceiling_candidate = {};
    ceiling_count = 0;
    return;
  }
  const DecodeCeiling candidate{true, pixels, d.fps};
  // The run also starts again at 1 when the pixel count or the target frame rate changes, so each
  // run vouches for a single combination.
  if (ceiling_candidate == candidate) {
    if (ceiling_count != UINT32_MAX) ++ceiling_count;
  } else {
    ceiling_candidate = candidate;
    ceiling_count = 1;
  }
  // After eight windows the candidate replaces the ceiling only if it means more pixels per
  // second. With 1920 by 1080 at 30 fps on record (62208000), 1280 by 720 at 60 fps (55296000)
  // does not replace it. The products are formed in 64 bits to avoid overflow.
  if (ceiling_count >= 8 &&
      (!decode_ceiling.set || static_cast<std::uint64_t>(candidate.pixels) * candidate.fps >
                                  static_cast<std::uint64_t>(decode_ceiling.pixels) * decode_ceiling.fps)) {
    decode_ceiling = candidate;
  }
}

// Changes no bitrate itself: it sets a flag that the next apply_allocation passes to the policy
// and asks for a recovery keyframe, at most one a second. The depth is only logged, and without a
// session the signal is logged and dropped.
void AbrLoopState::on_relay_congestion(MediaCtl& media, std::optional<std::uint32_t> depth, AbrInstant now) {
  const std::string depth_text = depth ? fmt::format("{}", *depth) : std::string("none");
  if (session_abr) {
    session_abr->relay_congestion = true;
    (void)idr_recovery.request(media, now);
    peer_lines.log(now, logging::Level::Info, LOG_TARGET,
                         "[CV-HOST] relay-congestion noted for the next allocation", {{"depth", depth_text}});
  } else {
    peer_lines.log(now, logging::Level::Info, LOG_TARGET,
                         "[CV-HOST] relay-congestion received no-active-session", {{"depth", depth_text}});
  }
  logging::debug(LOG_TARGET, "[CV-HOST] relay-congestion action received",
                 {{"depth", depth_text}, {"receipt", session_abr ? "ReceivedNoted" : "ReceivedNoActiveSession"}});
}

std::optional<double> AbrLoopState::send_buffer_video_bps() const {
  if (!session_abr) return std::nullopt;
  const auto& est = session_abr->session_policy.estimator();
  const double ceiling = session_abr->session_policy.table().ceiling_bps;
  const double rate = est.verified * est.config.peak_growth;
  // The rate never falls below the class ceiling, and the inner max keeps the upper bound from
  // dropping under the lower one, which std::clamp requires. With a ceiling of 8 and a cap of 20
  // Mbit/s, a rate of 5 becomes 8 and one of 30 becomes 20.
  return std::clamp(rate, ceiling, std::max(ceiling, est.config.cap));
}

}  // namespace corvane_host_runtime::host_runtime
