// What one engine session negotiated, how long it took and what happened in
// it. The engine updates the live record under a mutex; the owner copies it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_rdp/tiles.h"

namespace corvane_rdp::telemetry {

inline constexpr std::size_t MAX_NOTES = 32;

// Times are milliseconds since the session's start; counters saturate.
struct SessionTelemetry {
  std::optional<std::uint64_t> connect_ms;
  std::optional<std::uint64_t> first_tiles_ms;
  std::string requested_security;
  std::string security = "none";
  std::string end_reason = "ok";
  std::vector<std::string> notes;
  std::optional<std::string> tls_version;
  std::optional<std::string> cipher_suite;
  std::optional<std::string> gfx_capabilities;
  bool gfx_confirmed = false;
  std::optional<std::string> desktop_size;
  std::map<std::string, std::uint64_t> tiles_by_codec;
  std::uint64_t tile_bytes = 0;
  std::uint64_t gfx_frames = 0;
  std::uint64_t undecoded_avc = 0;
  std::uint64_t last_pdu_ms = 0;
  std::uint64_t resize_requests = 0;
  bool display_control = false;
  std::uint64_t deactivations = 0;
  std::uint64_t reactivations = 0;
  std::uint64_t clipboard_announcements = 0;
  std::uint64_t clipboard_texts_received = 0;

  // A fresh record for the configured security choice's label.
  explicit SessionTelemetry(std::string requested_security_label)
      : requested_security(std::move(requested_security_label)) {}

  // Keeps distinct notes in the order first seen, at most 32.
  void note(std::string_view text);
  void count_tile(tiles::TileCodec codec, std::uint64_t pixel_bytes);
  // "nla" when CredSSP ran, else "tls" when TLS was used, else "none".
  void record_security(bool credssp, bool tls);
  // A complete, independent copy.
  SessionTelemetry copy() const { return *this; }
};

// a + b, held at the maximum.

}  // namespace corvane_rdp::telemetry
