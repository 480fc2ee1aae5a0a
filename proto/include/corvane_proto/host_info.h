// Bodies of the messages that describe a host or ask something of it outside
// the media and input streams: HOST_INVENTORY, HOST_CLASS, HOST_BUSY,
// HOST_DESKTOP_STATE, HOST_DIRECT_PATHS, MSG_UPDATE_AVAILABLE,
// MSG_EVIDENCE_REQUEST and RECEIVER_REPORT.
//
// Every body is a positional MessagePack array. Reading rules shared by all
// decoders here:
//  - a text is a str holding valid UTF-8, an integer any integer form, a
//    number anything `v_f64` accepts;
//  - an optional element that is missing or of the wrong kind takes its
//    default and never makes the message malformed;
//  - elements past the last known one are ignored;
//  - a decoder answers nothing (malformed) when the body is not a readable
//    array or a required element fails its rule.
// Decoders copy what they keep; the records never borrow from the body.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "corvane_proto/codec.h"

namespace corvane_proto {

// HOST_INVENTORY (host to relay; the relay hands the same 11-element array to
// viewers inside the host's device-list entry). Every text defaults to empty.
struct HostInventory {
  std::string os_name;
  std::string os_version;
  std::string hardware_model;
  std::string chip;
  std::string app_version;
  std::string build_sha;
  std::string host_kind;
  std::string install_path;
  std::string update_state;
  std::string update_seen_version;
  // Read as 0 when absent, not an integer, negative or 2^32 and above.
  std::uint32_t readiness_check_count = 0;

  // All 11 elements, empty texts included.
  Bytes encode() const;
  // Nothing only when the body is not a readable array.
  static std::optional<HostInventory> decode(ByteView body);

  friend bool operator==(const HostInventory&, const HostInventory&) = default;
};

// HOST_CLASS (host to viewer): the transport class chosen for the session and
// the class's bitrate bounds. Written only; no reader in this system.
struct HostClass {
  std::string class_name;  // "Lan", "DirectWan", "WifiRelay", "CellularRelay"
  std::string reason;      // "rig-pin", "viewer-reported", "fallback:unknown-link+platform", "direct-peer-address"
  std::uint64_t floor_bps = 0;
  std::uint64_t ceiling_bps = 0;

  Bytes encode() const;
};

// HOST_BUSY (host to viewer): a note that other processes saturate the host.
struct HostBusy {
  bool busy = false;
  std::string reason;          // the host sends "cpu_other_apps"
  std::uint8_t severity = 0;   // read clamped to 0..=2
  std::uint32_t state_ms = 0;  // time in the current state; read saturating

  // [busy as 0 or 1, reason, severity, state_ms].
  Bytes encode() const;
  // Element 0 is required: a non-negative integer (any value but 0 is busy);
  // a bool there is malformed.
  static std::optional<HostBusy> decode(ByteView body);

  friend bool operator==(const HostBusy&, const HostBusy&) = default;
};

// HOST_DESKTOP_STATE (host to viewer): 1 while the screen is locked, else 0.
struct HostDesktopState {
  std::uint8_t state = 0;  // required, 0..=255
  std::string detail;

  Bytes encode() const;
  static std::optional<HostDesktopState> decode(ByteView body);

  friend bool operator==(const HostDesktopState&, const HostDesktopState&) = default;
};

// HOST_DIRECT_PATHS (sealed, host to viewer): the host's own direct URLs on
// its Tailscale addresses. Element 0 carries the IPv4 URL, element 1 the IPv6
// URL (this host fills only the first).
struct HostDirectPaths {
  std::optional<std::string> tailnet_v4_url;
  std::optional<std::string> tailnet_v6_url;

  enum class Error : std::uint8_t {
    NotAnArray,  // the body is not a readable MessagePack array
  };

  // An absent URL is written as an empty text.
  Bytes encode() const;
  // A URL that is missing, not a text or empty reads as absent; an empty
  // array gives both absent. Fails only when the body is not an array.
  static std::expected<HostDirectPaths, Error> decode(ByteView body);

  friend bool operator==(const HostDirectPaths&, const HostDirectPaths&) = default;
};

// MSG_UPDATE_AVAILABLE (relay to host). Element 1, a text, is read past and
// not kept.
struct UpdateAvailable {
  std::string version;  // required, not empty
  std::string manifest_url;
  std::uint32_t countdown_s = 0;      // negative or 2^32 and above read as 0
  std::string min_version_for_push;   // empty: no minimum

  static std::optional<UpdateAvailable> decode(ByteView body);

  friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};

// MSG_EVIDENCE_REQUEST (relay to host or viewer); at least 5 elements.
struct EvidenceRequest {
  std::string report_id;  // required, not empty
  std::string session_id; // empty: no particular session
  std::uint64_t t0_unix_ms = 0;  // a negative or non-integer element reads as 0
  std::uint64_t t1_unix_ms = 0;
  // Required, not empty: the credential presented when posting the evidence
  // section to the relay's HTTP origin. Never log it.
  std::string upload_token;

  static std::optional<EvidenceRequest> decode(ByteView body);

  friend bool operator==(const EvidenceRequest&, const EvidenceRequest&) = default;
};

// RECEIVER_REPORT (sealed, viewer to host): 3 to 13 elements in three
// optional groups; the second and third exist only with the first.
struct ReceiverReport {
  // Elements 3 to 7.
  struct FrameStats {
    std::uint64_t skips = 0;
    double jitter_ms = 0;
    std::uint32_t depth = 0;
    double decode_fps = 0;
    double max_gap_ms = 0;
    friend bool operator==(const FrameStats&, const FrameStats&) = default;
  };
  // Elements 8 to 10: relative one-way delay over the window.
  struct DelayStats {
    double owd_min_ms = 0;
    double owd_slope = 0;  // milliseconds per second
    std::uint32_t owd_samples = 0;
    friend bool operator==(const DelayStats&, const DelayStats&) = default;
  };
  // Elements 11 and 12: the measurement window; read only with
  // start <= end and end - start <= MAX_WINDOW_MS.
  struct Window {
    std::uint64_t window_start_ms = 0;
    std::uint64_t window_end_ms = 0;
    friend bool operator==(const Window&, const Window&) = default;
  };
  static constexpr std::uint64_t MAX_WINDOW_MS = 120000;

  std::string session_id;
  double received_fps = 0;
  double received_bytes_per_s = 0;
  std::optional<FrameStats> frames;  // group 1
  std::optional<DelayStats> delay;   // group 2
  std::optional<Window> window;      // group 3

  // 3, 8, 11 or 13 elements: without frame stats nothing after element 2 is
  // written; a window without delay stats puts nil in elements 8 to 10.
  Bytes encode() const;
  // Elements 0 to 2 are required; a group that breaks a rule reads as
  // absent and leaves the report valid.
  static std::optional<ReceiverReport> decode(ByteView body);

  friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

// Plain frames (flags 0, counter 0) of the four host notices.
Bytes build_host_inventory(const HostInventory& inventory);
Bytes build_host_class(std::string_view class_name, std::string_view reason, std::uint64_t floor_bps,
                       std::uint64_t ceiling_bps);
Bytes build_host_busy(bool busy, std::string_view reason, std::uint8_t severity, std::uint32_t state_ms);
Bytes build_host_desktop_state(std::uint8_t state, std::string_view detail);

}  // namespace corvane_proto
