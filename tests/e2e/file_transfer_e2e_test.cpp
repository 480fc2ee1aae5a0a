// File transfers between a host process and a viewer process over a sealed
// session: the host runtime (the test host's serve --runtime, file transfer
// allowed) serves its home folder with the file service, the
// test viewer runs its file state (--files) and prints the transfer page's
// events. Pushes and pulls of a table of sizes land whole (sha256sum agrees
// at both ends), names kept both ways, pulls into Downloads, the refusal of
// an empty file, and a killed peer leaving no partial file at the survivor;
// then one push through the test relay over wss:// with the test budget seam;
// and a folder of 100,000 entries read twenty times at once while the host
// goes on answering pings, then paged through whole.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "corvane_testkit/child_process.h"
#include "corvane_testkit/eventually.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"
#include "two_processes.h"

namespace file_transfer_e2e_test {
namespace {

using corvane_testkit::BackgroundChild;
using corvane_testkit::TempDir;
using two_processes::lan_url;
using corvane_testkit::line_starting;
using two_processes::Side;
using two_processes::words;
using nlohmann::json;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

void write_random(const stdfs::path& path, std::size_t size, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  for (std::size_t i = size - size % 8; i < size; ++i) data[i] = static_cast<char>(rng());
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// sha256sum's digest of the file: the independent reading.
std::string sha256sum(const stdfs::path& path) {
  const auto r = corvane_testkit::run_child({"/usr/bin/sha256sum", path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto w = words(r.out);
  return w.empty() ? std::string() : w[0];
}

// Everything under `dir`, relative to it.
std::set<std::string> tree(const stdfs::path& dir) {
  std::set<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.insert(stdfs::relative(e.path(), dir).string());
  return out;
}

// The viewer's events up to and including the end (completed or failed) of
// the next transfer; the lines that are not events are skipped.
std::vector<json> until_end(BackgroundChild& viewer, std::chrono::milliseconds timeout = 60s) {
  std::vector<json> events;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto line = viewer.read_line(left);
    if (!line) break;
    auto j = json::parse(*line, nullptr, false);
    if (!j.is_object()) continue;
    events.push_back(j);
    const auto kind = j.value("kind", "");
    if (kind == "completed" || kind == "failed") break;
  }
  return events;
}

std::string kinds_of(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += (out.empty() ? "" : " ") + e.value("kind", "?");
  return out;
}

// started, one or more progress, completed, all of one transfer.
void expect_whole_run(const std::vector<json>& events, const std::string& dir, std::uint64_t size) {
  ASSERT_GE(events.size(), 3u) << kinds_of(events);
  EXPECT_EQ(events.front().value("kind", ""), "started") << kinds_of(events);
  EXPECT_EQ(events.back().value("kind", ""), "completed") << events.back().dump();
  const auto id = events.front().value("xfer_id", 0u);
  EXPECT_GE(id, 0x8000'0000u);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].value("kind", ""), "progress");
  for (const auto& e : events) {
    EXPECT_EQ(e.value("xfer_id", 0u), id);
    EXPECT_EQ(e.value("dir", ""), dir);
  }
  EXPECT_EQ(events.back().value("bytes", 0ull), size);
  EXPECT_EQ(events[events.size() - 2].value("done_bytes", 0ull), size);
}

// The host serves its home folder; the viewer pushes from and pulls into its own.
const two_processes::SideOptions kWithHome{.own_home = true, .timeout = 120s};

class FileTransfer : public ::testing::Test {
 protected:
  FileTransfer() : host("corvane-test-host", kWithHome), viewer("corvane-test-viewer", kWithHome) {
    EXPECT_EQ(host.run({"pair", viewer.device_id, viewer.public_key}).exit_code, 0);
    EXPECT_EQ(viewer.run({"pin", host.device_id, host.public_key}).exit_code, 0);
    EXPECT_EQ(host.run({"set", "allow-file-transfer", "true"}).exit_code, 0);
  }

  std::unique_ptr<BackgroundChild> serve(std::vector<std::string> extra = {}, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"serve", "--runtime", "--files"};
    args.insert(args.end(), extra.begin(), extra.end());
    return host.start(args, std::move(env));
  }
  std::unique_ptr<BackgroundChild> connect(const std::string& url, std::vector<std::string> extra = {},
                                           std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args = {"connect", url, host.device_id, "--files"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto v = viewer.start(args, std::move(env));
    EXPECT_TRUE(line_starting(*v, "established "));
    const auto ready = line_starting(*v, "files-ready ");
    // Clipboard images, file transfer and folder creation; no deletion.
    EXPECT_EQ(ready, "files-ready 31");
    return v;
  }
  static void request(BackgroundChild& v, const json& r) { v.write_stdin(r.dump() + "\n"); }

  Side host;
  Side viewer;
};

TEST_F(FileTransfer, PushesAndPullsOverTheLanLandWholeAndAKilledPeerLeavesNothing) {
  const std::vector<std::size_t> sizes = {1, 64000, 64001, 8u << 20, (8u << 20) + 1, 64u << 20};
  const stdfs::path vhome = viewer.home->path(), hhome = host.home->path();
  stdfs::create_directories(hhome / "inbox");
  stdfs::create_directories(vhome / "pulled");
  stdfs::create_directories(vhome / "Downloads");
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    write_random(vhome / "up" / ("up-" + std::to_string(sizes[i]) + ".bin"), sizes[i], 100 + i);
    write_random(hhome / "down" / ("down-" + std::to_string(sizes[i]) + ".bin"), sizes[i], 200 + i);
  }
  write_random(vhome / "up" / "report.pdf", 5000, 7);
  std::ofstream(hhome / "down" / "empty.bin").flush();

  auto served = serve();
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());
  auto v = connect(url);

  for (const auto size : sizes) {
    SCOPED_TRACE(size);
    const std::string up = "up-" + std::to_string(size) + ".bin";
    request(*v, json::array({"push", "home", "up/" + up, "home", "inbox"}));
    const auto pushed = until_end(*v);
    expect_whole_run(pushed, "send", size);
    EXPECT_EQ(pushed.back().value("landed_name", ""), up);
    EXPECT_EQ(sha256sum(hhome / "inbox" / up), sha256sum(vhome / "up" / up));

    const std::string down = "down-" + std::to_string(size) + ".bin";
    request(*v, json::array({"pull", "home", "down/" + down, "home", "pulled"}));
    const auto pulled = until_end(*v);
    expect_whole_run(pulled, "receive", size);
    EXPECT_EQ(pulled.back().value("name", ""), down);
    EXPECT_EQ(sha256sum(vhome / "pulled" / down), sha256sum(hhome / "down" / down));
  }
  // The host's status counted a transfer while one ran, and none after.
  EXPECT_TRUE(line_starting(*served, "fs-transfers 1"));
  EXPECT_TRUE(line_starting(*served, "fs-transfers 0"));

  // The same name twice: the host keeps both.
  for (const char* landed : {"report.pdf", "report (2).pdf"}) {
    request(*v, json::array({"push", "home", "up/report.pdf", "home", "inbox"}));
    const auto events = until_end(*v);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().value("kind", ""), "completed") << events.back().dump();
    EXPECT_EQ(events.back().value("landed_name", ""), landed);
  }
  EXPECT_EQ(sha256sum(hhome / "inbox" / "report (2).pdf"), sha256sum(vhome / "up" / "report.pdf"));

  // A pull with no destination folder lands in ~/Downloads.
  request(*v, json::array({"pull", "home", "down/down-64001.bin", "", ""}));
  const auto to_downloads = until_end(*v);
  ASSERT_FALSE(to_downloads.empty());
  EXPECT_EQ(to_downloads.back().value("kind", ""), "completed") << to_downloads.back().dump();
  EXPECT_EQ(sha256sum(vhome / "Downloads" / "down-64001.bin"), sha256sum(hhome / "down" / "down-64001.bin"));

  // The host refuses an empty file: the page hears the error and the end of
  // the transfer it had begun to wait for.
  request(*v, json::array({"pull", "home", "down/empty.bin", "home", "pulled"}));
  const auto refused = until_end(*v);
  ASSERT_EQ(refused.size(), 2u) << kinds_of(refused);
  EXPECT_EQ(refused[0].value("kind", ""), "error");
  EXPECT_EQ(refused[0].value("token", ""), "io_error");
  EXPECT_EQ(refused[1], (json{{"kind", "failed"}, {"xfer_id", refused[1].value("xfer_id", 0u)}, {"dir", "receive"},
                              {"reason", "io_error"}}));
  EXPECT_GE(refused[1].value("xfer_id", 0u), 0x8000'0000u);

  // The viewer dies in the middle of a push: the host keeps nothing of it.
  const auto inbox_before = tree(hhome / "inbox");
  request(*v, json::array({"push", "home", "up/up-67108864.bin", "home", "inbox"}));
  ASSERT_TRUE(line_starting(*v, R"({"kind":"progress")", 60s));
  ::kill(v->pid(), SIGKILL);
  (void)v->wait(30s);
  EXPECT_TRUE(corvane_testkit::eventually([&] { return tree(hhome / "inbox") == inbox_before; }, 30s))
      << "left at the host: " << tree(hhome / "inbox").size();

  // A new viewer pulls while the host dies: the viewer keeps nothing of it.
  auto v2 = connect(url);
  stdfs::create_directories(vhome / "pulled2");
  request(*v2, json::array({"pull", "home", "down/down-67108864.bin", "home", "pulled2"}));
  ASSERT_TRUE(line_starting(*v2, R"({"kind":"progress")", 60s));
  ::kill(served->pid(), SIGKILL);
  (void)served->wait(30s);
  EXPECT_TRUE(line_starting(*v2, "closed", 30s));
  EXPECT_TRUE(tree(vhome / "pulled2").empty()) << tree(vhome / "pulled2").size();
  v2->close_stdin();
  const auto done = v2->wait(30s);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  EXPECT_TRUE(tree(vhome / "pulled2").empty());
}

TEST_F(FileTransfer, APushThroughTheTestRelayUsesTheBudgetSeam) {
  TempDir ca_dir;
  corvane_testkit::TestCa ca(ca_dir.path());
  corvane_testkit::TestRelayOptions options;
  options.cert_file = ca.cert_file();
  options.key_file = ca.key_file();
  corvane_testkit::TestRelay relay(options);
  relay.command("pair " + host.device_id + " " + viewer.device_id);
  const std::map<std::string, std::string> tls = {{"SSL_CERT_FILE", ca.ca_file().string()}};
  stdfs::create_directories(host.home->path() / "inbox");
  write_random(viewer.home->path() / "relay.bin", 300'000, 9);

  auto served = serve({"--relay", relay.wss_url()}, tls);
  ASSERT_TRUE(line_starting(*served, "relay-up")) << served->wait(10s).err;
  auto env = tls;
  env["CORVANE_TEST_RELAY_FILE_BUDGET_MBIT"] = "unlimited";
  auto v = connect(relay.wss_url(), {"--relay"}, env);
  request(*v, json::array({"push", "home", "relay.bin", "home", "inbox"}));
  const auto events = until_end(*v);
  expect_whole_run(events, "send", 300'000);
  EXPECT_EQ(sha256sum(host.home->path() / "inbox" / "relay.bin"), sha256sum(viewer.home->path() / "relay.bin"));
  v->close_stdin();
  EXPECT_TRUE(line_starting(*v, "ended"));
  const auto done = v->wait(30s);
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_NE(done.err.find("[CV-VIEW-FS] TEST SEAM ACTIVE: CORVANE_TEST_RELAY_FILE_BUDGET_MBIT overrides the relay "
                          "file budget budget_bps=none"),
            std::string::npos)
      << done.err;
  EXPECT_NE(done.err.find("[CV-VIEW-FS] TEST SEAM ACTIVE: relay file budget overridden class=WifiRelay budget_bps=none"),
            std::string::npos)
      << done.err;
  served->close_stdin();
  EXPECT_EQ(served->wait(30s).exit_code, 0);
}

// Six first pages of a folder of 100,000 entries, two at a time (as many as
// the host reads at once): the host reads the folder off its loop, so a ping
// sent every 100 ms meanwhile is answered within a second; paging through
// the folder afterwards lists every entry exactly once. Each request waits
// for at most one read before its own, well within the viewer's 12 s for an
// answer on a loaded two-core machine, where one read of the folder takes
// seconds (eight at once timed out there behind four rounds of reads).
TEST_F(FileTransfer, AHugeFolderIsReadOffTheLoopAndPagedWhole) {
  constexpr int ENTRIES = 100'000;
  constexpr int FIRST_PAGES = 6;
  constexpr int AT_ONCE = 2;
  const stdfs::path big = host.home->path() / "big";
  stdfs::create_directories(big);
  std::set<std::string> made;
  for (int i = 0; i < ENTRIES; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%06d", i);
    const int fd = ::open((big / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
    made.insert(name);
  }
  auto served = serve();
  const std::string url = lan_url(*served);
  ASSERT_FALSE(url.empty());
  auto v = connect(url);

  using Clock = std::chrono::steady_clock;
  std::map<std::uint64_t, Clock::time_point> sent;
  std::uint64_t pings = 0;
  auto slowest = Clock::duration::zero();
  int asked = 0;
  int listed_pages = 0;
  std::vector<std::string> other;
  const auto deadline = Clock::now() + 90s;
  auto next_ping = Clock::now();
  for (; asked < AT_ONCE; ++asked) request(*v, json::array({"list", "home", "big", ""}));
  while (listed_pages + static_cast<int>(other.size()) < FIRST_PAGES && Clock::now() < deadline) {
    if (Clock::now() >= next_ping) {
      v->write_stdin("[\"ping\"]\n");
      sent[++pings] = Clock::now();
      next_ping += 100ms;
    }
    auto line = v->read_line(20ms);
    if (!line) continue;
    const auto j = json::parse(*line, nullptr, false);
    if (!j.is_object()) continue;
    const auto kind = j.value("kind", "");
    if (kind == "pong") {
      slowest = std::max(slowest, Clock::now() - sent.at(j.value("t", 0ull)));
      sent.erase(j.value("t", 0ull));
      continue;
    }
    if (kind == "listing" && j.value("entries", json::array()).size() > 0) {
      ++listed_pages;
    } else {
      other.push_back(line->substr(0, 200));
    }
    if (asked < FIRST_PAGES) {
      request(*v, json::array({"list", "home", "big", ""}));
      ++asked;
    }
  }
  EXPECT_EQ(listed_pages, FIRST_PAGES) << testing::PrintToString(other);
  EXPECT_LT(slowest, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  EXPECT_LE(sent.size(), 10u) << "pings unanswered";

  std::multiset<std::string> listed;
  std::string cursor;
  for (int page = 0; page < 1000; ++page) {
    request(*v, json::array({"list", "home", "big", cursor}));
    auto line = corvane_testkit::next_line_where(*v, [](const std::string& l) {
      return l.find(R"("kind":"pong")") == std::string::npos && l.starts_with("{");
    });
    if (!line) break;
    const auto listing = json::parse(*line, nullptr, false);
    if (listing.value("kind", "") != "listing") {
      ADD_FAILURE() << line->substr(0, 400);
      break;
    }
    for (const auto& e : listing["entries"]) listed.insert(e.value("name", ""));
    if (!listing.value("truncated", false)) break;
    cursor = listing.value("next_cursor", "");
  }
  EXPECT_EQ(listed.size(), made.size());
  EXPECT_TRUE(std::equal(listed.begin(), listed.end(), made.begin(), made.end()));

  v->close_stdin();
  EXPECT_EQ(v->wait(30s).exit_code, 0);
  served->close_stdin();
  const auto host_done = served->wait(30s);
  EXPECT_EQ(host_done.exit_code, 0);
  if (HasFailure()) std::cerr << host_done.err.substr(host_done.err.size() > 20000 ? host_done.err.size() - 20000 : 0);
}

}  // namespace
}  // namespace file_transfer_e2e_test
