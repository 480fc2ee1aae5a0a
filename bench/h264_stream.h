// The 1920x1080 H.264 stream the video benchmarks decode, as the host sends
// it: moving test content (ffmpeg's testsrc2) encoded by the ffmpeg program
// with libx264 ultrafast, zerolatency, 8 Mbit/s; split into the
// configuration (parameter sets) and one access unit per picture.
#pragma once

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_proto/annex_b.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace corvane_bench {

struct H264Stream {
  corvane_testkit::TempDir dir;
  std::string path = (dir.path() / "s.h264").string();
  corvane_proto::annex_b::Bytes config;
  std::vector<corvane_proto::annex_b::Bytes> access_units;

  H264Stream(int frames, int rate) {
    namespace annex_b = corvane_proto::annex_b;
    corvane_testkit::ChildOptions o;
    o.timeout = std::chrono::seconds(300);
    auto r = corvane_testkit::run_child(
        {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=" + std::to_string(rate),
         "-frames:v", std::to_string(frames), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v",
         "8M", "-pix_fmt", "yuv420p", "-f", "h264", path},
        o);
    if (r.exit_code != 0) throw std::runtime_error("ffmpeg could not make the stream: " + r.err);
    std::ifstream in(path, std::ios::binary);
    const annex_b::Bytes bytes{std::istreambuf_iterator<char>(in), {}};
    // An access unit starts at a slice whose first macroblock is 0 (the
    // first bit of its header is set); parameter sets configure.
    std::vector<annex_b::Bytes> sets, current;
    for (auto& u : annex_b::split_annex_b(bytes)) {
      const int type = u[0] & 0x1F;
      if (type == 7 || type == 8) {
        sets.push_back(std::move(u));
        continue;
      }
      const bool slice = type >= 1 && type <= 5;
      if (slice && u.size() > 1 && (u[1] & 0x80) != 0 && !current.empty()) {
        bool has_slice = false;
        for (const auto& c : current) has_slice |= ((c[0] & 0x1F) >= 1 && (c[0] & 0x1F) <= 5);
        if (has_slice) {
          access_units.push_back(annex_b::join_annex_b(current));
          current.clear();
        }
      }
      current.push_back(std::move(u));
    }
    if (!current.empty()) access_units.push_back(annex_b::join_annex_b(current));
    config = annex_b::join_annex_b(sets);
  }
};

}  // namespace corvane_bench
