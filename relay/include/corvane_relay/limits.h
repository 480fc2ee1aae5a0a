// The limits of a relay that faces a network. Every one is a named default
// here; the program's flags override some (relay/README.md lists them all).
// The engine applies the protocol limits (who may stay connected how long,
// pairing guesses, what it stores); the network layer applies the transport
// ones (connections, sizes, time-outs, queues) with the same values.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane_relay {

// ---- connections (network layer)
// Open TCP connections in all, and from one address (IPv6: one /64).
inline constexpr std::size_t MAX_CONNECTIONS = 16384;
inline constexpr std::size_t MAX_CONNECTIONS_PER_ADDRESS = 64;
// From accept to a finished TLS handshake and the request head read.
inline constexpr std::chrono::seconds HANDSHAKE_TIMEOUT{10};
// A whole HTTP request, body included, once its head is in.
inline constexpr std::chrono::seconds HTTP_REQUEST_TIMEOUT{60};
// An idle keep-alive HTTP connection between requests.
inline constexpr std::chrono::seconds HTTP_KEEPALIVE_TIMEOUT{15};
// An HTTP request head, and an upload body (a problem report is at most
// 2 MiB of JSON; an evidence section is smaller).
inline constexpr std::size_t MAX_HTTP_HEADER = 16 * 1024;
inline constexpr std::size_t MAX_HTTP_BODY = 4 * 1024 * 1024;
// A WebSocket message in either direction: the desktop's clients accept no
// larger one (256 KiB), so nothing larger is worth forwarding.
inline constexpr std::size_t MAX_MESSAGE = 262144;
// Bytes queued for one connection. Above the high-water mark the relay stops
// reading from the connection whose frames it forwards there until the queue
// is back under the low-water mark; a queue that stays above the high-water
// mark for SLOW_READER_TIMEOUT, or grows past MAX_QUEUED_BYTES (frames the
// relay originates do not wait), drops the slow reader.
inline constexpr std::size_t QUEUE_HIGH_WATER = 1024 * 1024;
inline constexpr std::size_t QUEUE_LOW_WATER = 256 * 1024;
inline constexpr std::size_t MAX_QUEUED_BYTES = 8 * 1024 * 1024;
inline constexpr std::chrono::seconds SLOW_READER_TIMEOUT{30};

// ---- protocol (engine)
// A WebSocket that has not registered, authenticated or sent a pairing
// confirm within this is closed.
inline constexpr std::chrono::seconds IDENTIFY_TIMEOUT{20};
// Any connection silent this long (hosts beat every 30 s) is closed.
inline constexpr std::chrono::seconds IDLE_TIMEOUT{120};
// The relay pings every connection this often (a host gives up on a relay
// that is silent for 90 s).
inline constexpr std::chrono::seconds PING_INTERVAL{30};
// Frames the relay cannot use (too short, malformed, from a connection that
// has not identified itself, text; not frames of a session just ended) that one
// connection may send before it is closed.
inline constexpr std::uint32_t MAX_BAD_FRAMES = 256;
// Registrations one connection may send (each new device id replaces the
// one before it on that connection) before it is closed.
inline constexpr std::uint32_t MAX_REGISTRATIONS_PER_CONNECTION = 64;

// For this long after the relay starts, a dial to a kept host that has not
// registered again yet waits for it instead of being refused "host offline":
// hosts come back on their own back-off after a restart, and a viewer that
// reconnects first would otherwise give up on a host about to return.
inline constexpr std::chrono::seconds RESTART_DIAL_GRACE{15};

// A pairing round lives this long after the host armed it.
inline constexpr std::chrono::seconds PAIRING_ROUND_LIFETIME{300};
// Wrong or malformed pairing codes from one address (IPv6: one /64) within
// the window; past it every confirm from there is refused until the window
// has passed.
inline constexpr std::uint32_t MAX_FAILED_CODES_PER_ADDRESS = 10;
inline constexpr std::chrono::minutes FAILED_CODE_WINDOW{15};
// Wrong codes from anywhere while one round is armed; past it the round is
// spent and the host has to show a new code.
inline constexpr std::uint32_t MAX_FAILED_CODES_PER_ROUND = 64;
// Addresses whose failed codes are remembered (the oldest are forgotten).
inline constexpr std::size_t MAX_TRACKED_ADDRESSES = 65536;

// ---- what the relay keeps (engine and its database)
// Viewers one host may count as paired, and hosts one viewer may be paired
// with; the registration list, roster uploads and code pairings beyond it
// are not kept.
inline constexpr std::size_t MAX_PAIRINGS_PER_DEVICE = 512;
// Hosts kept while offline (a host is kept once it has a pairing).
inline constexpr std::size_t MAX_KEPT_HOSTS = 200000;
// Unpair notices waiting for one device.
inline constexpr std::size_t MAX_NOTICES_PER_DEVICE = 512;
// Ended relayed sessions remembered (to route evidence requests for a
// problem report about one), and for how long.
inline constexpr std::size_t MAX_RECENT_SESSIONS = 20000;
inline constexpr std::chrono::hours RECENT_SESSION_AGE{24 * 7};
// Uploads kept in all (problem reports, evidence, connection summaries);
// the oldest go first.
inline constexpr std::uint64_t MAX_STORED_UPLOAD_BYTES = 512ull * 1024 * 1024;
// Problem reports one agent token may file within an hour.
inline constexpr std::uint32_t MAX_REPORTS_PER_TOKEN_PER_HOUR = 30;
// An evidence upload token is good for this long after its request.
inline constexpr std::chrono::hours UPLOAD_TOKEN_LIFETIME{24};

struct Limits {
  std::size_t max_connections = MAX_CONNECTIONS;
  std::size_t max_connections_per_address = MAX_CONNECTIONS_PER_ADDRESS;
  std::chrono::milliseconds handshake_timeout = HANDSHAKE_TIMEOUT;
  std::chrono::milliseconds http_request_timeout = HTTP_REQUEST_TIMEOUT;
  std::chrono::milliseconds http_keepalive_timeout = HTTP_KEEPALIVE_TIMEOUT;
  std::size_t max_http_header = MAX_HTTP_HEADER;
  std::size_t max_http_body = MAX_HTTP_BODY;
  std::size_t max_message = MAX_MESSAGE;
  std::size_t queue_high_water = QUEUE_HIGH_WATER;
  std::size_t queue_low_water = QUEUE_LOW_WATER;
  std::size_t max_queued_bytes = MAX_QUEUED_BYTES;
  std::chrono::milliseconds slow_reader_timeout = SLOW_READER_TIMEOUT;

  std::chrono::milliseconds identify_timeout = IDENTIFY_TIMEOUT;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  // Zero: the relay sends no pings.
  std::chrono::milliseconds ping_interval = PING_INTERVAL;
  std::uint32_t max_bad_frames = MAX_BAD_FRAMES;
  std::uint32_t max_registrations_per_connection = MAX_REGISTRATIONS_PER_CONNECTION;
  std::chrono::milliseconds restart_dial_grace = RESTART_DIAL_GRACE;
  std::chrono::milliseconds pairing_round_lifetime = PAIRING_ROUND_LIFETIME;
  std::uint32_t max_failed_codes_per_address = MAX_FAILED_CODES_PER_ADDRESS;
  std::chrono::milliseconds failed_code_window = FAILED_CODE_WINDOW;
  std::uint32_t max_failed_codes_per_round = MAX_FAILED_CODES_PER_ROUND;
  std::size_t max_tracked_addresses = MAX_TRACKED_ADDRESSES;
  std::size_t max_pairings_per_device = MAX_PAIRINGS_PER_DEVICE;
  std::size_t max_kept_hosts = MAX_KEPT_HOSTS;
  std::size_t max_notices_per_device = MAX_NOTICES_PER_DEVICE;
  std::size_t max_recent_sessions = MAX_RECENT_SESSIONS;
  std::chrono::milliseconds recent_session_age = RECENT_SESSION_AGE;
  std::uint64_t max_stored_upload_bytes = MAX_STORED_UPLOAD_BYTES;
  std::uint32_t max_reports_per_token_per_hour = MAX_REPORTS_PER_TOKEN_PER_HOUR;
  std::chrono::milliseconds upload_token_lifetime = UPLOAD_TOKEN_LIFETIME;
};

}  // namespace corvane_relay
