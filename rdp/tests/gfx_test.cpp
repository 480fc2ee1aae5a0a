// The graphics pipeline's recording rules.
#include <gtest/gtest.h>

#include "corvane_rdp/gfx.h"

namespace {

using namespace corvane_rdp;
using tiles::TileCodec;

TEST(RdpGfx, CountsLabelsAndSaturates) {
  gfx::SharedGfxState gfx;
  EXPECT_EQ(gfx.take_batch_codec(), TileCodec::SurfaceCommand);
  gfx.on_bitmap_updated(10, true);   // planar with pixels
  gfx.on_bitmap_updated(0, true);    // uncompressed
  gfx.on_bitmap_updated(12, true);   // alpha: uncompressed too
  gfx.on_bitmap_updated(11, false);  // AVC without pixels: undecoded, label unchanged
  gfx.on_bitmap_updated(99, true);   // not a pipeline codec: ignored
  auto s = gfx.snapshot();
  EXPECT_EQ(s.codec_counts, (std::vector<std::pair<TileCodec, std::uint64_t>>{
                                {TileCodec::Planar, 1}, {TileCodec::Uncompressed, 2}, {TileCodec::Avc, 1}}));
  EXPECT_EQ(s.undecoded_avc, 1u);
  // Two drains in a row: the recorded codec, then surface commands.
  EXPECT_EQ(gfx.take_batch_codec(), TileCodec::Uncompressed);
  EXPECT_EQ(gfx.take_batch_codec(), TileCodec::SurfaceCommand);
  gfx.on_bitmap_updated(14, true);
  EXPECT_EQ(gfx.take_batch_codec(), TileCodec::Avc);

  gfx.on_surface_deleted();
  EXPECT_EQ(gfx.snapshot().surfaces, 0u);
  gfx.on_surface_created();
  gfx.on_surface_created();
  gfx.on_surface_deleted();
  EXPECT_EQ(gfx.snapshot().surfaces, 1u);

  gfx.on_capabilities_confirmed(gfx::readable_capset(0x80105, 0x12));
  gfx.on_reset_graphics(1920, 1080);
  gfx.on_frame_complete();
  s = gfx.snapshot();
  EXPECT_TRUE(s.open);
  EXPECT_EQ(s.capabilities, "RDPGFX_CAPSET { version: 0x00080105, flags: 0x00000012 }");
  EXPECT_EQ(s.reset_size, (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(s.frames, 1u);
  EXPECT_EQ(gfx.take_reset_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_FALSE(gfx.take_reset_size());
  gfx.on_close();
  EXPECT_FALSE(gfx.snapshot().open);
}

}  // namespace
