// Runs the relay (the corvane-relay program, relay/) beside a test with
// --test-control and talks to its control channel: commands in, JSON event
// lines out. The relay is the product's own: what it answers is what a
// relay people run answers; the commands below only steer it.
//
// Commands (one line each; <target> is a device id or "#<connection id>"):
//   drop <target>            close the TCP connection without a closing handshake
//   close <target>           send a WebSocket close message
//   pause|resume <target>    stop / restart reading from the connection
//   mute|unmute <target>     drop / stop dropping everything sent to it (pings too)
//   delay <target> <ms>      write each later message no earlier than <ms> after it was queued
//   inject <target> <hex>    send a raw frame
//   inject-size <target> <type> <total length>   a frame of that type padded with zero bytes
//   mute-new on|off          connections opened from now on start muted
//   refuse-connections on|off      answer WebSocket upgrades with 503
//   refuse-token <reason...>|off   answer registrations carrying a token with AGENT_STATUS [false, reason]
//   token <host> <token>     accept <token> as that host's agent token
//   upload-token <report> <token> [device]   accept <token> for one evidence upload of that report
//   pair <host> <viewer>     treat the two as paired
//   unpair-notify <to> <about> [reason...]   send UNPAIR_NOTIFY [about, reason] to <to> (kept until acknowledged)
//   http-status <code>|auto  the status the HTTP origin answers with
//   http-status-once <code>  the status of the next request only (auto clears it too)
//   recovery-challenge <body...>|off   what GET /api/v1/recovery answers (200, the
//                            body as given); off: 503
//   recovery-answer <seq> <hex>|-|status <code>   answers the held POST
//                            /api/v1/recovery number <seq> with these bytes
//                            (application/octet-stream) or that status
//   reply <type> <hex body>|none|auto   answer AUTH_RESPONSE (2), MSG_DEVICE_LIST (3),
//                            WOL_STATUS (12) or a PAIRING_CONFIRM (with MSG_PAIRING_INIT, 16)
//                            with this body instead, or not at all (event reply_replaced)
//   sync                     a no-op round trip
//   stats                    the reply carries connections, hosts_online, hosts_kept,
//                            pairings and sessions
//
// Events (JSON objects with "event" and, for a connection, "conn"):
//   listening, tls (ca_file, ca_made), connected, closed, timed_out, upgrade_refused,
//   tls_failed, text, ignored;
//   register (device, name, platform, version, token, paired, elements,
//   accepted, reason), heartbeat, wake_info, agent_sleep, host_inventory (update_state,
//   update_seen_version);
//   auth (viewer, label, ok, reason), device_list, session (session, host,
//   viewer), session_refused, session_end, forward / unrouted (type, flags,
//   len), relay_ping, wol_request, wol_forward, pairing_init,
//   pairing_confirm (viewer, code, host, token, reason), paired_client_upload,
//   unpair, unpair_notify, unpair_ack, reply_replaced, evidence_request; http (method,
//   path, endpoint, id, headers, status, body_file, meta_file; for endpoint "recovery"
//   also query, held and, for a POST, body_hex), http_abandoned (seq: a held request's
//   client left).
//
// What the relay answers is relay/README.md's (and corvane_relay/engine.h's):
// uploads need the credentials the relay issued ("token", "upload-token" stand
// in for a pairing or a report the test did not make); POST /api/v1/recovery is
// held open until the test answers it (the recovery authority is the test's).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_testkit {

struct TestRelayOptions {
  // TLS: the relay serves wss:// on a second port with this certificate.
  std::filesystem::path cert_file{};
  std::filesystem::path key_file{};
  // Where the HTTP origin records what it receives (none when empty).
  std::filesystem::path record_dir{};
  // Seconds between the relay's WebSocket pings (0: none).
  unsigned ping_interval_secs = 0;
  // TLS with the relay's own private CA (made in the state folder; the
  // "tls" event and ca_file() name it), on `tls_listen`.
  bool private_ca = false;
  std::string tls_listen = "127.0.0.1:0";
  // The relay's state folder (none: a folder of its own, removed with it);
  // a test that restarts the relay passes the same one again.
  std::filesystem::path state_dir{};
  // More arguments, and a command the relay runs under ("ip netns exec
  // <name>"), and whether it also serves ws:// on loopback.
  std::vector<std::string> extra_args{};
  std::vector<std::string> prefix{};
  bool plain = true;
};

class TestRelay {
 public:
  explicit TestRelay(const TestRelayOptions& options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::uint16_t tls_port() const { return tls_port_; }
  std::string ws_url() const;      // ws://127.0.0.1:<port>/ws
  std::string wss_url() const;     // wss://127.0.0.1:<tls port>/ws
  std::string http_origin() const; // http://127.0.0.1:<port>
  // The private CA's certificate (private_ca), the state folder, the log.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const std::filesystem::path& state_dir() const { return state_dir_; }
  std::string log() const;
  int pid() const { return child_->pid(); }

  // Ends the relay with SIGTERM and waits for it; its exit code (-1: a
  // signal ended it) and what it wrote to stderr.
  ChildResult terminate();
  // Ends it at once (SIGKILL), as a crash would.
  void kill();

  // Sends one command and returns its reply; a refused command fails the test.
  nlohmann::json command(const std::string& line);

  // The first event called `name` whose members include every member of
  // `match`, taken from the events not yet taken (earlier ones first, then
  // new ones as they arrive). Nothing when none comes within the time-out.
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           const nlohmann::json& match = nlohmann::json::object(),
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Every event called `name` seen so far, taken or not, in arrival order.
  // Reads what has arrived up to a round trip through the control channel.
  std::vector<nlohmann::json> events(const std::string& name);

 private:
  std::optional<nlohmann::json> next_line(std::chrono::milliseconds timeout);

  std::optional<TempDir> own_state_;
  std::filesystem::path state_dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<BackgroundChild> child_;
  // The relay's stdout is read all the time by `reader_` into `lines_`:
  // the relay writes an event for every frame it forwards, and a pipe
  // nobody reads fills and stops the relay, sessions and all.
  std::mutex mu_;
  std::condition_variable arrived_;
  std::deque<std::string> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::uint16_t port_ = 0;
  std::uint16_t tls_port_ = 0;
  std::deque<nlohmann::json> untaken_;
  std::vector<nlohmann::json> all_;
};

}  // namespace corvane_testkit
