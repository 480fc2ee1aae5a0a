// The platform interfaces the host engine and its services drive: input
// injection, file access and the clipboard. Implementations live in the
// Linux layer (and in test fakes); nothing here touches the system.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_host_core/error.h"
#include "corvane_proto/fs.h"
#include "corvane_proto/input_event.h"

namespace corvane_host_core::traits {

using Bytes = std::vector<std::uint8_t>;
using corvane_proto::fs::FsErrorCode;

// ---------------------------------------------------------------- input

// What the last release_held_input let go of.
struct InputReleaseEvidence {
  std::uint64_t keys_down = 0;
  std::uint64_t buttons_down = 0;
  std::uint64_t key_releases_posted = 0;
  std::uint64_t button_releases_posted = 0;
  friend bool operator==(const InputReleaseEvidence&, const InputReleaseEvidence&) = default;
};

// Viewer input into this machine. Used mutably, one call at a time, from
// the host runtime's loop. An injection refusal is an Error carrying a
// session::InjectError (see session::inject_reject_err).
class InputInjector {
 public:
  virtual ~InputInjector() = default;
  virtual std::expected<void, Error> inject_key(const corvane_proto::KeyEvent& key) = 0;
  virtual std::expected<void, Error> inject_mouse(const corvane_proto::MouseEvent& pointer) = 0;
  // Releases every key and button the viewer holds; success or the first error.
  virtual std::expected<void, Error> release_held_input() = 0;
  // The summary of the last release, when the injector keeps one.
  virtual std::optional<InputReleaseEvidence> input_release_evidence() { return std::nullopt; }
  virtual std::expected<void, Error> wake_display() = 0;
};

// ---------------------------------------------------------------- files

// An open regular file being sent. May be moved to another thread.
class FileSend {
 public:
  virtual ~FileSend() = default;
  virtual std::uint64_t size() const = 0;
  virtual std::int64_t mtime_ms() const = 0;
  // Exactly `len` bytes from `offset`, or a code.
  virtual std::expected<Bytes, FsErrorCode> read_at(std::uint64_t offset, std::size_t len) = 0;
  // False once the file's size or modification time differs from the open.
  virtual bool still_matches() const = 0;
};

// A file being received. Destroying one that was not committed discards it.
class FileReceive {
 public:
  virtual ~FileReceive() = default;
  virtual std::expected<void, FsErrorCode> write_all(std::span<const std::uint8_t> bytes) = 0;
  // The name the file landed under.
  virtual std::expected<std::string, FsErrorCode> commit() = 0;
  // Removes what the receive left on disk.
  virtual void discard() = 0;
};

// Access to the folders this host shares. Root ids and relative paths
// follow the file-system protocol's rules.
class FileProvider {
 public:
  virtual ~FileProvider() = default;
  virtual bool supports_browse() const = 0;
  virtual bool supports_create() const = 0;
  virtual bool supports_delete() const = 0;
  virtual std::expected<std::vector<corvane_proto::fs::FsRoot>, FsErrorCode> roots() const = 0;
  virtual std::expected<std::vector<corvane_proto::fs::FsEntry>, FsErrorCode> list(std::string_view root_id,
                                                                                  std::string_view rel_path) const = 0;
  virtual std::expected<std::unique_ptr<FileSend>, FsErrorCode> open_for_send(std::string_view root_id,
                                                                             std::string_view rel_path) const = 0;
  // A new file `name` in the folder `rel_dir`; `xfer_id` only names the
  // partial file.
  virtual std::expected<std::unique_ptr<FileReceive>, FsErrorCode> begin_receive(std::string_view root_id,
                                                                                std::string_view rel_dir,
                                                                                std::string_view name,
                                                                                std::uint32_t xfer_id) const = 0;
  // The created entry's final name.
  virtual std::expected<std::string, FsErrorCode> create_entry(std::string_view root_id, std::string_view rel_path,
                                                               corvane_proto::fs::FsCreateKind kind) const = 0;
  // Every provider of this platform answers Unsupported.
  virtual std::expected<std::string, FsErrorCode> create_empty_file_for_windows_viewer_pull(
      std::string_view /*location*/) const {
    return std::unexpected(FsErrorCode::Unsupported);
  }
  virtual std::expected<corvane_proto::fs::FsDeleteOutcome, FsErrorCode> delete_entry(
      std::string_view root_id, std::string_view rel_path) const = 0;
};

// A provider that refuses everything with one code; the Windows-viewer
// operation answers Unsupported whatever the code.
class RefusingFileProvider final : public FileProvider {
 public:
  explicit RefusingFileProvider(FsErrorCode code) : code_(code) {}

  FsErrorCode code() const noexcept { return code_; }

  bool supports_browse() const override { return false; }
  bool supports_create() const override { return false; }
  bool supports_delete() const override { return false; }
  std::expected<std::vector<corvane_proto::fs::FsRoot>, FsErrorCode> roots() const override {
    return std::unexpected(code_);
  }
  std::expected<std::vector<corvane_proto::fs::FsEntry>, FsErrorCode> list(std::string_view,
                                                                          std::string_view) const override {
    return std::unexpected(code_);
  }
  std::expected<std::unique_ptr<FileSend>, FsErrorCode> open_for_send(std::string_view,
                                                                     std::string_view) const override {
    return std::unexpected(code_);
  }
  std::expected<std::unique_ptr<FileReceive>, FsErrorCode> begin_receive(std::string_view, std::string_view,
                                                                        std::string_view,
                                                                        std::uint32_t) const override {
    return std::unexpected(code_);
  }
  std::expected<std::string, FsErrorCode> create_entry(std::string_view, std::string_view,
                                                       corvane_proto::fs::FsCreateKind) const override {
    return std::unexpected(code_);
  }
  std::expected<corvane_proto::fs::FsDeleteOutcome, FsErrorCode> delete_entry(std::string_view,
                                                                             std::string_view) const override {
    return std::unexpected(code_);
  }

 private:
  FsErrorCode code_;
};

// ---------------------------------------------------------------- clipboard

struct ClipboardItem {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    Bytes png;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Image> value;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// The host's clipboard. No operation fails; reads answer nothing when the
// clipboard cannot be reached. The unmarked operations are the marked ones
// without the sensitive flag (writes pass false).
class ClipboardProvider {
 public:
  virtual ~ClipboardProvider() = default;

  virtual std::optional<std::string> read_text() {
    auto item = read_item();
    if (!item) return std::nullopt;
    if (auto* t = std::get_if<ClipboardItem::Text>(&item->value)) return std::move(t->text);
    return std::nullopt;
  }
  virtual void write_text(std::string_view text) { write_text_marked(text, false); }
  // The local clipboard changed since the last poll to something this
  // application did not write.
  virtual std::optional<ClipboardItem> poll_change() {
    auto marked = poll_change_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->first);
  }
  virtual std::optional<ClipboardItem> read_item() {
    auto marked = read_item_marked();
    if (!marked) return std::nullopt;
    return std::move(marked->first);
  }
  virtual void write_image_png(std::span<const std::uint8_t> png) { write_image_png_marked(png, false); }
  virtual bool supports_images() = 0;
  virtual std::optional<std::pair<ClipboardItem, bool>> poll_change_marked() = 0;
  virtual std::optional<std::pair<ClipboardItem, bool>> read_item_marked() = 0;
  virtual void write_text_marked(std::string_view text, bool sensitive) = 0;
  virtual void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) = 0;
};

// ---------------------------------------------------------------- video

// One encoded video frame as the encoder hands it over: Annex B bytes, the
// parameter sets (Annex B) when the frame carries them, the capture time.
struct EncodedPacket {
  Bytes payload;
  std::optional<Bytes> codec_config;
  std::uint64_t timestamp_us = 0;
  bool keyframe = false;
  friend bool operator==(const EncodedPacket&, const EncodedPacket&) = default;
};

// Codec values of the session engine's host list and of negotiation.
inline constexpr std::uint8_t CODEC_H264 = 0;
inline constexpr std::uint8_t CODEC_HEVC = 1;
inline constexpr std::uint8_t CODEC_NONE = 2;

// For each host codec in order, the first viewer name that (ASCII lower-
// cased) is "avc"/"h264" (H.264) or "hevc"/"h265" (HEVC) and matches it
// decides; CODEC_NONE when nothing matches.
std::uint8_t negotiate_codec(std::span<const std::uint8_t> host_codecs, std::span<const std::string> viewer_codecs);

// The kind of video encoder backend that status and evidence report.
enum class EncoderBackendKind : std::uint8_t {
  Unreported = 0,
  HardwareD3d11 = 1,
  SoftwareSync = 2,
  VideoToolbox = 3,
};

std::string_view encoder_backend_name(EncoderBackendKind kind) noexcept;

}  // namespace corvane_host_core::traits
