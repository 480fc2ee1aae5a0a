// The relay's engine fed what clients send: frames on up to four
// connections (registrations, dials, pairing confirms, session frames, junk),
// their ends, requests to the HTTP origin and the passing of time, on a
// store in memory. Nothing may crash, abort or trip a sanitizer, and the
// engine's counts stay within its limits.
//
// Input: records of [op][length, 2 bytes big-endian][that many bytes]; op's
// low 2 bits pick the connection, the next 3 what happens: 0 open, 1 a
// binary message, 2 a text message, 3 the end, 4 time passes (the first
// byte in seconds), 5 an HTTP request (the bytes up to the first 0 are the
// target, the rest the body, with the first byte's low bit choosing GET or
// POST and an Authorization header of the bytes after the second 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane_relay/engine.h"
#include "corvane_testkit/seeded_random.h"
#include "quiet_logs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz_logs::quiet();
  corvane_relay::store::MemoryStore store;
  corvane_testkit::SeededRandom random(1);
  corvane_relay::EngineOptions options;
  options.limits.max_connections_per_address = 8;
  corvane_relay::Engine engine(store, random, options);
  corvane_relay::Now now{corvane_relay::Instant{} + std::chrono::hours(1), 1'800'000'000'000};
  if (!engine.load(now)) std::abort();
  const auto peer = *corvane_core::ip::Address::parse("192.0.2.1");
  bool open[4] = {};
  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t op = data[at];
    const std::size_t len = std::min<std::size_t>((std::size_t(data[at + 1]) << 8) | data[at + 2], size - at - 3);
    const corvane_relay::ByteView bytes(data + at + 3, len);
    at += 3 + len;
    const unsigned c = op & 3;
    const corvane_relay::ConnId id = c + 1;
    switch ((op >> 2) & 7) {
      case 0:
        if (!open[c] && engine.admit(peer, now)) {
          (void)engine.on_open(id, peer, "wss", now);
          open[c] = true;
        }
        break;
      case 1:
        if (open[c]) (void)engine.on_binary(id, corvane_relay::Bytes(bytes.begin(), bytes.end()), now);
        break;
      case 2:
        if (open[c]) (void)engine.on_text(id, now);
        break;
      case 3:
        if (open[c]) {
          (void)engine.on_closed(id, "gone", now);
          engine.on_tcp_closed(peer);
          open[c] = false;
        }
        break;
      case 4: {
        const auto secs = std::chrono::seconds(bytes.empty() ? 1 : bytes[0]);
        now.mono += secs;
        now.unix_ms += static_cast<std::uint64_t>(secs.count()) * 1000;
        (void)engine.tick(now);
        (void)engine.next_deadline();
        break;
      }
      default: {
        corvane_relay::HttpRequest r;
        const std::string text(bytes.begin(), bytes.end());
        const auto zero = text.find('\0');
        r.method = !bytes.empty() && (bytes[0] & 1) ? "GET" : "POST";
        r.target = text.substr(0, zero);
        if (zero != std::string::npos) {
          const auto second = text.find('\0', zero + 1);
          r.body = text.substr(zero + 1, second == std::string::npos ? std::string::npos : second - zero - 1);
          if (second != std::string::npos) r.headers.emplace_back("authorization", "Bearer " + text.substr(second + 1));
        }
        r.peer = peer;
        corvane_relay::Effects effects;
        (void)engine.on_http(r, now, effects);
        break;
      }
    }
    const auto counts = engine.counts();
    if (counts.connections > 4 || counts.hosts_online > 4) std::abort();
  }
  for (unsigned c = 0; c < 4; ++c) {
    if (open[c]) (void)engine.on_closed(c + 1, "end", now);
  }
  return 0;
}
