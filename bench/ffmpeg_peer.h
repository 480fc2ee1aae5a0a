// The ffmpeg program as the peer of the video benchmarks: what a run with
// -benchmark reports on its standard error.
#pragma once

#include <regex>
#include <string>

namespace corvane_bench {

struct FfmpegReport {
  double frames = 0;       // the last "frame=  N" progress count
  double cpu_seconds = 0;  // "bench: utime=..s stime=..s": user + system
  double seconds = 0;      // "rtime=..s": wall time of the run
};

inline FfmpegReport read_ffmpeg_report(const std::string& err) {
  FfmpegReport r;
  std::smatch m;
  const std::regex frame_re(R"(frame=\s*(\d+))");
  for (auto from = err.cbegin(); std::regex_search(from, err.cend(), m, frame_re); from = m[0].second) {
    r.frames = std::stod(m[1]);
  }
  if (std::regex_search(err, m, std::regex(R"(utime=([\d.]+)s stime=([\d.]+)s rtime=([\d.]+)s)"))) {
    r.cpu_seconds = std::stod(m[1]) + std::stod(m[2]);
    r.seconds = std::stod(m[3]);
  }
  return r;
}

}  // namespace corvane_bench
