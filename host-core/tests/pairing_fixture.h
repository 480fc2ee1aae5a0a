// What the pairing tests share: PAIRING_CONFIRM bodies in the forms a
// viewer and the relay write them, the roster file as the tests compare it,
// and a Tailscale scene (this machine, its pin, a same-login laptop).
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_core/rosters.h"
#include "corvane_host_core/pairing.h"
#include "corvane_host_core/tailscale_whois.h"
#include "corvane_proto/codec.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/viewer_peer.h"

namespace pairing_test {

namespace tw = corvane_host_core::tailscale_whois;
namespace pr = corvane_host_core::pairing;
using corvane_proto::Bytes;
using corvane_proto::Value;

inline constexpr const char* kHostId = "host-1";

inline Bytes key_bytes(const corvane_testkit::ViewerPeer& v) {
  return Bytes(v.keys().public_key.begin(), v.keys().public_key.end());
}

// Direct form: [client id, key, code, nil, client id, name, mode, claim].
// Absent trailing parts are left off (a claim needs the mode slot: nil).
struct Direct {
  std::string client_id;
  Bytes key;
  std::optional<Value> code = std::nullopt;
  std::optional<std::string> name = std::string("Laptop");
  std::optional<std::string> mode = std::string("code");
  std::optional<Value> claim = std::nullopt;
};
inline Bytes direct_body(const Direct& d) {
  std::vector<Value> items{Value::str(d.client_id), Value::bin(d.key), d.code.value_or(Value::nil()), Value::nil(),
                           Value::str(d.client_id)};
  if (d.name || d.mode || d.claim) items.push_back(d.name ? Value::str(*d.name) : Value::nil());
  if (d.mode || d.claim) items.push_back(d.mode ? Value::str(*d.mode) : Value::nil());
  if (d.claim) items.push_back(*d.claim);
  return corvane_proto::write_body(items);
}
inline Bytes direct_body(const corvane_testkit::ViewerPeer& v, std::string_view code) {
  return direct_body(Direct{v.device_id(), key_bytes(v), Value::str(code)});
}

// The claim map a tailnet viewer writes: {"s": node id, "l": login}.
inline Value claim_map(std::string_view node, std::string_view login) {
  return Value::map({Value::str("s"), Value::str(node), Value::str("l"), Value::str(login)});
}

// Relay form: [host id, key, client id, token or nil, name, nil, mode].
struct Relay {
  std::string client_id;
  Bytes key;
  std::optional<std::string> token = std::nullopt;
  std::string name = "Phone";
  std::optional<std::string> mode = std::string("qr");
};
inline Bytes relay_body(const Relay& r) {
  return corvane_proto::write_body({Value::str(kHostId), Value::bin(r.key), Value::str(r.client_id),
                                    r.token ? Value::str(*r.token) : Value::nil(), Value::str(r.name), Value::nil(),
                                    r.mode ? Value::str(*r.mode) : Value::nil()});
}
inline Bytes relay_body(const corvane_testkit::ViewerPeer& v, std::optional<std::string> token = std::nullopt) {
  return relay_body(Relay{v.device_id(), key_bytes(v), std::move(token)});
}

// One roster record as the tests compare it.
inline std::string row(std::string_view id, std::string_view status, std::string_view origin, std::string_view name,
                       std::string_view key_b64) {
  return std::string(id) + " " + std::string(status) + " " + std::string(origin) + " '" + std::string(name) + "' " +
         std::string(key_b64);
}
inline std::string row_of(const corvane_testkit::ViewerPeer& v, std::string_view status, std::string_view origin,
                          std::string_view name) {
  return row(v.device_id(), status, origin, name, v.public_key_base64());
}

// The host roster as its file holds it, one row per record; empty when the
// file does not exist.
inline std::vector<std::string> roster_file(const corvane_testkit::TempStateDir& state) {
  const std::string key(corvane_core::storage::PAIRED_CLIENTS_KEY);
  if (!state.exists(key)) return {};
  const auto records = corvane_core::storage::parse_paired_roster(state.read_raw(key));
  EXPECT_TRUE(records.has_value());
  std::vector<std::string> out;
  if (!records) return out;
  for (const auto& r : *records) {
    out.push_back(row(r.user_id, r.status, corvane_core::storage::pairing_origin_text(r.origin), r.name, r.public_key));
  }
  return out;
}

// Makes every later roster save fail (the temporary file's place is taken).
inline void break_roster_writes(const corvane_testkit::TempStateDir& state) {
  std::filesystem::create_directories(state.state_dir() / ".paired-clients.tmp");
}

// ---------------------------------------------------------------- a Tailscale scene

inline tw::SelfIdentity self_identity() {
  return tw::SelfIdentity{"nSELF", "alice@example.com", 42, "studio", "example.ts.net", "example.ts.net"};
}
inline tw::PinnedIdentity pin() { return tw::PinnedIdentity{"nSELF", "alice@example.com"}; }

// A laptop signed in as the same user and login, owning only its addresses.
inline tw::TailnetPeer laptop() {
  tw::TailnetPeer p;
  p.stable_id = "nLAPTOP";
  p.name = "laptop.example.ts.net.";
  p.login_name = "alice@example.com";
  p.user_id = 42;
  p.addresses = {"100.101.102.103/32", "fd7a:115c:a1e0::3/128"};
  p.allowed_ips = p.addresses;
  return p;
}
inline tw::Eligibility eligible(tw::TailnetPeer peer = laptop()) {
  return tw::Eligibility{tw::Eligibility::Eligible{std::move(peer)}};
}
inline tw::TailnetClaim laptop_claim() { return tw::TailnetClaim{"nLAPTOP", "alice@example.com"}; }
inline tw::WhoisError whois_error(tw::WhoisError::Kind kind) { return tw::WhoisError{kind, {}, 0}; }

}  // namespace pairing_test
