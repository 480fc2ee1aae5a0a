// The platform interfaces the host engine and its services drive: input
// injection, file access (platform/files.h) and the clipboard.
// Implementations live in the Linux layer (and in test fakes); nothing here
// touches the system.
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
#include "corvane_host_core/platform/files.h"
#include "corvane_proto/input_event.h"

namespace corvane_host_core::traits {

using Bytes = std::vector<std::uint8_t>;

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
