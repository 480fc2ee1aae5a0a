// A paired viewer that floods the host with bad requests: the host process
// (the host runtime on the fake platform serving its own home folder, its
// log written as the program writes it) and a test viewer of full control
// that sends, for a while, replayed sealed frames, requests for the roots,
// for the home folder and for a root that does not exist (answered by the
// file service, then, once file transfer is turned off halfway, refused at
// the closed gate), clipboard text and clipboard bodies that do not decode,
// clipboard images over the cap, CLIENT_INFO again and again, a display
// that does not exist and pointer events off the numbers. The host's log
// keeps the first line of every kind and then one per 10 s, its memory stays
// flat and the session goes on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"
#include "two_processes.h"

namespace hostile_viewer_e2e_test {
namespace {

namespace fs = std::filesystem;
using corvane_testkit::line_starting;
using two_processes::lan_url;
using two_processes::Side;
using namespace std::chrono_literals;

// The process's resident memory in KiB (VmRSS), 0 when unreadable.
std::uint64_t rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// The log and its rotated generations, oldest first, as one text.
std::string whole_log(const fs::path& dir, std::uint64_t& bytes) {
  std::string all;
  bytes = 0;
  for (int g = 5; g >= 0; --g) {
    const fs::path p = dir / (g == 0 ? std::string("corvane-desktop.log") : "corvane-desktop.log." + std::to_string(g));
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bytes += text.size();
    all += text;
  }
  return all;
}

// The lines carrying `message` and `also`.
std::size_t lines_with(const std::string& log, std::string_view message, std::string_view also) {
  std::size_t n = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(message) != std::string::npos && line.find(also) != std::string::npos) ++n;
  }
  return n;
}

// How long the flood runs. The bound it shows (lines of a kind at most one
// per 10 s of the session, plus the first) is the same for any length; 21 s
// gives each kind three 10 s windows while keeping the suite's time down.
constexpr auto FLOOD = 21s;

TEST(HostileViewer, AFloodOfBadRequestsKeepsEachKindOfLineToOnePerTenSecondsAndTheHostFlat) {
  Side host("corvane-test-host", {.own_home = true});
  Side viewer("corvane-test-viewer");
  ASSERT_EQ(host.run({"pair", viewer.device_id, viewer.public_key}).exit_code, 0);
  ASSERT_EQ(viewer.run({"pin", host.device_id, host.public_key}).exit_code, 0);
  ASSERT_EQ(host.run({"set", "clipboard-auto-sync", "true"}).exit_code, 0);
  ASSERT_EQ(host.run({"set", "allow-file-transfer", "true"}).exit_code, 0);
  corvane_testkit::TempDir logs;
  auto served = host.start({"serve", "--runtime", "--files", "--log", logs.path().string()});
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());

  const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(FLOOD).count());
  auto client = viewer.start({"connect", url, host.device_id, "--flood", seconds}, {{"CORVANE_LOG", "error"}});
  const auto established = line_starting(*client, "established ", 20s);
  ASSERT_TRUE(established) << client->wait(5s).err;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(line_starting(*served, "established ", 10s));

  // Memory once the flood runs, and at its end; file transfer off halfway.
  std::this_thread::sleep_for(4s);
  const std::uint64_t early = rss_kib(served->pid());
  std::this_thread::sleep_until(started + FLOOD / 2);
  served->write_stdin("ui allow-file-transfer false\n");
  const auto flooded = line_starting(*client, "flooded ", FLOOD + 30s);
  const std::uint64_t late = rss_kib(served->pid());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(flooded) << client->wait(5s).err;
  EXPECT_GT(std::stoull(flooded->substr(8)), 1000u) << *flooded;
  ASSERT_GT(early, 0u);
  EXPECT_LE(late, early + 16 * 1024) << "RSS " << early << " KiB -> " << late << " KiB";
  ::testing::Test::RecordProperty("rss_kib_early", std::to_string(early));
  ::testing::Test::RecordProperty("rss_kib_late", std::to_string(late));

  // The session is still served: the viewer's ping is answered.
  EXPECT_EQ(line_starting(*client, "", 15s), "pong 00000000000004d2");
  EXPECT_EQ(line_starting(*client, "", 15s), "ended");
  client->close_stdin();
  EXPECT_EQ(client->wait(30s).exit_code, 0);
  served->close_stdin();
  EXPECT_EQ(served->wait(30s).exit_code, 0);

  std::uint64_t bytes = 0;
  const std::string log = whole_log(logs.path(), bytes);
  EXPECT_LT(bytes, 8u << 20);
  ::testing::Test::RecordProperty("log_bytes", std::to_string(bytes));
  // Every kind the flood sets off: its first line is written, then at most
  // one per 10 s of the session.
  const std::size_t bound =
      static_cast<std::size_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() / 10) + 1;
  struct Kind {
    std::string_view message;
    std::string_view also = {};  // a field that tells kinds of one text apart
  };
  for (const Kind kind : std::initializer_list<Kind>{
           {"v2 decrypt: replay rejected (nonce went backwards)"},
           {"inbound decrypt/dispatch failed"},
           {"[CV-HOST-FS] roots listed"},
           {"[CV-HOST-FS] directory listed root_id=home"},
           {"[CV-HOST-FS] request refused", " op=list "},
           {"[CV-HOST-FS] browse request refused before the provider"},
           {"[CV-HOST-FS] request refused", " reason=DisabledBySetting"},
           {"[CV-HOST] clipboard applied (inbound)"},
           {"clipboard image refused"},
           {"[CV-HOST] codec negotiated for session"},
           {"[CV-HOST] local-cursor negotiated"},
           {"[CV-HOST] viewer selected a display index that no longer exists"},
           {"rejecting mouse event with non-finite coords"},
       }) {
    const std::size_t n = lines_with(log, kind.message, kind.also);
    EXPECT_GE(n, 1u) << kind.message << kind.also;
    EXPECT_LE(n, bound) << kind.message << kind.also;
  }
  EXPECT_NE(log.find("suppressed_since_last="), std::string::npos);
}

}  // namespace
}  // namespace hostile_viewer_e2e_test
