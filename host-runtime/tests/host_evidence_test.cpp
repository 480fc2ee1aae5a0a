// The host's evidence recorder: windows, heartbeats, events, facts and files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <future>
#include <thread>

#include "corvane_host_runtime/evidence.h"
#include "corvane_testkit/temp_dir.h"

namespace host_evidence_test {
namespace {
namespace fs = std::filesystem;
namespace he = corvane_host_runtime::evidence;
namespace ve = corvane_evidence;
using he::AbrWindowFacts;
using he::HeartbeatCounters;
using he::HostEvidence;
using ve::EvVal;

// Drives the recorder through its public calls and reads the results back. begin_session opens a
// live record, heartbeats gather in the accumulators until note_abr_window closes them into a row,
// and end_session, or a begin_session with another id, closes the record. Tests check copies of
// the live record, the list from all_records, or the session files. Saving runs on a worker behind
// the calls, so checks on the files flush first. The two builders below supply fixed figures, so a
// test spells out only the argument it is about.
AbrWindowFacts window(std::optional<std::uint64_t> cap_total = std::nullopt) {
  AbrWindowFacts w;
  w.transport_class = "Lan";
  w.blocked_by = "None";
  w.window_s = 1;
  w.offered_bps = 1e6;
  w.cap_skipped_total = cap_total;
  return w;
}

// A first or last of -1 means no sequence number on that side. With acct false the whole
// accounting group is absent, and first and last go with it.
HeartbeatCounters beat(std::uint64_t depth, std::int64_t first = -1, std::int64_t last = -1, bool acct = true) {
  HeartbeatCounters c;
  c.depth_peak_b = depth;
  c.written_bytes = 1000;
  c.write_blocked_ms = 5;
  if (acct) c.accounting = HeartbeatCounters::Accounting{2000, 2, 1500, 3, 100, 50, first, last};
  return c;
}

// The first CPU figure is the number of the call, so a row shows which sample it holds. The count
// lives with the test because the recorder owns the sampler; that int must outlive the recorder.
class FakeSampler final : public he::SystemSampler {
 public:
  explicit FakeSampler(int* calls) : calls_(calls) {}
  he::SysSample sample() override {
    ++*calls_;
    return he::SysSample{static_cast<std::uint32_t>(*calls_), 100, 50, 300, "nominal"};
  }

 private:
  int* calls_;
};

// Needs a live record with at least one row. The reference points into one copy per thread, so the
// next call on the same thread overwrites it: read everything needed from one row before asking
// for another.
const he::HostRow& last_row(const HostEvidence& ev) {
  static thread_local he::HostRecord copy;
  copy = *ev.live_record();
  return copy.rows.back();
}

TEST(HostEvidence, NothingWithoutALiveRecord) {
  int calls = 0;
  // Sampling is on here, so a count still at 0 further down shows that a window without a live
  // record takes no sample.
  auto ev = HostEvidence::create(std::nullopt, true, std::make_unique<FakeSampler>(&calls));
  ev.note_heartbeat(beat(5));
  ev.note_abr_window(window(10), 0);
  ev.note_class("session-start", "wifi", "macos", "Lan", "r", 1, 2, 3);
  ev.note_host_busy(true, 1, 0, std::nullopt, std::nullopt);
  ev.note_input({}, {});
  ev.note_input_release({});
  EXPECT_EQ(ev.accumulators(), he::WindowAccumulators{});
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(ev.live_record());
  EXPECT_TRUE(ev.all_records().empty());
  // The baseline was not set by the window above: the first live window gives 0.
  ev.begin_session("s1", std::string(""), "relay");
  // Had the total of 10 from the ignored window been kept, this row would show 15.
  ev.note_abr_window(window(25), 0);
  EXPECT_EQ(last_row(ev).cap_skipped, 0u);
  EXPECT_EQ(ev.live_record()->peer_device_id, std::nullopt);  // empty peer id is none
  EXPECT_EQ(ev.live_record()->facts.at("transport"), EvVal(std::string("relay-ws")));
  EXPECT_EQ(ev.live_record()->events.front().type, "session_start");
}

TEST(HostEvidence, CapSkippedDifferences) {
  auto ev = HostEvidence::create(std::nullopt, false);
  ev.begin_session("s", std::nullopt, "lan");
  std::vector<std::optional<std::uint32_t>> seen;
  // Each row holds the growth since the previous total. 10 has no baseline and gives 0, 25 gives
  // 15, 25 again gives 0, and the drop to 5 gives 0 instead of wrapping. A missing total gives no
  // figure and also clears the baseline, so 7 gives 0 and not 2. The last difference exceeds 32
  // bits and is capped.
  for (std::optional<std::uint64_t> total : {std::optional<std::uint64_t>(10), std::optional<std::uint64_t>(25),
                                             std::optional<std::uint64_t>(25), std::optional<std::uint64_t>(5),
                                             std::optional<std::uint64_t>(), std::optional<std::uint64_t>(7),
                                             std::optional<std::uint64_t>(1ull << 40)}) {
    ev.note_abr_window(window(total), 0);
    seen.push_back(last_row(ev).cap_skipped);
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::uint32_t>>{0u, 15u, 0u, 0u, std::nullopt, 0u, UINT32_MAX}));
}

TEST(HostEvidence, HeartbeatsFillTheNextRow) {
  auto ev = HostEvidence::create(std::nullopt, false);
  ev.begin_session("s", std::nullopt, "lan");
  // The sequence range is gathered over the window with -1 left out: the lows 17 and 40 give 17,
  // the highs 20 and 45 give 45. The 50 and 60 of the fourth heartbeat don't count, as it has no
  // accounting group.
  ev.note_heartbeat(beat(9000, -1, 20));
  ev.note_heartbeat(beat(300, 17, -1));
  ev.note_heartbeat(beat(450, 40, 45, true));
  ev.note_heartbeat(beat(700, 50, 60, false));  // no accounting group
  auto acc = ev.accumulators();
  EXPECT_EQ(acc.heartbeats, 4u);
  EXPECT_EQ(acc.acct_heartbeats, 3u);
  ev.note_abr_window(window(), 0);
  const auto& r = last_row(ev);
  EXPECT_EQ(r.depth_peak_b, 700u);  // the latest heartbeat wins
  EXPECT_EQ(r.vseq_lo, 17);
  EXPECT_EQ(r.vseq_hi, 45);
  // Written bytes and blocked time add up over all four heartbeats, 4 x 1000 bytes and 4 x 5 ms.
  // The accounting sums cover only the three that carry the group: 3 x 2000 bytes, 3 x 2 frames
  // and 3 x 3 messages.
  EXPECT_EQ(r.written_kb, 4u);
  EXPECT_EQ(r.write_blocked_ms, 20u);
  EXPECT_EQ(r.acct_enc_kb, 6u);
  EXPECT_EQ(r.acct_enc_frames, 6u);
  EXPECT_EQ(r.acct_wire_video_msgs, 9u);
  EXPECT_EQ(ev.accumulators(), he::WindowAccumulators{});  // a new window starts empty
  ev.note_heartbeat(beat(1, -1, -1, false));
  ev.note_abr_window(window(), 0);
  EXPECT_EQ(last_row(ev).depth_peak_b, 1u);
  // Without an accounting heartbeat in the window the figure is absent, not 0, so "not reported"
  // stays distinct from "nothing encoded".
  EXPECT_FALSE(last_row(ev).acct_enc_kb);

  // Two depth peaks in one window: the later one, 300.
  ev.note_heartbeat(beat(9000));
  ev.note_heartbeat(beat(300));
  ev.note_abr_window(window(), 0);
  EXPECT_EQ(last_row(ev).depth_peak_b, 300u);
}

TEST(HostEvidence, EndingRules) {
  auto ev = HostEvidence::create(std::nullopt, false);
  ev.begin_session("s", std::nullopt, "lan");
  ev.note_abr_window(window(10), 0);
  ev.note_heartbeat(beat(5));
  ev.end_session("other", false);  // not live: no event, but the window starts over
  ASSERT_TRUE(ev.live_record());
  EXPECT_EQ(ev.live_record()->events.size(), 1u);
  EXPECT_EQ(ev.accumulators(), he::WindowAccumulators{});
  // With the baseline of 10 still in place, a total of 30 would give 20.
  ev.note_abr_window(window(30), 0);
  EXPECT_EQ(last_row(ev).cap_skipped, 0u);  // the baseline was forgotten

  ev.note_heartbeat(beat(5));
  ev.begin_session("s", std::nullopt, "relay");  // same id: record kept, window emptied
  EXPECT_EQ(ev.live_record()->rows.size(), 2u);
  // The repeated begin passed "relay", yet the record keeps the transport it was opened with.
  EXPECT_EQ(ev.live_record()->facts.at("transport"), EvVal(std::string("lan")));
  EXPECT_EQ(ev.accumulators(), he::WindowAccumulators{});

  // The flag picks the reason: true records "superseded", false "session_end". A session pushed
  // out by a begin with another id gets "unknown".
  ev.end_session("s", true);
  EXPECT_FALSE(ev.live_record());
  auto all = ev.all_records();  // no folder: from memory
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].superseded);
  EXPECT_EQ(all[0].end_reason, "superseded");
  EXPECT_EQ(all[0].events.back().type, "session_end");
  EXPECT_EQ(all[0].events.back().fields.at("end_reason"), EvVal(std::string("superseded")));

  ev.begin_session("t", std::nullopt, "lan");
  ev.begin_session("u", std::nullopt, "lan");  // another id ends "t" as unknown
  ev.end_session("u", false);
  all = ev.all_records();
  ASSERT_EQ(all.size(), 3u);
  // Sessions are looked up by id, so the checks don't depend on the order of the list.
  for (const auto& r : all) {
    if (r.session_id == "t") {
      EXPECT_EQ(r.end_reason, "unknown");
    }
    if (r.session_id == "u") {
      EXPECT_EQ(r.events.back().fields.at("end_reason"), EvVal(std::string("session_end")));
    }
  }
}

TEST(HostEvidence, ClassAndBusyEvents) {
  auto ev = HostEvidence::create(std::nullopt, false);
  ev.begin_session("s", std::nullopt, "lan");
  // Rates go in as bits per second and are rounded to the nearest kbps: 1499 becomes 1 and 1500
  // becomes 2. The absent third rate leaves its key out, which the comparison of the whole map
  // below confirms.
  ev.note_class("session-start", "wifi", "macos", "WifiRelay", "client_facts", 1499, 1500, std::nullopt);
  // A negative or NaN rate is dropped with its key, while the valid one beside it is still
  // recorded.
  ev.note_class("class-change", "wifi", "linux", "Lan", "probe", -1, std::nan(""), 2.5e6);
  ev.note_host_busy(false, 0, 1200, std::nullopt, 35);
  ev.note_host_busy(true, 3, 0, 910, std::nullopt);
  const auto r = *ev.live_record();
  // The session_start event comes first, so the four noted here sit at indexes 1 to 4.
  ASSERT_EQ(r.events.size(), 5u);
  using M = ve::EvMap;
  EXPECT_EQ(r.events[1].type, "class");
  EXPECT_EQ(r.events[1].fields, (M{{"class", std::string("WifiRelay")}, {"event", std::string("session-start")},
                                    {"link_class", std::string("wifi")}, {"platform", std::string("macos")},
                                    {"r_max_kbps", std::int64_t{2}}, {"r_min_kbps", std::int64_t{1}},
                                    {"reason", std::string("client_facts")}}));
  EXPECT_FALSE(r.events[2].fields.contains("r_min_kbps"));
  EXPECT_FALSE(r.events[2].fields.contains("r_max_kbps"));
  EXPECT_EQ(r.events[2].fields.at("r_hat_kbps"), EvVal(std::int64_t{2500}));
  // Facts hold only the latest class and platform; the earlier ones survive in their events.
  EXPECT_EQ(r.facts.at("class"), EvVal(std::string("Lan")));
  EXPECT_EQ(r.facts.at("platform"), EvVal(std::string("linux")));
  EXPECT_EQ(r.events[3].type, "host_busy");
  EXPECT_EQ(r.events[3].fields, (M{{"cpu_proc_pct10", std::int64_t{35}}, {"reason", std::string("cpu_other_apps")},
                                    {"severity", std::int64_t{0}}, {"state", std::string("clear")},
                                    {"state_ms", std::int64_t{1200}}}));
  EXPECT_EQ(r.events[4].fields.at("state"), EvVal(std::string("busy")));
  EXPECT_EQ(r.events[4].fields.at("cpu_sys_pct10"), EvVal(std::int64_t{910}));
  EXPECT_FALSE(r.events[4].fields.contains("cpu_proc_pct10"));
}

TEST(HostEvidence, SystemSamples) {
  auto off = HostEvidence::create(std::nullopt, false);
  off.begin_session("s", std::nullopt, "lan");
  EXPECT_EQ(off.sample_system(), he::SysSample{});
  off.note_abr_window(window(), 0);
  const auto& r = last_row(off);
  // This tests for presence, so a figure recorded as 0 would fail it too.
  EXPECT_FALSE(r.cpu_proc_pct10 || r.cpu_sys_pct10 || r.load1_x100 || r.rss_mb || r.thermal);

  int calls = 0;
  auto on = HostEvidence::create(std::nullopt, true, std::make_unique<FakeSampler>(&calls));
  on.begin_session("s", std::nullopt, "lan");
  // The recorder keeps this sample for the next row, which is why the window that follows leaves
  // the count at 1.
  EXPECT_EQ(on.sample_system().cpu_proc_pct10, 1u);
  on.note_abr_window(window(), 0);  // uses the kept sample, takes none
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(last_row(on).cpu_proc_pct10, 1u);
  on.note_abr_window(window(), 0);  // kept sample used once: a new one
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(last_row(on).cpu_proc_pct10, 2u);
  EXPECT_EQ(last_row(on).thermal, "nominal");
}

TEST(HostEvidence, WindowFactsAndInputFacts) {
  auto ev = HostEvidence::create(std::nullopt, false);
  ev.begin_session("s", std::nullopt, "lan");
  // 3 is still a sink and 4 is the first value past it; larger values must fall back to "unknown".
  struct Case {
    std::uint8_t semantics;
    const char* word;
  } cases[] = {{0, "decoded"}, {1, "sink"}, {3, "sink"}, {4, "unknown"}, {200, "unknown"}};
  for (const auto& c : cases) {
    AbrWindowFacts w = window();
    w.encoder_backend = corvane_host_core::traits::EncoderBackendKind::VideoToolbox;
    w.codec = 2;
    ev.note_abr_window(w, c.semantics);
    EXPECT_EQ(ev.live_record()->facts.at("decode_semantics"), EvVal(std::string(c.word))) << int(c.semantics);
  }
  auto facts = ev.live_record()->facts;
  EXPECT_EQ(facts.at("enc_backend"), EvVal(std::int64_t{3}));
  EXPECT_EQ(facts.at("enc_pps_cap"), EvVal(std::int64_t{INT64_MAX}));  // no cap
  EXPECT_EQ(facts.at("codec"), EvVal(std::int64_t{2}));

  he::InputCounters counters;
  // Facts are signed 64-bit, so a larger counter is held at INT64_MAX instead of turning negative.
  counters.mouse_moves = UINT64_MAX;
  counters.injected = 12;
  counters.view_only_drop_scroll = 4;
  counters.last_reject = corvane_host_core::session::InjectReject::OutsideDisplay;
  he::InputSessionFacts sf;
  sf.view_only_at_end = true;
  sf.accessibility_trusted = false;
  ev.note_input(counters, sf);
  ev.note_input_release({1, 2, 3, 4});
  facts = ev.live_record()->facts;
  EXPECT_EQ(facts.at("in_mouse_moves"), EvVal(std::int64_t{INT64_MAX}));
  EXPECT_EQ(facts.at("in_injected"), EvVal(std::int64_t{12}));
  EXPECT_EQ(facts.at("in_vo_drop_scroll"), EvVal(std::int64_t{4}));
  EXPECT_EQ(facts.at("in_last_reject"), EvVal(std::string("outside_display")));
  EXPECT_EQ(facts.at("in_view_only_at_end"), EvVal(std::int64_t{1}));
  // Booleans are stored as 1 or 0. A known false is therefore a 0, while the settings left unset
  // in this call have no key at all.
  EXPECT_EQ(facts.at("in_ax_trusted"), EvVal(std::int64_t{0}));
  EXPECT_FALSE(facts.contains("in_screen_recording"));
  EXPECT_FALSE(facts.contains("in_disp_w"));
  EXPECT_FALSE(facts.contains("in_local_cursor"));
  EXPECT_EQ(facts.at("in_release_keys_down"), EvVal(std::int64_t{1}));
  EXPECT_EQ(facts.at("in_release_button_posts"), EvVal(std::int64_t{4}));
  sf.display_size = he::InputSessionFacts::DisplaySize{2560, 1440};
  sf.local_cursor = true;
  // Fresh counters replace the old ones: the earlier "outside_display" must give way to "none".
  ev.note_input(he::InputCounters{}, sf);
  facts = ev.live_record()->facts;
  EXPECT_EQ(facts.at("in_last_reject"), EvVal(std::string("none")));
  EXPECT_EQ(facts.at("in_disp_w"), EvVal(std::int64_t{2560}));
  EXPECT_EQ(facts.at("in_local_cursor"), EvVal(std::int64_t{1}));
}

TEST(HostEvidence, FileWrittenAtBeginEverySixtiethRowAndEnd) {
  corvane_testkit::TempDir tmp;
  auto ev = HostEvidence::create(tmp.path() / "host", false);
  ev.begin_session("host-s1", std::string("peer-1"), "relay");
  ev.flush();
  const fs::path file = tmp.path() / "host" / "session-host-s1.json";
  ASSERT_TRUE(fs::exists(file));
  // flush waits for writes already queued but does not queue one for newer rows. That is why 59
  // rows still read as 0 on disk after it, and the 60th brings all 60 at once.
  auto rows_on_disk = [&] {
    ev.flush();
    return ve::load_records<he::HostRow>(tmp.path() / "host").at(0).rows.size();
  };
  for (int i = 0; i < 59; ++i) ev.note_abr_window(window(), 0);
  EXPECT_EQ(rows_on_disk(), 0u);
  ev.note_abr_window(window(), 0);
  EXPECT_EQ(rows_on_disk(), 60u);
  ev.note_abr_window(window(), 0);
  // The live record wins over its file.
  EXPECT_EQ(ev.all_records().at(0).rows.size(), 61u);
  // Ending saves the record again, which brings the 61st row to disk without waiting for row 120.
  ev.end_session("host-s1", false);
  ev.flush();
  auto on_disk = ve::load_records<he::HostRow>(tmp.path() / "host");
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].rows.size(), 61u);
  EXPECT_EQ(on_disk[0].peer_device_id, "peer-1");
  EXPECT_EQ(on_disk[0].end_reason, "session_end");
  EXPECT_EQ(ev.all_records().size(), 1u);
  // A new session's count starts over.
  ev.begin_session("host-s2", std::nullopt, "lan");
  // If the count carried over from the 61 rows before, the 59th row here would be the 120th and
  // would trigger a save.
  for (int i = 0; i < 59; ++i) ev.note_abr_window(window(), 0);
  ev.flush();
  EXPECT_EQ(ve::load_records<he::HostRow>(tmp.path() / "host").size(), 2u);
  for (const auto& r : ve::load_records<he::HostRow>(tmp.path() / "host")) {
    if (r.session_id == "host-s2") {
      EXPECT_EQ(r.rows.size(), 0u);
    }
  }
}

TEST(HostEvidence, ConcurrentCallersSeeWholeRecords) {
  corvane_testkit::TempDir tmp;
  auto ev = HostEvidence::create(tmp.path(), false);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      for (const auto& r : ev.all_records()) EXPECT_FALSE(r.session_id.empty());
    }
  });
  for (int s = 0; s < 4; ++s) {
    ev.begin_session("c" + std::to_string(s), std::nullopt, "relay");
    // 130 rows pass the save points at 60 and 120, so saves happen in mid-session as well as at
    // both ends while the reader runs.
    for (int i = 0; i < 130; ++i) {
      ev.note_heartbeat(beat(1));
      ev.note_abr_window(window(), 0);
    }
    ev.end_session("c" + std::to_string(s), false);
  }
  stop = true;
  reader.join();
  auto all = ev.all_records();
  ASSERT_EQ(all.size(), 4u);
  for (const auto& r : all) EXPECT_EQ(r.rows.size(), 130u) << r.session_id;
}

// A reader stuck in the file system (here: a record "file" that is a FIFO
// nobody writes to, as a hung network mount would be) holds the file lock.
// The loop's calls, file work included, still return at once; the work waits
// on the recorder's worker, and every record reaches the readers and the disk.
TEST(HostEvidence, AStalledReaderNeverStallsTheLoop) {
  corvane_testkit::TempDir tmp;
  const fs::path dir = tmp.path() / "host";
  fs::create_directories(dir);
  const fs::path fifo = dir / "session-stuck.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto ev = HostEvidence::create(dir, false);

  auto first = std::async(std::launch::async, [&] { return ev.all_records(); });
  // The reader has the FIFO open (and blocks reading it) once a writer can open it.
  int writer = -1;
  for (int i = 0; i < 1000 && writer < 0; ++i) {
    // Opening a FIFO for writing with O_NONBLOCK fails until some reader has it open, so success
    // proves the reader got there. The open descriptor then keeps that reader blocked, since it
    // sees no end of file. The tries last about 10 s.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(writer, 0) << "the reader never opened the record files";

  auto loop = std::async(std::launch::async, [&] {
    ev.begin_session("s1", std::nullopt, "lan");
    // 60 rows reach the periodic save, so all three occasions for file work, begin, sixtieth row
    // and end, fall while the reader is stuck.
    for (int i = 0; i < 60; ++i) ev.note_abr_window(window(), 0);
    ev.end_session("s1", false);
  });
  const bool returned = loop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // EXPECT, not ASSERT: returning here would leave the FIFO's writer open, and the futures'
  // destructors would wait forever for the blocked reader.
  EXPECT_TRUE(returned) << "the loop waited for the reader's file lock";
  // A second reader, also held up behind the first, still sees the session.
  auto second = std::async(std::launch::async, [&] { return ev.all_records(); });

  ::unlink(fifo.c_str());
  ::close(writer);  // the first reader reads an empty "file" and passes it over
  EXPECT_TRUE(first.get().empty());
  loop.get();
  auto seen = second.get();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].session_id, "s1");
  EXPECT_EQ(seen[0].rows.size(), 60u);
  ev.flush();
  // The FIFO's name had to be removed before this direct read of the folder, as opening it with no
  // writer left would block.
  auto on_disk = ve::load_records<he::HostRow>(dir);
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].end_reason, "session_end");
  EXPECT_EQ(on_disk[0].rows.size(), 60u);
}

// While the worker writes, a reader sees every session that ended before it
// asked: from memory while its write is pending, from its file afterwards.
TEST(HostEvidence, ReadersNeverMissARecordOnItsWayToDisk) {
  corvane_testkit::TempDir tmp;
  auto ev = HostEvidence::create(tmp.path(), false);
  constexpr int kSessions = 8;  // fewer than the ten always kept
  std::atomic<int> ended{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      // The count must be read before the records. The other way round, a session ending between
      // the two reads would be reported missing by mistake.
      const int before = ended.load();
      const auto all = ev.all_records();
      for (int s = 0; s < before; ++s) {
        const std::string id = "r" + std::to_string(s);
        const bool found = std::ranges::any_of(all, [&](const he::HostRecord& r) {
          // The id alone is not enough: the save at row 60 leaves a file for the session that has
          // no end time yet.
          return r.session_id == id && r.ended_unix_ms.has_value();
        });
        EXPECT_TRUE(found) << id << " missing after it ended";
        if (!found) return;
      }
    }
  });
  for (int s = 0; s < kSessions; ++s) {
    ev.begin_session("r" + std::to_string(s), std::nullopt, "relay");
    // 70 rows put an unfinished copy on disk before the end, so a reader that preferred this file
    // to the pending write would be caught.
    for (int i = 0; i < 70; ++i) ev.note_abr_window(window(), 0);
    ev.end_session("r" + std::to_string(s), false);
    // Raised only after end_session has returned, because the reader demands every session below
    // this number.
    ended = s + 1;
  }
  // The reader keeps checking during the flush, which covers the moment when records pass from
  // memory to their files.
  ev.flush();
  stop = true;
  reader.join();
  EXPECT_EQ(ve::load_records<he::HostRow>(tmp.path()).size(), static_cast<std::size_t>(kSessions));
}

}  // namespace

namespace {

// The process-wide recorder: one for the process, under root/host. (Each test
// runs in a process of its own under CTest.)
TEST(HostEvidenceGlobal, OneRecorderUnderTheRoot) {
  corvane_testkit::TempDir tmp;
  // Set before the first global() call, because the shared recorder's folder is taken from this
  // root.
  ve::configure_evidence_root(tmp.path());
  auto a = HostEvidence::global();
  auto b = HostEvidence::global();
  a.begin_session("g-1", std::nullopt, "lan");
  EXPECT_TRUE(b.live_record());  // the same recorder
  b.flush();
  EXPECT_TRUE(fs::exists(tmp.path() / "host" / "session-g-1.json"));
  b.end_session("g-1", false);
  EXPECT_FALSE(a.live_record());
  b.flush();  // the end's write lands before the folder goes, not in a new one after
}

}  // namespace
}  // namespace host_evidence_test
