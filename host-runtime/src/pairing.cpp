// The host's pairing round as the operator sees it: the code's log
// reference, the QR picture, arming a round into the panel, the record of a
// confirm held for the operator, the roster announced to the relay and the
// expiry duty.
#include <qrencode.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "corvane_core/base64.h"
#include "corvane_core/clock.h"
#include "corvane_core/hash.h"
#include "corvane_core/identity.h"
#include "corvane_core/logging.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_core/text.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/lan.h"
#include "corvane_host_core/io/relay.h"
#include "corvane_host_core/wake.h"
#include "corvane_host_runtime/host_runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace logging = corvane_core::logging;
namespace st = corvane_core::storage;
namespace pairing = corvane_host_core::pairing;

// Light margin on each side of the code, counted in modules, not pixels.
constexpr std::size_t kQuietZone = 4;
// Lower bound for the side of the finished picture, margin included.
constexpr std::size_t kMinPicture = 360;

// The key the code references are made with: 32 random bytes, drawn at the
// first reference of the process.
const std::array<std::uint8_t, 32>& code_ref_key() {
  // A function-local static is initialised once, even if several threads arrive together. The key
  // then stays the same, so one code has one reference for the life of the process.
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    if (!corvane_core::random::system_random().fill(k)) {
      // Without the system's generator the reference still must not be a
      // plain digest: the instant of the first use stands in.
      const auto& clock = *corvane_core::clock::steady();
      const auto t = static_cast<std::uint64_t>(clock.now().time_since_epoch().count()) ^ clock.unix_ms();
      for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(t >> ((i % 8) * 8));
    }
    return k;
  }();
  return key;
}

// HMAC-SHA256 (RFC 2104) over the one SHA-256; the key is shorter than the
// 64-byte block, so it is used as it is, padded with zeros.
corvane_core::hash::Sha256 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  // A key longer than the 64-byte block would have to be hashed first; this loop would ignore its
  // bytes past the 64th.
  std::array<std::uint8_t, 64> inner{};
  std::array<std::uint8_t, 64> outer{};
  for (std::size_t i = 0; i < inner.size(); ++i) {
    const std::uint8_t k = i < key.size() ? key[i] : 0;
    inner[i] = static_cast<std::uint8_t>(k ^ 0x36);
    outer[i] = static_cast<std::uint8_t>(k ^ 0x5c);
  }
  corvane_core::hash::Sha256Hasher hasher;
  hasher.update(inner);
  hasher.update(message);
  const auto inner_digest = hasher.finalize();
  // The same hasher serves the outer pass, which depends on finalize leaving it in its starting
  // state.
  hasher.update(outer);
  hasher.update(inner_digest);
  return hasher.finalize();
}

// The QR library allocates the code, so it must be released with the library's own function rather
// than delete.
struct QrFree {
  void operator()(QRcode* code) const noexcept { QRcode_free(code); }
};

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Four bytes of the MAC give 8 hex digits, enough to connect the log lines of one round without
// writing the code itself.
std::string pairing_code_ref(std::string_view code) {
  const auto mac = hmac_sha256(code_ref_key(), bytes_of(code));
  return corvane_core::text::to_hex(std::span(mac).first(4));
}

std::expected<std::string, std::string> qr_svg(std::string_view payload) {
  if (payload.empty()) return std::unexpected(std::string("QR encoding failed: empty payload"));
  // The library takes the length as an int, so the size is checked before it is narrowed.
  if (payload.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(std::string("QR encoding failed: payload too large"));
  }
  // Cleared so that a non-zero value after a failure comes from this call and not from an earlier
  // one. Below, it is copied before the message is built, since later calls may change it.
  errno = 0;
  std::unique_ptr<QRcode, QrFree> qr(QRcode_encodeData(static_cast<int>(payload.size()),
                                                       reinterpret_cast<const unsigned char*>(payload.data()), 0,
                                                       QR_ECLEVEL_M));
  if (!qr) {
    const int err = errno;
    return std::unexpected(
        fmt::format("QR encoding failed: {}", err == ERANGE ? "payload too large for a QR code"
                                                            : err != 0 ? std::strerror(err) : "unknown error"));
  }
  const auto width = static_cast<std::size_t>(qr->width);
  const std::size_t across = width + 2 * kQuietZone;
  // Division rounded up, so the picture is never smaller than kMinPicture and each module is a
  // whole number of units. A code 57 modules wide is 65 across with its margins; (360 + 64) / 65
  // gives 6, and the side is 390.
  const std::size_t module = std::max<std::size_t>(1, (kMinPicture + across - 1) / across);
  const std::size_t side = across * module;
  std::string svg = fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" )"
      R"(shape-rendering="crispEdges"><rect width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
      side);
  for (std::size_t y = 0; y < width; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // Bit 0 of each byte is the module's colour (1: dark).
      if ((qr->data[y * width + x] & 1) == 0) continue;
      svg += fmt::format("M{},{}h{}v{}h-{}z", (x + kQuietZone) * module, (y + kQuietZone) * module, module, module,
                         module);
    }
  }
  svg += R"("/></svg>)";
  return svg;
}

// Everything that can fail comes before install_pairing, so an error return leaves the engine, the
// relay and the panel as they were. From that call on there is no error return.
std::expected<pairing::PairingState, std::string> arm_pairing(
    corvane_host_core::session_driver::SessionDriver& driver,
    const corvane_host_core::session_driver::HostIdentity& identity, const std::optional<std::string>& lan_url,
    bool allow_tailnet, std::uint16_t lan_port, const std::string& relay_url,
    const corvane_host_core::transport::relay::RelayClient& relay,
    corvane_host_core::host_platform::HostPlatform& platform, std::chrono::steady_clock::time_point now) {
  namespace lan = corvane_host_core::transport::lan;
  // 1. The code.
  auto state = pairing::PairingState::generate(now, corvane_core::random::system_random());
  if (!state) return std::unexpected(std::string("could not draw a pairing code: the system's random source failed"));
  // 2-3. What a scanning viewer may reach the host by.
  std::optional<std::string> mac;
  // Optional: without wake readers the payload is built without a MAC.
  if (auto readers = platform.wake_readers()) mac = corvane_host_core::wake::primary_wake_mac(*readers);
  lan::TailscaleUrls tailnet;
  // Both the caller and the stored setting must allow tailnet addresses; otherwise both URLs stay
  // unset.
  if (allow_tailnet && st::load_tailscale_direct_enabled()) {
    if (auto net = platform.network_interfaces()) tailnet = lan::advertised_tailscale_urls(*net, lan_port);
  }
  // The views point into the strings they are made from, so the argument has to outlive the
  // payload call. Don't pass a temporary optional.
  auto opt_view = [](const std::optional<std::string>& v) -> std::optional<std::string_view> {
    if (v) return std::string_view(*v);
    return std::nullopt;
  };
  // 4-5. The payload and its picture, before anything is armed.
  auto payload = pairing::qr_payload_json(identity, state->code, opt_view(lan_url), std::string_view(relay_url),
                                          opt_view(mac), opt_view(tailnet.ipv4), opt_view(tailnet.ipv6));
  if (!payload) return std::unexpected("QR payload could not be built: " + payload.error());
  auto picture = qr_svg(*payload);
  if (!picture) return std::unexpected(std::move(picture.error()));
  // 6-7. The engine, then the relay, so a typed code finds this host.
  driver.install_pairing(*state);
  (void)relay.send(corvane_host_core::control::build_pairing_init_relay(
      identity.device_id, identity.host_name, identity.platform, identity.noise_public_key, state->code));
  // 8-9. The panel.
  PairingPanel panel{std::move(*picture), state->code, lan_url, corvane_core::clock::unix_now_secs() + 300,
                     std::move(*payload)};
  // The panel's expiry is wall-clock time, 300 seconds ahead, while the round itself is timed from
  // the steady now passed in.
  status()->pairing = std::move(panel);
  logging::info(LOG_TARGET, "pairing armed",
                {{"code_ref", pairing_code_ref(state->code)}, {"lan_url", lan_url.value_or("none")}});
  // Moved out last, because the relay message, the panel and the log line above still read the
  // code.
  return std::move(*state);
}

// Builds the entry the operator decides on. The SAS is shown for a typed code and also when the
// mode is unstated; QR and tailnet rounds do not show it.
PendingPairing pending_pairing_for_hold(std::string client_device_id, std::string client_name, std::string sas,
                                        std::uint64_t expires_at_unix, pairing::PairingMode mode,
                                        const std::optional<pairing::TailnetPeerCard>& tailnet) {
  PendingPairing out;
  out.client_device_id = std::move(client_device_id);
  out.client_name = std::move(client_name);
  out.sas = std::move(sas);
  out.expires_at_unix = expires_at_unix;
  out.shows_sas = mode == pairing::PairingMode::Code || mode == pairing::PairingMode::Unstated;
  switch (mode) {
    case pairing::PairingMode::Code:
      out.origin = "code";
      break;
    case pairing::PairingMode::Tailnet:
      out.origin = "tailnet";
      break;
    case pairing::PairingMode::Qr:
      out.origin = "qr";
      break;
    // No origin is set here, so the field keeps its default.
    case pairing::PairingMode::Unstated:
      break;
  }
  if (tailnet) out.tailnet = PendingTailnetPeer{tailnet->short_name, tailnet->login_name, tailnet->other_user};
  return out;
}

// Sends one message per active client. A client whose stored key does not decode is skipped and
// the others are still sent. Send results are dropped, so a failed send is not retried here.
void push_paired_client_roster(const corvane_host_core::transport::relay::RelayClient& relay) {
  const std::string host_id = st::get_or_create_device_id().value_or(std::string());
  for (const auto& client : st::load_paired_clients()) {
    if (client.status != "active") continue;
    auto key = corvane_core::base64::decode(client.public_key);
    if (!key) continue;
    (void)relay.send(corvane_host_core::control::build_paired_client_upload(host_id, client.user_id, *key, client.name));
  }
}

// Handles two separate lifetimes: the armed round, which is cleared together with its panel, and a
// confirm held for the operator. The driver is const, so only the operator's entry is removed and
// the engine keeps its hold.
void expire_pairing(std::optional<pairing::PairingState>& round,
                    const corvane_host_core::session_driver::SessionDriver& driver,
                    std::chrono::steady_clock::time_point now) {
  if (round && round->expired(now)) {
    round.reset();
    status()->pairing.reset();
    logging::info(LOG_TARGET, "pairing round expired — re-arm from the panel");
  }
  // The engine discards an expired hold only when it is decided or
  // replaced; the operator is not asked about it past its lifetime.
  if (driver.held_confirm() && now - driver.held_at() > pairing::HOLD_LIFETIME) {
    auto guard = status();
    // The ids are compared so that an entry belonging to a different client than the expired hold
    // stays on the panel.
    if (guard->pending_pairing && guard->pending_pairing->client_device_id == driver.held_confirm()->client_device_id) {
      guard->pending_pairing.reset();
    }
  }
}

}  // namespace corvane_host_runtime::host_runtime
