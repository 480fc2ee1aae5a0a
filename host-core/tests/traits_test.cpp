/*
 * Checks three small pieces of the host traits: codec negotiation, the file provider that refuses
 * everything, and the encoder backend names. It also checks the clipboard interface's unmarked
 * calls, using an in-memory fake that implements the marked ones. Tables and direct calls pin
 * exact results, error codes and enum numbers, so a change to any of them shows up here. No test
 * shares state with another.
 */
#include "corvane_host_core/traits.h"

#include <gtest/gtest.h>

namespace {

using namespace corvane_host_core::traits;
using corvane_proto::fs::FsErrorCode;

TEST(NegotiateCodec, HostPreferenceWinsOverTheViewersOrder) {
  // In "host order decides" the viewer lists h264 first, yet the host's leading HEVC wins because
  // "H265" lower-cases to a name for it. Names are not trimmed or stripped of dots, so " h264" and
  // "h.264" match nothing.
  const struct {
    const char* what;
    std::vector<std::uint8_t> host;
    std::vector<std::string> viewer;
    std::uint8_t want;
  } cases[] = {
      {"AVC in capitals", {CODEC_HEVC, CODEC_H264}, {"AVC"}, CODEC_H264},
      {"host order decides", {CODEC_HEVC, CODEC_H264}, {"h264", "H265"}, CODEC_HEVC},
      {"host prefers H.264", {CODEC_H264, CODEC_HEVC}, {"hevc", "avc"}, CODEC_H264},
      {"no host codecs", {}, {"h264"}, CODEC_NONE},
      {"no common codec", {CODEC_H264}, {"hevc", "vp9"}, CODEC_NONE},
      {"names are exact after lower-casing", {CODEC_H264}, {"h.264", " h264"}, CODEC_NONE},
      {"no viewer names", {CODEC_H264}, {}, CODEC_NONE},
  };
  for (const auto& c : cases) EXPECT_EQ(negotiate_codec(c.host, c.viewer), c.want) << c.what;
}

TEST(RefusingFileProvider, RefusesEverythingWithItsCode) {
  // The constructor's code is what the refused calls return, so a caller can tell a disabled
  // setting from a missing user.
  const RefusingFileProvider p(FsErrorCode::DisabledBySetting);
  EXPECT_FALSE(p.supports_browse());
  EXPECT_FALSE(p.supports_create());
  EXPECT_FALSE(p.supports_delete());
  EXPECT_EQ(p.roots().error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.list("home", "").error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.open_for_send("home", "a").error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.begin_receive("home", "", "a", 1).error(), FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.create_entry("home", "d", corvane_proto::fs::FsCreateKind::Dir).error(),
            FsErrorCode::DisabledBySetting);
  EXPECT_EQ(p.delete_entry("home", "a").error(), FsErrorCode::DisabledBySetting);
  // This call answers Unsupported whatever code the provider was built with; the second provider
  // below confirms it with another code.
  EXPECT_EQ(p.create_empty_file_for_windows_viewer_pull("x").error(), FsErrorCode::Unsupported);

  const RefusingFileProvider no_user(FsErrorCode::NoInteractiveUser);
  EXPECT_EQ(no_user.roots().error(), FsErrorCode::NoInteractiveUser);
  EXPECT_EQ(no_user.create_empty_file_for_windows_viewer_pull("x").error(), FsErrorCode::Unsupported);
}

TEST(EncoderBackendKind, ValuesAndNames) {
  EXPECT_EQ(static_cast<int>(EncoderBackendKind::Unreported), 0);
  EXPECT_EQ(static_cast<int>(EncoderBackendKind::VideoToolbox), 3);
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::Unreported), "Unreported");
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::HardwareD3d11), "HardwareD3d11");
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::SoftwareSync), "SoftwareSync");
  EXPECT_EQ(encoder_backend_name(EncoderBackendKind::VideoToolbox), "VideoToolbox");
}

// The unmarked clipboard operations are the marked ones without the flag.
TEST(ClipboardProvider, UnmarkedOperationsForwardToTheMarkedOnes) {
  // Only the marked operations and supports_images are overridden, so the unmarked calls below run
  // the base class's own forwarding. Polling and reading both return `current` without clearing
  // it, which lets one write be checked through several calls.
  struct Fake final : ClipboardProvider {
    bool supports_images() override { return true; }
    std::optional<std::pair<ClipboardItem, bool>> poll_change_marked() override { return current; }
    std::optional<std::pair<ClipboardItem, bool>> read_item_marked() override { return current; }
    void write_text_marked(std::string_view text, bool sensitive) override {
      current = {{ClipboardItem::Text{std::string(text)}}, sensitive};
    }
    void write_image_png_marked(std::span<const std::uint8_t> png, bool sensitive) override {
      current = {{ClipboardItem::Image{Bytes(png.begin(), png.end())}}, sensitive};
    }
    std::optional<std::pair<ClipboardItem, bool>> current;
  } fake;
  EXPECT_EQ(fake.read_text(), std::nullopt);
  // Writing a sensitive item first gives the next check its force: the flag turns false only if
  // write_text passes false itself.
  fake.write_text_marked("secret", true);
  fake.write_text("hello");
  EXPECT_EQ(fake.current->second, false);
  EXPECT_EQ(fake.read_text(), "hello");
  EXPECT_EQ(fake.poll_change(), (ClipboardItem{ClipboardItem::Text{"hello"}}));
  const std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
  fake.write_image_png(png);
  EXPECT_EQ(fake.read_item(), (ClipboardItem{ClipboardItem::Image{Bytes(png, png + 4)}}));
  EXPECT_EQ(fake.read_text(), std::nullopt);  // an image is not text
}

}  // namespace
