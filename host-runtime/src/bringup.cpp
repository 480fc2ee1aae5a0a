// Bring-up: everything a host needs, created in a fixed order, then the
// loop; and the start of a runtime with its platform.
#include <unistd.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvane_core/clock.h"
#include "corvane_core/crypto.h"
#include "corvane_core/env.h"
#include "corvane_core/files.h"
#include "corvane_core/identity.h"
#include "corvane_core/io/runtime.h"
#include "corvane_core/logging.h"
#include "corvane_core/random.h"
#include "corvane_core/system_random.h"
#include "corvane_core/settings.h"
#include "corvane_core/storage.h"
#include "corvane_core/text.h"
#include "corvane_host_core/control.h"
#include "corvane_host_core/io/tailscale_whois.h"
#include "corvane_host_linux/host_platform.h"
#include "corvane_host_runtime/blob_files.h"
#include "corvane_proto/media_trace.h"
#include "corvane_host_runtime/sysmetrics.h"
#include "loop_state.h"

namespace corvane_host_runtime::host_runtime {

namespace {

namespace st = corvane_core::storage;
namespace logging = corvane_core::logging;
namespace channel = corvane_core::channel;

struct PlatformSlot {
  std::mutex mu;
  std::shared_ptr<hp::HostPlatform> platform;
};

PlatformSlot& platform_slot() {
  static PlatformSlot slot;
  return slot;
}

std::string local_host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return corvane_core::text::to_utf8_lossy(buf);
}

// The chain of causes of a failed step: its context, then the cause.
std::string caused(std::string_view context, std::string_view cause) {
  std::string out(context);
  out += ": ";
  out += cause;
  return out;
}

}  // namespace

std::shared_ptr<hp::HostPlatform> default_platform() {
  auto& slot = platform_slot();
  std::lock_guard lock(slot.mu);
  if (!slot.platform) slot.platform = corvane_host_linux::make_host_platform();
  return slot.platform;
}

bool set_default_platform(std::shared_ptr<hp::HostPlatform> platform) {
  auto& slot = platform_slot();
  std::lock_guard lock(slot.mu);
  if (slot.platform) return false;
  slot.platform = std::move(platform);
  logging::warn(LOG_TARGET, "[CV-HOST] TEST SEAM ACTIVE: host platform replaced");
  return true;
}

bool host_desktop_state_now() { return default_platform()->screen_locked().value_or(false); }

bool audio_capture_disabled() { return corvane_core::env::text("CORVANE_HOST_DISABLE_AUDIO").has_value(); }

std::optional<std::uint16_t> parse_lan_port(std::string_view text) {
  const auto trimmed = corvane_core::text::trim_unicode_whitespace(text);
  auto value = corvane_core::text::parse_u64(trimmed);
  if (!value || *value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

CaptureExtent capture_extent(double width, double height) noexcept {
  auto to_u64 = [](double v) -> std::uint64_t {
    if (std::isnan(v) || v <= 0) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  };
  CaptureExtent e{to_u64(width), to_u64(height)};
  if (e.width > 2560) {
    // Wide displays are scaled to 2560 columns, rounded to the nearest row.
    // The product is exact while it fits in 64 bits; past that (no real
    // display) long double carries it.
    std::uint64_t scaled = 0;
    std::uint64_t product = 0;
    if (!__builtin_mul_overflow(e.height, std::uint64_t{2560}, &product) &&
        !__builtin_add_overflow(product, e.width / 2, &product)) {
      scaled = product / e.width;
    } else {
      scaled = static_cast<std::uint64_t>(
          std::floor((static_cast<long double>(e.height) * 2560.0L +
                      static_cast<long double>(e.width / 2)) /
                     static_cast<long double>(e.width)));
    }
    e.height = scaled & ~std::uint64_t{1};
    e.width = 2560;
  }
  return e;
}

std::pair<std::uint32_t, std::uint32_t> extent_u32(const CaptureExtent& extent) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(std::min(extent.width, kMax)),
          static_cast<std::uint32_t>(std::min(extent.height, kMax))};
}

net::awaitable<std::expected<void, std::string>> start(std::filesystem::path state_dir) {
  HostRuntimeConfig config;
  config.state_dir = std::move(state_dir);
  co_return co_await start_with_config(std::move(config));
}

net::awaitable<std::expected<void, std::string>> start_with_config(HostRuntimeConfig config) {
  // The runtime's time is the steady clock: its loop's timers are the
  // executor's.
  LoopState s(std::move(config), corvane_core::clock::steady());
  s.platform = s.config.platform ? s.config.platform : default_platform();
  s.executor = co_await net::this_coro::executor;
  std::expected<void, std::string> up;
  try {
    up = co_await bring_up(s);
  } catch (...) {
    // A throwing step is a failed start like any other.
    up = std::unexpected(corvane_core::task::describe(std::current_exception()));
  }
  if (!up) {
    // Neither the listening socket nor the relay connection outlives a
    // failed start; the rest goes with the state.
    co_await release_transports(s);
    co_await end_media_threads(s);
    co_return up;
  }
  co_await run_loop(s);
  co_return co_await leave_loop(s);
}

net::awaitable<std::expected<void, std::string>> bring_up(LoopState& s) {
  using R = std::expected<void, std::string>;
  // 1-2. The state directory, private, offered as the process's store.
  if (auto made = corvane_core::files::create_private_dirs(s.config.state_dir); !made) {
    co_return R(std::unexpect, made.error().to_string());
  }
  st::set_state_dir(s.config.state_dir);

  // 3-6. The identity.
  auto keys = corvane_core::crypto::load_or_generate_keypair();
  if (!keys) co_return R(std::unexpect, caused("keypair", keys.error().to_string()));
  auto device_id = st::get_or_create_device_id();
  if (!device_id) co_return R(std::unexpect, caused("device id", device_id.error().to_string()));
  s.identity.device_id = *device_id;
  s.identity.host_name = local_host_name();
  s.identity.platform = "Linux";
  s.identity.noise_private_key.assign(keys->private_key.begin(), keys->private_key.end());
  s.identity.noise_public_key.assign(keys->public_key.begin(), keys->public_key.end());

  // 7. The relay in force for this start.
  s.relay_url = effective_relay_url();

  // 8. The recovery enrollment, when a recovery pin is in force (its
  // exchange with the authority is the one step that waits on the network).
  {
    auto prepared = co_await recovery::Prepared::prepare(s.relay_url, s.identity, s.clock);
    if (!prepared) co_return R(std::unexpect, prepared.error().to_string());
    s.recovery_enrollment = std::move(*prepared);
  }

  // 9. A host that boots accepts.
  HOST_ACCEPTING.store(true);
  logging::info(LOG_TARGET, "[CV-ACCEPTING] armed at runtime start (accepting=true)");

  // 10-13. Settings and the first status.
  if (auto migrated = st::migrate_clipboard_default_on(); !migrated) {
    logging::warn(LOG_TARGET, "clipboard default-on migration failed; will retry next start",
                  {{"error", migrated.error().to_string()}});
  }
  CLIPBOARD_AUTO_SYNC.store(st::read_clipboard_sync(st::CLIPBOARD_AUTO_SYNC_KEY));
  auto clients = load_clients_view();
  {
    auto guard = status();
    guard->device_id = s.identity.device_id;
    guard->relay = RelayState::Connecting;
    guard->relay_unreachable.reset();
    guard->paired_clients = std::move(clients);
    guard->accepting = true;
    guard->clipboard_auto_sync = CLIPBOARD_AUTO_SYNC.load();
  }

  // 14. The channels; commands queue from here on.
  {
    auto [tx, rx] = channel::bounded<transport::HostInbound>(transport::INBOUND_CAPACITY);
    s.inbound_tx = std::move(tx);
    s.inbound_rx = std::move(rx);
    auto [ctx, crx] = channel::unbounded<UiCmd>();
    s.commands_rx = std::move(crx);
    UI_CMD_TX.fill(std::move(ctx));
  }

  // 15-17. The LAN server on the stored port when it is free.
  std::optional<std::uint16_t> preferred;
  if (auto stored = st::read_state("lan-port")) preferred = parse_lan_port(*stored);
  auto lan = transport::lan::LanServer::start(s.executor, preferred, s.inbound_tx);
  if (!lan) co_return R(std::unexpect, caused("LAN server", lan.error().message()));
  s.lan.emplace(std::move(*lan));
  s.lan_port = s.lan->port();
  if (!preferred || *preferred != s.lan_port) {
    if (auto saved = st::write_state("lan-port", std::to_string(s.lan_port)); !saved) {
      logging::warn(LOG_TARGET, "failed to persist LAN port", {{"error", saved.error().to_string()}});
    }
  }

  // 18-19. The relay client.
  if (s.relay_url != DEFAULT_RELAY_URL) {
    logging::info(LOG_TARGET, "using operator relay-url override", {{"relay_url", s.relay_url}});
  }
  s.relay.emplace(transport::relay::RelayClient::spawn(
      s.executor, s.relay_url,
      {s.identity.device_id, s.identity.host_name, s.identity.platform, host_version()}, s.inbound_tx));

  // 20. The renewal of a prepared enrollment, with its own relay handle.
  if (s.recovery_enrollment) s.recovery_renewal = s.recovery_enrollment->start(*s.relay);

  // 21-22. The notifiers, each callback with its own relay handle.
  auto power = s.platform->spawn_power_notifier(
      [relay = *s.relay] { (void)relay.send(corvane_host_core::control::build_agent_sleep()); },
      [relay = *s.relay] {
        logging::info(LOG_TARGET, "[CV-HOST-POWER] full wake — re-registering so the relay clears the asleep mark");
        relay.reregister();
      });
  if (power) {
    s.power_notifier = std::move(*power);
  } else {
    logging::warn(LOG_TARGET, "[CV-HOST-POWER] sleep announcement unavailable", {{"error", power.error()}});
  }
  auto display = s.platform->spawn_display_notifier([changes = s.display_changes] { changes->fetch_add(1); });
  if (display) {
    s.display_notifier = std::move(*display);
  } else {
    logging::warn(LOG_TARGET, "[CV-HOST-DISPLAY] hot-plug re-advertise unavailable — extent changes only",
                  {{"error", display.error()}});
  }
  s.display_changes_seen = s.display_changes->load();

  // 23-24. The engine, and the LAN address viewers are told.
  sd::DriverConfig driver_config;
  driver_config.host_version = host_version();
  s.driver = std::make_unique<sd::SessionDriver>(s.identity, driver_config, s.roster,
                                                 corvane_core::random::system_random());
  // The codecs are those the encoder can encode, in its order: H.264
  // first where only software encoders came up, HEVC first on a hardware
  // encoder.
  s.video_encoder = make_video_encoder(*s.platform);
  s.driver->set_host_codecs(s.video_encoder->offered_codecs());
  {
    std::string offer;
    for (const std::uint8_t c : s.video_encoder->offered_codecs()) {
      offer += std::string(offer.empty() ? "" : ",") + (c == corvane_host_core::traits::CODEC_HEVC ? "hevc" : "h264");
    }
    logging::info(LOG_TARGET, "[CV-HOST] video codecs offered",
                  {{"codecs", offer},
                   {"encoder_backend", corvane_host_core::traits::encoder_backend_name(s.video_encoder->backend_kind())}});
  }
  s.network = s.platform->network_interfaces();
  if (s.network) s.lan_url = s.lan->local_url(*s.network);

  // 25. The mDNS advertisement of the bound LAN port, looked at again every
  // 10 s.
  s.advertise = mdns_advertise::spawn_advertise_task(
      s.identity.device_id, s.identity.host_name, s.lan_port, std::chrono::seconds(10),
      std::shared_ptr<corvane_host_core::traits::NetworkInterfaces>(s.platform->network_interfaces()),
      [platform = s.platform] { return platform->mdns_daemon(); });

  // 26. The tailnet discovery task.
  s.tailnet_verifier = s.platform->tailnet_verifier();
  s.tailnet_discovery = tailnet_discovery_task::spawn(
      s.executor, s.identity.device_id, s.identity.platform, s.lan_port,
      {s.tailnet_verifier, [] { return corvane_host_core::tailscale_whois::verified_pairing_enabled(); },
       [platform = s.platform] { return platform->tailscale_ipv4(); }});

  // 27-28. A pairing round asked for before the start.
  if (PAIR_ON_START.exchange(false)) {
    // The tailnet URL may go into the payload: this build allows it.
    auto armed = arm_pairing(*s.driver, s.identity, s.lan_url, true, s.lan_port, s.relay_url, *s.relay, *s.platform,
                             s.clock->now());
    if (!armed) co_return R(std::unexpect, std::move(armed.error()));
    s.pairing_round = std::move(*armed);
  }
  logging::info(LOG_TARGET, "host up",
                {{"lan_url", s.lan_url.value_or("none")}, {"armed", s.pairing_round.has_value()}});

  // 29-30. The capture extent and the first display description.
  s.displays = s.platform->displays();
  corvane_host_core::traits::DisplayGeometry main_geometry;
  if (s.displays) main_geometry = s.displays->main_display_geometry(0, 0);
  s.capture_extent = capture_extent(main_geometry.width, main_geometry.height);
  const auto [cap_w, cap_h] = extent_u32(s.capture_extent);
  const double cursor_x = cap_w * 0.5;
  const double cursor_y = cap_h * 0.5;
  std::vector<corvane_host_core::traits::DisplayEntry> entries;
  if (s.displays) entries = s.displays->enumerate_displays();
  if (entries.size() < 2) {
    logging::info(LOG_TARGET, "[CV-HOST] advertising single-display topology",
                  {{"cap_w", cap_w}, {"cap_h", cap_h}, {"cursor_x", cursor_x}, {"cursor_y", cursor_y}});
    s.driver->set_display_info(
        corvane_host_core::control::build_display_info(cap_w, cap_h, s.identity.host_name, cursor_x, cursor_y));
  } else {
    std::uint64_t selected = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].is_main) {
        selected = i;
        break;
      }
    }
    std::vector<corvane_host_core::control::DisplayEntry> list;
    for (const auto& e : entries) list.push_back({e.name, e.is_main});
    logging::info(LOG_TARGET, "[CV-HOST] advertising multi-display topology",
                  {{"count", entries.size()}, {"selected", selected}, {"cursor_x", cursor_x}, {"cursor_y", cursor_y}});
    s.driver->set_display_info(
        corvane_host_core::control::build_display_info_multi(cap_w, cap_h, list, selected, cursor_x, cursor_y));
  }

  // 31. The event injector; its geometry starts on the main display.
  auto injector = s.platform->input_injector();
  if (!injector) co_return R(std::unexpect, caused(INJECTOR_CONTEXT, injector.error()));
  s.injector = make_injector_chain(std::move(*injector), s.clock);
  s.injector->remapping().set_geometry({static_cast<double>(s.capture_extent.width),
                                        static_cast<double>(s.capture_extent.height), main_geometry.width,
                                        main_geometry.height, main_geometry.origin_x, main_geometry.origin_y},
                                       0);

  // 32-34. Clipboard and files.
  s.clipboard = s.platform->clipboard();
  s.service_host = s.config.external_video.has_value();
  FileProviderPtr provider;
  if (s.service_host) {
    logging::info(LOG_TARGET, "[CV-HOST-FS] service host — file service refuses (no user-session worker)");
    provider = std::make_unique<corvane_host_core::traits::RefusingFileProvider>(
        corvane_proto::fs::FsErrorCode::NoInteractiveUser);
  } else {
    provider = s.platform->file_provider();
    // What receives of an earlier run left half-written (a kill mid-push).
    if (provider) (void)provider->sweep_part_files();
  }
  if (s.config.file_provider_wrapper) {
    auto wrap = std::exchange(s.config.file_provider_wrapper, {});
    provider = wrap(std::move(provider));
    s.user_session_worker = s.service_host;
  }
  s.file_provider = std::move(provider);
  s.clipboard_images = s.clipboard && s.clipboard->supports_images() && CLIPBOARD_AUTO_SYNC.load();

  // 35-37. The file settings.
  const bool allow_file_transfer = blob_files::read_allow_file_transfer();
  const bool allow_controller_delete = blob_files::read_allow_controller_delete();
  blob_files::ALLOW_CONTROLLER_DELETE.store(allow_controller_delete);
  status()->allow_controller_delete = allow_controller_delete;
  apply_file_settings_at_start(s, allow_file_transfer);
  status()->allow_file_transfer = allow_file_transfer;

  // 38-39. The tailnet door is open while a verified identity is pinned.
  {
    auto config = s.driver->config();
    config.tailnet_door = corvane_host_core::tailscale_whois::verified_pairing_enabled();
    s.driver->set_config(std::move(config));
  }
  logging::info(LOG_TARGET, "[CV-HOST] tailnet pairing door",
                {{"tailnet_verified_pairing", s.driver->config().tailnet_door}});

  // 40. Keep-awake, held only once a session asks.
  if (auto backend = s.platform->keep_awake()) {
    s.keep_awake.emplace(corvane_host_core::keep_awake::KeepAwake::spawn_with(std::move(backend)));
  }

  // 41-44. The capture-and-encode thread and its channel.
  auto [video_tx, video_rx] = channel::bounded<corvane_host_core::traits::EncodedPacket>(4);
  s.video_rx = std::move(video_rx);
  std::optional<ExternalVideo> external = std::move(s.config.external_video);
  s.config.external_video.reset();
  if (external) {
    logging::info(LOG_TARGET,
                  "external video source installed - this host prefers another process's encoded frames, and falls "
                  "back to its OWN capture whenever that source reports it cannot see the screen");
  }
  // The media record is new with this runtime: so is the session frame
  // count's baseline.
  SESSION_FRAMES_BASELINE.store(0);
  s.media_trace =
      corvane_proto::media_trace::media_trace_from(corvane_core::env::text(corvane_proto::media_trace::MEDIA_TRACE_ENV));
  auto media_started = s.platform->spawn_thread(
      "corvane-media", [platform = s.platform, encoder = std::make_shared<std::unique_ptr<corvane_host_core::traits::VideoEncoder>>(
                            std::move(s.video_encoder)),
                        tx = std::move(video_tx), ctl = s.media,
                        ext = std::make_shared<std::optional<ExternalVideo>>(std::move(external)),
                        trace = s.media_trace]() mutable {
        media_loop(*platform, std::move(*encoder), std::move(tx), ctl, std::move(*ext), trace);
      });
  if (!media_started) co_return R(std::unexpect, caused("spawn the corvane-media thread", media_started.error()));
  s.media_thread = std::move(*media_started);

  // 45-46. Audio, unless switched off or impossible here.
  if (audio_capture_disabled()) {
    logging::info(LOG_TARGET, "[CV-HOST-AUDIO] capture disabled via CORVANE_HOST_DISABLE_AUDIO — video-only");
  } else if (auto reason = s.platform->audio_capture_unsupported()) {
    logging::warn(LOG_TARGET, "[CV-HOST-AUDIO] capture unavailable on this OS — video-only", {{"reason", *reason}});
  } else {
    auto [audio_tx, audio_rx] = channel::bounded<corvane_host_core::audio::EncodedAudio>(64);
    s.audio_rx = std::move(audio_rx);
    s.audio_live = true;
    auto audio_started = s.platform->spawn_thread(
        "corvane-audio", [platform = s.platform, tx = std::move(audio_tx), resend = s.audio_config_resend,
                          ctl = s.media]() mutable { audio_loop(*platform, std::move(tx), resend, ctl);
        });
    if (!audio_started) co_return R(std::unexpect, caused("spawn the corvane-audio thread", audio_started.error()));
    s.audio_thread = std::move(*audio_started);
  }

  // 47. The frame sender is fresh; the bitrate state holds the evidence,
  // which samples the system with this machine's sampler.
  auto recorder = evidence::HostEvidence::global();
  recorder.set_sampler(std::make_unique<sysmetrics::SysSampler>(s.clock));
  const auto now = s.clock->now();
  s.abr.emplace(std::move(recorder), now, s.clock->unix_ms());
  s.media_sampler.at = now;
  s.heartbeat.at = now;

  // 48-49. The timers are the loop's; the embedding channels that are not
  // configured get a closed placeholder and a branch that never fires.
  if (s.config.external_control) {
    s.external_control_rx = std::move(*s.config.external_control);
    s.external_control_live = true;
  } else {
    auto [tx, rx] = channel::bounded<Frame>(1);
    s.external_control_rx = std::move(rx);
  }
  s.config.external_control.reset();
  if (s.config.approved_frames) {
    s.approved_rx = std::move(*s.config.approved_frames);
    s.approved_live = true;
  } else {
    auto [tx, rx] = channel::bounded<Frame>(1);
    s.approved_rx = std::move(rx);
  }
  s.config.approved_frames.reset();
  logging::info(LOG_TARGET, "[CV-ACCEPTING] consumer loop ready — queued UiCmds drain from here");
  co_return R();
}

}  // namespace corvane_host_runtime::host_runtime
