// The host's session evidence: one `HostRow` per adaptation window, the
// process-wide `HostEvidence` recorder that keeps them with the session's
// events and facts, the host evidence section, the connection summary and the
// answer to a relay's peer evidence request.
//
// The records live in a `SessionStore<HostRow>` (the generic store of the
// evidence library) under "host" in the evidence root.
//
// Locking and files: the recorder's state lock is the one the host loop takes
// every 250 ms (heartbeats); it is never held across file work. The loop's
// operations change the state under that lock and hand the file work they
// plan (rewrites and pruning) to the recorder's own worker thread
// ("corvane-ev-host"), which does it in order and never on the caller's
// thread. Readers take their snapshot of the live record and of the ended
// records still waiting for their write under the state lock, then read the
// files under a second lock that only the worker and readers take, so a
// listing never overlaps a write and no record is missed on its way to disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_core/http.h"
#include "corvane_host_core/platform/input_injector.h"
#include "corvane_host_core/platform/video_encoder.h"
#include "corvane_host_core/session.h"
#include "corvane_proto/host_info.h"
#include "corvane_evidence/record.h"
#include "corvane_evidence/section.h"
#include "corvane_evidence/store.h"

namespace corvane_host_runtime::evidence {

using corvane_evidence::BuiltSection;
using corvane_evidence::Cell;
using corvane_evidence::RecordJson;
using corvane_evidence::SectionJson;

// ------------------------------------------------------------------ the row

struct HostRow {
  using U32 = std::optional<std::uint32_t>;
  using I32 = std::optional<std::int32_t>;
  using U64 = std::optional<std::uint64_t>;
  using Flag = std::optional<bool>;
  using Text = std::optional<std::string>;

  std::uint64_t unix_ms = 0;
  U32 window_ms, target_fps, bitrate_kbps, r_hat_kbps, r_spend_kbps, delivered_kbps, offered_kbps, local_q_ms,
      producer_q_ms, enc_fps10, sender_fps10, enc_bpf_b, max_h, bpp_x1e4;
  Text class_name;  // "class"
  Text blocked_by;
  Flag delay_behind_raw, act_failed;
  U32 deficit_windows;
  I32 score_x1000, runner_up_x1000, margin_x1000;
  U32 v_received_fps10, v_throughput_kbps, v_skips, v_jitter_ms10, v_depth, v_decode_fps10, v_max_gap_ms,
      v_owd_min_ms10;
  I32 v_owd_slope_x100;
  U32 v_owd_samples;
  Flag rr_missing;
  U32 depth_peak_b, written_kb, write_blocked_ms, acct_enc_kb, acct_enc_frames, acct_wire_video_kb,
      acct_wire_video_msgs, acct_wire_audio_kb, acct_wire_other_kb;
  I32 vseq_lo, vseq_hi;
  U32 cap_skipped, cpu_proc_pct10, cpu_sys_pct10, load1_x100, rss_mb;
  Text thermal;
  Flag evidence_suppressed, recovery_armed;
  U32 recovery_anchor_kbps, recovery_ceiling_kbps, recovery_hold_windows, quiet_hold_windows, recovery_clean_windows;
  Flag loaded, clean;
  Text cut_reason;
  Flag relay_congestion_raw, delay_rising_raw;
  U32 encoded_width, encoded_height;
  U64 deficit_bits, deficit_offered_bits, sender_window_start_ms, sender_window_end_ms, receiver_window_start_ms,
      receiver_window_end_ms;
  Text encoder_backend;
  U64 encoder_pps_cap;
  Text host_load;
  Flag encoder_pps_unlimited;

  // The 74 columns: the JSON keys without "unix_ms", "evidence_suppressed"
  // moved up behind "delay_behind_raw".
  static std::span<const std::string_view> columns();
  // Integers as they are (u64 capped at 2^63 - 1), flags, texts interned in
  // the column's vocabulary; null from index 74 on.
  Cell cell(std::size_t index) const;
  // All 75 keys in their fixed order, absent values as null.
  RecordJson to_json() const;
  static std::optional<HostRow> from_json(const RecordJson& json);

  friend bool operator==(const HostRow&, const HostRow&) = default;
};

// The vocabulary entry equal to the value, else the default; null when absent.
Cell intern(std::span<const std::string_view> vocabulary, const std::optional<std::string>& value,
            std::string_view fallback);

// ------------------------------------------------------------------ row inputs

enum class HostLoad : std::uint8_t { Normal = 0, Suspect = 1, Busy = 2 };

// The facts of one adaptation window as the host's bitrate loop assembles them.
struct AbrWindowFacts {
  struct ViewerReport {
    std::uint64_t skips = 0;
    double jitter_ms = 0;
    double decode_fps = 0;
    double max_gap_ms = 0;
    std::uint32_t depth = 0;
  };
  struct Owd {
    double min_ms = 0;
    double slope = 0;
    std::uint32_t samples = 0;
  };
  struct Span {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
  };
  struct Recovery {
    std::string cut_reason;
    double anchor_bps = 0;
    double ceiling_bps = 0;
    double deficit_bits = 0;
    double deficit_offered_bits = 0;
    std::uint32_t hold_windows = 0;
    std::uint32_t quiet_hold_windows = 0;
    std::uint32_t clean_windows = 0;
    bool clean = false;
    bool armed = false;
    bool evidence_suppressed = false;
    bool loaded = false;
  };
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };

  std::optional<ViewerReport> viewer_report;  // absent: no receiver report for the window
  std::optional<Owd> owd;
  std::optional<std::uint64_t> cap_skipped_total;  // the runtime's running total
  std::optional<Span> sender_window;
  std::optional<Span> receiver_window;
  std::optional<Recovery> recovery;
  std::string transport_class;
  std::string blocked_by;
  double window_s = 0;
  double r_hat_bps = 0;
  double spend_bps = 0;
  double delivered_bps = 0;
  double offered_bps = 0;
  double local_q_ms = 0;
  double producer_q_ms = 0;
  double enc_fps = 0;
  double sender_fps = 0;
  double enc_bytes_per_frame = 0;
  double bits_per_pixel = 0;
  double score = 0;
  double runner_up = 0;
  double margin = 0;
  double viewer_received_fps = 0;
  double viewer_throughput_bytes_per_s = 0;
  std::uint64_t encoder_pps_cap = UINT64_MAX;  // UINT64_MAX: no cap
  std::optional<Size> encoded_size;
  std::uint32_t target_fps = 0;
  std::uint32_t target_bitrate_bps = 0;
  std::uint32_t max_h = 0;
  std::uint32_t deficit_windows = 0;
  bool delay_behind = false;
  bool actuator_failed = false;
  bool relay_congestion = false;
  bool delay_rising = false;
  HostLoad host_load = HostLoad::Normal;
  corvane_host_core::traits::EncoderBackendKind encoder_backend = corvane_host_core::traits::EncoderBackendKind::Unreported;
  std::uint8_t codec = 0;
};

// What the heartbeats since the previous row added up to.
struct WindowAccumulators {
  std::optional<std::int64_t> vseq_first;
  std::optional<std::int64_t> vseq_last;
  std::uint64_t depth_peak_b = 0;  // the latest heartbeat's
  std::uint64_t written_bytes = 0;
  std::uint64_t write_blocked_ms = 0;
  std::uint64_t enc_bytes = 0;
  std::uint64_t enc_frames = 0;
  std::uint64_t wire_video_bytes = 0;
  std::uint64_t wire_video_msgs = 0;
  std::uint64_t wire_audio_bytes = 0;
  std::uint64_t wire_other_bytes = 0;
  std::uint32_t heartbeats = 0;
  std::uint32_t acct_heartbeats = 0;

  friend bool operator==(const WindowAccumulators&, const WindowAccumulators&) = default;
};

// One system sample; every value optional.
struct SysSample {
  std::optional<std::uint32_t> cpu_proc_pct10;
  std::optional<std::uint32_t> cpu_sys_pct10;
  std::optional<std::uint32_t> load1_x100;
  std::optional<std::uint32_t> rss_mb;
  std::optional<std::string> thermal;  // "nominal", "fair", "serious", "critical" or "unknown"

  friend bool operator==(const SysSample&, const SysSample&) = default;
};

// One row from the window, the heartbeats' sums, the cap-skip difference and
// a system sample. Pure.
HostRow host_row(std::uint64_t unix_ms, const AbrWindowFacts& window, const WindowAccumulators& accumulators,
                 std::optional<std::uint32_t> cap_skipped, const SysSample& sample);

// ------------------------------------------------------------------ the recorder

// Amounts since the previous heartbeat.
struct HeartbeatCounters {
  struct Accounting {
    std::uint64_t enc_bytes = 0;
    std::uint64_t enc_frames = 0;
    std::uint64_t wire_video_bytes = 0;
    std::uint64_t wire_video_msgs = 0;
    std::uint64_t wire_audio_bytes = 0;
    std::uint64_t wire_other_bytes = 0;
    std::int64_t vseq_first = -1;  // negative: none
    std::int64_t vseq_last = -1;
  };
  std::optional<Accounting> accounting;
  std::uint64_t depth_peak_b = 0;
  std::uint64_t written_bytes = 0;
  std::uint64_t write_blocked_ms = 0;
};

struct InputCounters {
  std::uint64_t mouse_moves = 0;
  std::uint64_t clicks = 0;
  std::uint64_t scrolls = 0;
  std::uint64_t keys = 0;
  std::uint64_t injected = 0;
  std::uint64_t rejected = 0;
  std::uint64_t view_only_drop_key = 0;
  std::uint64_t view_only_drop_pointer = 0;
  std::uint64_t view_only_drop_scroll = 0;
  std::uint64_t view_only_drop_other = 0;
  std::optional<corvane_host_core::session::InjectReject> last_reject;
};

struct InputSessionFacts {
  struct DisplaySize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
  };
  std::optional<DisplaySize> display_size;
  bool view_only_at_end = false;
  std::optional<bool> accessibility_trusted;
  std::optional<bool> screen_recording;
  std::optional<bool> local_cursor;
};

using InputReleaseCounts = corvane_host_core::traits::InputReleaseEvidence;

// Where the recorder's system samples come from (the host runtime's system
// sampler); none: every sample is empty.
class SystemSampler {
 public:
  virtual ~SystemSampler() = default;
  virtual SysSample sample() = 0;
};

using HostRecord = corvane_evidence::SessionRecord<HostRow>;
using HostStore = corvane_evidence::SessionStore<HostRow>;

// A shared handle: copies refer to the same recorder.
class HostEvidence {
 public:
  // The process-wide recorder, created on the first call with the folder
  // "host" under the evidence root when one is configured by then.
  static HostEvidence global();
  static HostEvidence create(std::optional<std::filesystem::path> dir, bool sampling,
                             std::unique_ptr<SystemSampler> sampler = nullptr);
  // Gives the recorder its system sampler (the process-wide one gets it
  // from the host runtime when hosting starts).
  void set_sampler(std::unique_ptr<SystemSampler> sampler);

  void begin_session(std::string session_id, std::optional<std::string> peer_device_id, std::string_view transport);
  void end_session(std::string_view session_id, bool superseded);
  void note_abr_window(const AbrWindowFacts& window, std::uint8_t decode_semantics);
  void note_heartbeat(const HeartbeatCounters& counters);
  void note_class(std::string_view event, std::string_view link_class, std::string_view platform,
                  std::string_view transport_class, std::string_view reason, double r_min_bps, double r_max_bps,
                  std::optional<double> r_hat_bps);
  void note_host_busy(bool busy, std::uint8_t severity, std::uint32_t state_ms, std::optional<std::uint32_t> cpu_sys_pct10,
                      std::optional<std::uint32_t> cpu_proc_pct10);
  void note_input(const InputCounters& counters, const InputSessionFacts& facts);
  void note_input_release(const InputReleaseCounts& counts);
  SysSample sample_system();
  std::optional<HostRecord> live_record() const;
  std::vector<HostRecord> all_records() const;

  // For tests: the accumulators of the window in progress.
  WindowAccumulators accumulators() const;
  // Waits until the file work handed to the worker so far is done.
  void flush() const;

 private:
  struct Shared;
  explicit HostEvidence(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  // Hands the work to the worker; returns at once.
  void perform(HostStore::FileWork work) const;
  std::shared_ptr<Shared> shared_;
};

// ------------------------------------------------------------------ the host section

struct HostSectionInput {
  std::string version_text;  // "0.1.0", optionally "+" and a build id
  std::string app_id;        // "desktop" or "host-service"
  std::string producer;
  std::string report_id;
  std::optional<std::string> device_id;
  std::optional<std::string> wanted_session_id;
  std::uint64_t now = 0;
};

using GzipMeasure = std::function<std::size_t(std::string_view)>;

// The host section of the records (newest first), fitted to the byte caps
// with `gzip_measure` and validated; the violation text when refused.
std::expected<BuiltSection, std::string> host_section_from_records(std::span<const HostRecord> records,
                                                                   const HostSectionInput& input,
                                                                   const GzipMeasure& gzip_measure);

// ------------------------------------------------------------------ summary and peer evidence

// The per-session summary of a host record (also each recent session's in a host section).
SectionJson host_summary(const HostRecord& record);

struct SessionSummaryUpload {
  std::string session_id;
  SectionJson summary;
};

// Only for an enabled opt-in and a relayed session ("relay-ws" or "relay-quic").
std::optional<SessionSummaryUpload> plan_session_summary(bool enabled, const HostRecord& record);

struct PeerEvidenceUpload {
  std::string report_id;
  std::string upload_token;
  std::string body;  // gzip of the section's compact JSON
  bool declined = false;
};

std::expected<PeerEvidenceUpload, std::string> plan_peer_evidence(const corvane_proto::EvidenceRequest& request,
                                                                   bool consent, std::span<const HostRecord> records,
                                                                   const HostSectionInput& input);

// Copies with rows and events cut to [start, end] (end 0: no upper bound;
// both 0: unchanged). No record is dropped.
std::vector<HostRecord> clip_records_to_window(std::span<const HostRecord> records, std::uint64_t window_start,
                                               std::uint64_t window_end);

SectionJson declined_host_section(std::string_view report_id, std::string_view session_id,
                                  const std::optional<std::string>& device_id, std::uint64_t now,
                                  std::string_view producer, std::string_view producer_version);

// origin + "/api/v1/bug-reports/{report id}/evidence", and origin +
// "/api/v1/sessions/{session id}/summary". None for an unusable relay URL
// and for an id that is not made of ASCII letters, digits and '-' (logged).
std::optional<std::string> evidence_url_from_relay_ws(std::string_view relay_ws_url, std::string_view report_id);
std::optional<std::string> session_summary_url_from_relay_ws(std::string_view relay_ws_url,
                                                             std::string_view session_id);

// The two uploads as HTTP requests (20 s, sent once by the runtime).
corvane_core::http::Request summary_request(std::string url, std::string_view agent_token,
                                            const SessionSummaryUpload& upload);
corvane_core::http::Request peer_evidence_request(std::string url, const PeerEvidenceUpload& upload);

}  // namespace corvane_host_runtime::evidence
