// The file-transfer and clipboard settings as the running host applies them:
// with the lock state they decide the file gate, the capability bits the
// engine advertises, whether a file service exists and the receive limits of
// the clipboard image exchange; and the chunk size of an outbound clipboard
// image. Part of the host_runtime module (file_settings.cpp); every function
// runs on the event loop's task.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "corvane_host_core/session_driver.h"
#include "corvane_host_runtime/blob_clipboard.h"
#include "corvane_host_runtime/blob_files.h"

namespace corvane_host_runtime::host_runtime {

// Capability bits of MSG_CAPABILITIES.
inline constexpr std::uint8_t CAP_CLIPBOARD_IMAGES = 0x01;
inline constexpr std::uint8_t CAP_FILE_TRANSFER = 0x0E;  // 0x02 | 0x04 | 0x08 (files above 4 GiB)
inline constexpr std::uint8_t CAP_CREATE_FOLDER = 0x10;
inline constexpr std::uint8_t CAP_CONTROLLER_DELETE = 0x20;

// The host's facts the settings are applied with, fixed at bring-up (the
// clipboard-image bit follows the clipboard setting).
struct HostFileFacts {
  bool clipboard_images = false;
  bool service_host = false;
  bool user_session_worker = false;
};

// What an application left in the engine: the setting, the gate, whether
// the provider can browse.
struct FileFlags {
  bool allow = false;
  bool gate = false;
  bool can_browse = false;
  bool all() const noexcept { return allow && gate && can_browse; }
  friend bool operator==(const FileFlags&, const FileFlags&) = default;
};

// Shared: a folder read of the file service on the blocking pool holds the
// provider until it ends.
using FileProviderSlot = std::shared_ptr<corvane_host_core::traits::FileProvider>;
using FileServiceSlot = std::optional<blob_files::FileService>;
using ClipboardBlobsSlot = std::optional<blob_clipboard::ClipboardBlobs>;

// The gate the facts give now: false for a service host without a
// user-session worker, else not locked.
bool file_gate_now(const HostFileFacts& facts, bool locked) noexcept;

// The gate or the setting in force differs from what the engine holds.
bool file_gate_stale(const HostFileFacts& facts, bool locked, const corvane_host_core::session_driver::SessionDriver& engine);

// Stores `allow` in ALLOW_FILE_TRANSFER, ends a file service (its provider
// goes back into the slot), writes the setting, the gate and the browse
// answer into the engine with the capability bits, and makes a new file
// service over the provider when all three hold (the slot then holds a
// provider refusing everything).
FileFlags apply_file_transfer_setting(bool allow, const HostFileFacts& facts, bool locked,
                                      corvane_host_core::session_driver::SessionDriver& engine,
                                      FileProviderSlot& provider, FileServiceSlot& service);

// For an established session whose gate is stale: applies again, starts the
// new file service's session and answers the new MSG_CAPABILITIES with the
// flags. Nothing otherwise.
struct CapsRefresh {
  corvane_host_core::session_driver::RoutedFrame frame;
  FileFlags flags;
};
std::optional<CapsRefresh> refresh_caps_for_desktop_state(const HostFileFacts& facts, bool locked,
                                                          corvane_host_core::session_driver::SessionDriver& engine,
                                                          FileProviderSlot& provider, FileServiceSlot& service,
                                                          std::uint8_t transport_class);

// The allow-file-transfer setting changed: re-advertised at once to an
// established session whose gate went stale, kept as it is for an
// established session otherwise, applied afresh without one.
struct LiveApply {
  FileFlags flags;
  std::optional<corvane_host_core::session_driver::RoutedFrame> frame;
};
LiveApply apply_file_transfer_setting_live(bool allow, const HostFileFacts& facts, bool locked,
                                           corvane_host_core::session_driver::SessionDriver& engine,
                                           FileProviderSlot& provider, FileServiceSlot& service,
                                           std::uint8_t transport_class);

// Clipboard auto-sync: the engine's clipboard-image bit, the exchange's
// receive limits (an inbound image dropped when images are refused, an
// outbound one too when auto-sync is off). Answers the clipboard-image bit.
bool apply_clipboard_setting(bool auto_sync, bool supports_images,
                             corvane_host_core::session_driver::SessionDriver& engine, ClipboardBlobsSlot& blobs);

// The offer of a local clipboard image to the viewer (16,000-byte chunks on
// a cellular relay, else 64,000), or nothing (no exchange, the viewer takes
// no images, one in flight...), at `now`.
std::optional<std::pair<std::uint8_t, corvane_proto::Bytes>> begin_clipboard_image_send(
    ClipboardBlobsSlot& blobs, corvane_proto::Bytes png, std::uint8_t peer_caps, bool sensitive,
    std::uint8_t transport_class, corvane_core::clock::Instant now);

}  // namespace corvane_host_runtime::host_runtime
