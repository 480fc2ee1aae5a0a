// The file gate, the advertised capability bits, the file service's
// presence and the clipboard image exchange's limits, from the settings and
// the lock state.
#include "corvane_host_runtime/file_settings.h"

#include <boost/asio/post.hpp>

#include "corvane_core/io/runtime.h"

namespace corvane_host_runtime::host_runtime {

namespace sd = corvane_host_core::session_driver;
namespace traits = corvane_host_core::traits;

// A service host without a user-session worker is closed whatever the lock says. Otherwise the
// gate follows the lock: unlocked is open, locked is closed.
bool file_gate_now(const HostFileFacts& facts, bool locked) noexcept {
  if (facts.service_host && !facts.user_session_worker) return false;
  return !locked;
}

// Compares the present state with what the engine was last configured with. If the screen locks
// after the engine was set up with a user present, the gate is now false against true and the
// result is stale. A changed transfer setting alone is enough too.
bool file_gate_stale(const HostFileFacts& facts, bool locked, const sd::SessionDriver& engine) {
  const auto& config = engine.config();
  return file_gate_now(facts, locked) != config.interactive_user_present ||
         blob_files::ALLOW_FILE_TRANSFER.load() != config.file_transfer_allowed;
}

// The file capability bits are built afresh on each call, not carried over from the old config, so
// facts.clipboard_images must be current or the image bit will not match the clipboard setting.
FileFlags apply_file_transfer_setting(bool allow, const HostFileFacts& facts, bool locked, sd::SessionDriver& engine,
                                      FileProviderSlot& provider, FileServiceSlot& service) {
  // 1.
  blob_files::ALLOW_FILE_TRANSFER.store(allow);
  // 2. A running service ends; its provider takes the placeholder's place.
  if (service) {
    // Has to happen before the provider is asked what it supports: while a service runs, the slot
    // holds only the refusing placeholder, and its answers would be taken for the real provider's.
    provider = std::move(*service).into_provider();
    service.reset();
  }
  // 3-4.
  const bool gate = (!locked) && (!facts.service_host || facts.user_session_worker);
  const bool can_browse = provider && provider->supports_browse();
  const bool can_create = provider && provider->supports_create();
  const bool can_delete = provider && provider->supports_delete();
  // 5-6.
  auto config = engine.config();
  config.file_transfer_allowed = allow;
  config.interactive_user_present = gate;
  config.provider_can_browse = can_browse;
  const std::uint8_t image_bit = facts.clipboard_images ? CAP_CLIPBOARD_IMAGES : 0;
  // All three are needed. If one is missing, no service is made, the provider stays in its slot
  // for a later call, and only the image bit can be advertised.
  if (allow && gate && can_browse) {
    const bool delete_allowed = can_delete && blob_files::ALLOW_CONTROLLER_DELETE.load();
    config.file_caps = static_cast<std::uint8_t>(image_bit | CAP_FILE_TRANSFER | (can_create ? CAP_CREATE_FOLDER : 0) |
                                                 (delete_allowed ? CAP_CONTROLLER_DELETE : 0));
    // The service now owns the real provider. The placeholder keeps the slot filled until the next
    // call takes the provider back.
    auto owned = std::exchange(provider, std::make_unique<traits::RefusingFileProvider>(
                                             corvane_proto::fs::FsErrorCode::NoInteractiveUser));
    // Folder reads go to the runtime's blocking pool, off the loop's task.
    service.emplace(std::string(), std::move(owned), blob_files::Gates{true, true, true}, 0, 0,
                    corvane_core::clock::steady(), [](std::function<void()> job) {
                      boost::asio::post(corvane_core::runtime::shared().blocking_executor(), std::move(job));
                    });
    service->set_delete_allowed(blob_files::ALLOW_CONTROLLER_DELETE.load());
  } else {
    config.file_caps = image_bit;
  }
  engine.set_config(std::move(config));
  // 7.
  return {allow, gate, can_browse};
}

// Gives a frame to send only when an established session's gate or setting has changed. An empty
// result can also mean the engine had no frame to give, and in that case the new settings are
// already in force.
std::optional<CapsRefresh> refresh_caps_for_desktop_state(const HostFileFacts& facts, bool locked,
                                                          sd::SessionDriver& engine, FileProviderSlot& provider,
                                                          FileServiceSlot& service, std::uint8_t transport_class) {
  // 1-2.
  if (!engine.has_session() || engine.session_phase() != sd::SessionDriver::Phase::Established ||
      !engine.session_source()) {
    return std::nullopt;
  }
  if (!file_gate_stale(facts, locked, engine)) return std::nullopt;
  // 3.
  const auto flags =
      apply_file_transfer_setting(blob_files::ALLOW_FILE_TRANSFER.load(), facts, locked, engine, provider, service);
  // 4.
  if (auto id = engine.streaming_session_id(); id && service) {
    // The service was just rebuilt and knows no session, so the running one is opened on it again.
    service->begin_session(std::move(*id), transport_class, engine.session_peer_blob_level());
  }
  // 5.
  auto frame = engine.capabilities_refresh();
  if (!frame) return std::nullopt;
  return CapsRefresh{std::move(*frame), flags};
}

LiveApply apply_file_transfer_setting_live(bool allow, const HostFileFacts& facts, bool locked,
                                           sd::SessionDriver& engine, FileProviderSlot& provider,
                                           FileServiceSlot& service, std::uint8_t transport_class) {
  // 1-2.
  blob_files::ALLOW_FILE_TRANSFER.store(allow);
  // The setting is stored before this call, so a changed value differs from the engine's config
  // and makes the gate stale; an unchanged one falls through.
  if (auto refreshed = refresh_caps_for_desktop_state(facts, locked, engine, provider, service, transport_class)) {
    return {refreshed->flags, std::move(refreshed->frame)};
  }
  // 3. An established session whose gate is as it was keeps everything.
  if (engine.session_phase() == sd::SessionDriver::Phase::Established && engine.session_source()) {
    // The flags come from the engine's config, that is, from what is in force. The service is not
    // rebuilt.
    const auto& config = engine.config();
    return {{config.file_transfer_allowed, config.interactive_user_present, config.provider_can_browse}, std::nullopt};
  }
  // 4.
  const auto flags = apply_file_transfer_setting(allow, facts, locked, engine, provider, service);
  // Only the transport class is set here; no session is opened on the new service.
  if (service) service->set_class(transport_class);
  return {flags, std::nullopt};
}

bool apply_clipboard_setting(bool auto_sync, bool supports_images, sd::SessionDriver& engine,
                             ClipboardBlobsSlot& blobs) {
  // 1.
  const bool images = auto_sync && supports_images;
  auto config = engine.config();
  // The image bit is cleared first and then set if wanted, so repeated calls agree and the other
  // bits stay as they were.
  config.file_caps = static_cast<std::uint8_t>((config.file_caps & ~CAP_CLIPBOARD_IMAGES) |
                                               (images ? CAP_CLIPBOARD_IMAGES : 0));
  engine.set_config(std::move(config));
  // 2. set_limits drops an inbound image once images are refused.
  if (blobs) {
    blobs->set_limits(blob_clipboard::image_limits(images));
    // Depends on auto_sync alone: with sync on but images unsupported, the limits change and the
    // sender stays.
    if (!auto_sync) blobs->drop_sender();
  }
  return images;
}

std::optional<std::pair<std::uint8_t, corvane_proto::Bytes>> begin_clipboard_image_send(
    ClipboardBlobsSlot& blobs, corvane_proto::Bytes png, std::uint8_t peer_caps, bool sensitive,
    std::uint8_t transport_class, corvane_core::clock::Instant now) {
  if (!blobs) return std::nullopt;
  // The peer's image bit is passed on as a yes or no, and the chunk size follows the transport
  // class. The image is moved in, so the caller no longer has it.
  return blobs->begin_send_marked((peer_caps & CAP_CLIPBOARD_IMAGES) != 0, std::move(png), sensitive,
                                  blob_files::chunk_bytes_for_class(transport_class), now);
}

}  // namespace corvane_host_runtime::host_runtime
