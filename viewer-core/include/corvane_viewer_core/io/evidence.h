// The viewer's session evidence: `ViewerRow` (one receive-statistics tick),
// the process-wide `ViewerEvidence` recorder, the connection-path attempts
// and the viewer's section and summary.
//
// The record, the store, the section builder and the privacy gate they are
// built on are the generic evidence of both roles (corvane_evidence); this
// namespace takes them in, so that the viewer's code and its callers name
// them here as well (`SessionStore<ViewerRow>`, `build_section`,
// `unix_now_ms`, ...).
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/clock.h"
#include "corvane_evidence/record.h"
#include "corvane_evidence/section.h"
#include "corvane_evidence/store.h"
#include "corvane_evidence/validate.h"
#include "corvane_viewer_core/endpoint_candidate.h"

namespace corvane_viewer_core::evidence {

using namespace corvane_evidence;
using corvane_core::clock::unix_now_ms;

// ------------------------------------------------------------------ the viewer row

// One receive-statistics tick as the viewer session's loop hands it over.
struct ViewerTick {
  struct Owd {
    double min_ms = 0;
    double slope = 0;
    std::uint32_t samples = 0;
  };
  std::optional<Owd> owd;
  std::optional<std::uint32_t> rtt_ms;
  std::optional<std::uint32_t> relay_leg_rtt_ms;
  std::uint64_t unix_ms = 0;
  double window_ms = 0;
  double received_fps = 0;
  double throughput_bps = 0;  // bytes per second
  std::uint64_t skips = 0;
  double jitter_ms = 0;
  double decode_fps = 0;
  double max_gap_ms = 0;
  std::uint64_t bytes_rx = 0;
  std::uint32_t depth = 0;
};

struct ViewerRow {
  std::uint64_t unix_ms = 0;
  std::optional<std::uint32_t> window_ms;
  std::optional<std::uint32_t> received_fps10;
  std::optional<std::uint32_t> throughput_kbps;
  std::optional<std::uint32_t> skips;
  std::optional<std::uint32_t> jitter_ms10;
  std::optional<std::uint32_t> depth;
  std::optional<std::uint32_t> decode_fps10;
  std::optional<std::uint32_t> max_gap_ms;
  std::optional<std::uint32_t> owd_min_ms10;
  std::optional<std::int32_t> owd_slope_x100;
  std::optional<std::uint32_t> owd_samples;
  std::optional<std::int32_t> rtt_ms;
  std::optional<std::int32_t> relay_leg_rtt_ms;
  std::optional<std::uint32_t> bytes_rx_kb;

  static ViewerRow from_tick(const ViewerTick& tick);

  // 38 columns: the 14 members after unix_ms, then 24 this build never fills.
  static std::span<const std::string_view> columns();
  Cell cell(std::size_t index) const;
  RecordJson to_json() const;
  static std::optional<ViewerRow> from_json(const RecordJson& json);

  friend bool operator==(const ViewerRow&, const ViewerRow&) = default;
};

// ------------------------------------------------------------------ connection paths

struct PathAttempt {
  enum class Kind : std::uint8_t { Lan, Relay, Tailscale };
  enum class Outcome : std::uint8_t { Succeeded, Skipped };
  enum class SkipReason : std::uint8_t { NoDirectCandidate, PathPolicyNoTailscale, NoTailnetAddress };

  Kind kind = Kind::Lan;
  Outcome outcome = Outcome::Succeeded;
  std::optional<SkipReason> reason;

  static PathAttempt succeeded(Kind kind) { return {kind, Outcome::Succeeded, std::nullopt}; }
  static PathAttempt skipped(Kind kind, SkipReason reason) { return {kind, Outcome::Skipped, reason}; }

  // "{kind}:{outcome}:{reason}", the reason "none" when absent.
  std::string to_fact() const;
  friend bool operator==(const PathAttempt&, const PathAttempt&) = default;
};

using PathPolicy = corvane_viewer_core::endpoint_plan::PathPolicy;
using EndpointCandidate = corvane_viewer_core::endpoint_plan::EndpointCandidate;

// Attempts for the paths the connection plan skipped.
std::vector<PathAttempt> planned_skip_attempts(PathPolicy policy, bool tailscale_direct_enabled,
                                               std::span<const EndpointCandidate> candidates);
// The session's final attempt list: the staged ones with the used path's
// kind replaced by its success; `policy_attempts` when nothing was staged.
std::vector<PathAttempt> session_path_attempts(std::span<const PathAttempt> staged, PathPolicy policy,
                                               std::string_view transport);
std::vector<PathAttempt> policy_attempts(PathPolicy policy, std::string_view transport);

// The attempts of the connection now being set up (process-wide, own lock).
void stage_path_attempts(std::vector<PathAttempt> attempts);
std::vector<PathAttempt> take_staged_path_attempts();

// ------------------------------------------------------------------ the viewer recorder

class ViewerEvidence {
 public:
  explicit ViewerEvidence(std::optional<std::filesystem::path> dir) : store_(std::move(dir)) {}

  void begin_session(std::string session_id, std::string_view transport, std::uint64_t now_ms,
                     std::uint64_t mono_origin_us);
  void note_tick(const ViewerTick& tick);
  void note_path_attempts(std::optional<std::string_view> session_id, std::span<const PathAttempt> attempts);
  void end_session(std::optional<std::string_view> session_id, std::string_view end_reason, std::uint64_t now_ms);

  // The viewer's evidence section (not yet fitted to the byte caps).
  BuiltSection section(std::string_view version, const std::optional<std::string>& build, std::string_view producer,
                       std::string_view report_id, const std::optional<std::string>& device_id,
                       const std::optional<std::string>& wanted_session, std::uint64_t now, bool full_scope) const;

  SessionStore<ViewerRow>& store() { return store_; }
  const SessionStore<ViewerRow>& store() const { return store_; }

 private:
  SessionStore<ViewerRow> store_;
};

// The one process-wide viewer recorder, built on first use with the folder
// "viewer" under the evidence root when the root is set by then.
class GlobalViewer {
 public:
  class Guard {
   public:
    Guard(std::mutex& mu, ViewerEvidence& evidence) : lock_(mu), evidence_(&evidence) {}
    ViewerEvidence* operator->() const { return evidence_; }
    ViewerEvidence& operator*() const { return *evidence_; }

   private:
    std::unique_lock<std::mutex> lock_;
    ViewerEvidence* evidence_;
  };

  explicit GlobalViewer(std::optional<std::filesystem::path> dir) : evidence_(std::move(dir)) {}
  Guard lock() { return Guard(mu_, evidence_); }

 private:
  std::mutex mu_;
  ViewerEvidence evidence_;
};
GlobalViewer& global_viewer();

// The per-session summary of a viewer record, as recent sessions carry it.
SectionJson viewer_summary(const SessionRecord<ViewerRow>& record);

// The build's processor architecture ("x86_64" on x86-64).
std::string_view build_arch() noexcept;

}  // namespace corvane_viewer_core::evidence
