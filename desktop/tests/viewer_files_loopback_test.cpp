// Both ends of a file transfer in one process on a virtual clock: the host's
// file service and the viewer's ViewerFsState, each on the Linux file
// provider over a temporary folder of its own, joined by a seeded link that
// can drop, duplicate, delay and corrupt frames. Every run ends with equal
// SHA-256 on both sides or with exactly one failed event carrying the
// reason, and never leaves a part file or a reservation behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

#include "corvane_desktop/viewer_files.h"
#include "corvane_platform_linux/files.h"
#include "corvane_host_runtime/blob_files.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/fs_frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/link_sim.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/virtual_clock.h"

namespace viewer_files_loopback_test {
namespace {

namespace vf = corvane_desktop::viewer_files;
namespace bf = corvane_host_runtime::blob_files;
namespace blob = corvane_proto::blob;
namespace mt = corvane_proto::msg_type;
namespace stdfs = std::filesystem;
using corvane_testkit::SimFrame;
using corvane_testkit::SimLink;
using vf::FsRequest;
using vf::FsUiEvent;

// Both engines are built with this same session id, so the two belong to one session.
constexpr const char* kSid = "loop-session";
// Each engine is given the other side's bits: the viewer is constructed with kHostCaps and the
// host with kViewerCaps. The two sets share 0x02 and differ in the second bit.
constexpr std::uint8_t kHostCaps = 0x02 | 0x04;
constexpr std::uint8_t kViewerCaps = 0x02 | 0x08;

// The range is inclusive and relies on the blob message types being numbered without a gap between
// offer and abort. A frame outside it goes to the fs_frame decoder instead.
bool is_blob(std::uint8_t type) { return type >= mt::BLOB_OFFER && type <= mt::BLOB_ABORT; }

// One generator draw per byte, of which the low eight bits are kept. The same seed gives the same
// content, so a failing run can be repeated.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

corvane_platform_linux::files::FilesLayout layout_of(const stdfs::path& home) {
  corvane_platform_linux::files::FilesLayout l;
  l.home = home;
  return l;
}

// Names under `dir`, recursively, relative to it.
std::set<std::string> tree(const stdfs::path& dir) {
  // Holds folders as well as files, so an empty set means that nothing at all is below `dir`. The
  // iterator throws if `dir` does not exist, so callers pass folders that are still there.
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.insert(stdfs::relative(e.path(), dir).string());
  return out;
}

// The two engines never call each other: what one returns is put on a SimLink, and step() hands it
// to the other when it is due. Requests and UI events pass through the free functions of
// viewer_files rather than through the rig, so only one rig should be alive at a time.
struct Loopback {
  // The directions get neighbouring seeds, for example 3 and 4, so that their disturbances are not
  // drawn from the same sequence.
  explicit Loopback(corvane_testkit::LinkParams params = {}, std::uint64_t seed = 1)
      : to_host(params, seed), to_viewer(params, seed + 1),
        host(kSid, std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout_of(host_home.path())),
             bf::Gates{true, true, true}, 0, kViewerCaps, clock) {
    // The pushes land in `inbox`; a pull with an empty destination lands in `Downloads`.
    stdfs::create_directories(host_home.path() / "inbox");
    stdfs::create_directories(viewer_home.path() / "Downloads");
    // The provider is put in the cell before the viewer is built on that cell, which is why
    // `viewer` is an optional filled in here and not in the initialiser list.
    cell.provider = std::make_unique<corvane_platform_linux::files::LinuxFiles>(layout_of(viewer_home.path()));
    viewer.emplace(kSid, kHostCaps, 0, corvane_desktop::viewer_files::parse_relay_file_budget_override(std::nullopt),
                   cell);
    // Events left over from an earlier test would otherwise be collected by this rig's first step
    // and counted as its own.
    vf::clear_events();
    vf::session_ended();
  }
  ~Loopback() {
    vf::clear_events();
    vf::session_ended();
  }

  void to_host_all(const vf::Messages& out) {
    for (const auto& [type, body] : out) send(to_host, type, body);
  }
  void to_viewer_all(const bf::Outbound& out) {
    for (const auto& [type, body] : out) send(to_viewer, type, body);
  }
  // `mangle` works on a copy of the body before the link sees it, so the sender's own data stays
  // intact. It runs for each send, so a chunk sent again is altered again.
  void send(SimLink& link, std::uint8_t type, const corvane_proto::Bytes& body) {
    SimFrame f{type, body};
    if (mangle) mangle(f, &link == &to_host);
    link.send(now(), std::move(f));
  }

  // One millisecond: frames due on both sides, and the 10 ms ticks.
  void step() {
    // The clock moves first, so the whole step sees one instant. The host's side is served before
    // the viewer's, so what the viewer answers here reaches the host in the next step at the
    // earliest.
    clock->advance(std::chrono::milliseconds(1));
    for (auto& f : to_host.due(now())) {
      if (is_blob(f.type)) {
        // A body that does not decode is dropped here and neither engine hears of it.
        if (auto m = blob::decode_message(f.type, f.body)) to_viewer_all(host.on_blob_at(*m, instant()));
      } else if (auto r = corvane_proto::fs_frame::decode(f.type, f.body)) {
        to_viewer_all(host.on_request(*r));
      }
    }
    for (auto& f : to_viewer.due(now())) {
      if (is_blob(f.type)) {
        auto m = blob::decode_message(f.type, f.body);
        // The viewer is asked first whether the message is its own; the host is given each blob
        // message that decodes.
        if (m && viewer->routes_blob(*m)) to_host_all(viewer->on_blob_frame(*m, instant()));
      } else if (auto r = corvane_proto::fs_frame::decode(f.type, f.body)) {
        to_host_all(viewer->on_fs_frame(*r));
      }
    }
    // A queued request waits for this tick. The clock starts at 1000 ms, so the first tick falls
    // on the tenth step, at 1010 ms.
    if (now() % 10 == 0) {
      to_host_all(viewer->drain_requests(instant()));
      to_host_all(viewer->tick(instant()));
      to_viewer_all(host.tick(instant()));
    }
    // Events are collected before the hook runs, so `on_step` can react to a progress event in the
    // very step that raised it.
    for (auto& e : vf::take_events()) events.push_back(std::move(e));
    if (on_step) on_step();
  }

  // Steps until `done` (checked every step) or `limit_ms` of virtual time.
  bool run_until(const std::function<bool()>& done, std::uint64_t limit_ms) {
    // The condition is tested only after a step, so at least one millisecond passes even if it
    // already holds. False means the limit ran out.
    const std::uint64_t end = now() + limit_ms;
    while (now() < end) {
      step();
      if (done()) return true;
    }
    return false;
  }

  // The transfer's end: its completed or failed events.
  std::vector<FsUiEvent> ends() const {
    std::vector<FsUiEvent> out;
    for (const auto& e : events) {
      if (e.kind() == "completed" || e.kind() == "failed") out.push_back(e);
    }
    return out;
  }
  bool ended() const { return !ends().empty(); }
  // Runs on 60 virtual seconds past the end, so that late frames, resends and
  // time-outs of either side would show.
  void settle() { run_until([] { return false; }, 60'000); }

  // Looks for part files at any depth in both homes, then asks both engines whether they still
  // hold a transfer. Call it after the end of a transfer, since a running one would fail it.
  void no_leftovers() const {
    for (const auto* dir : {&host_home, &viewer_home}) {
      for (const auto& name : tree(dir->path())) {
        EXPECT_EQ(name.find(".cvpart"), std::string::npos) << name;
      }
    }
    EXPECT_FALSE(host.recv_present());
    EXPECT_FALSE(host.send_present());
    EXPECT_FALSE(viewer->transfer_running());
  }

  // Declaration order matters: the host's initialiser reads `host_home` and `clock`, so both must
  // stay above `host`, and `cell` must stay above `viewer`, which is built on it.
  corvane_testkit::TempDir host_home, viewer_home;
  // The clock of both sides, the link's reading of it in whole milliseconds,
  // and the engines' instant of it.
  std::shared_ptr<corvane_testkit::VirtualClock> clock =
      std::make_shared<corvane_testkit::VirtualClock>(corvane_core::clock::Instant{} + std::chrono::milliseconds(1000));
  std::uint64_t now() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(clock->now().time_since_epoch()).count());
  }
  corvane_core::clock::Instant instant() const { return clock->now(); }
  SimLink to_host, to_viewer;
  bf::FileService host;
  vf::ProviderCell cell;
  std::optional<vf::ViewerFsState> viewer;
  // Grows over the rig's whole life. A test that runs a second transfer clears it first, or ends()
  // would still report the first one.
  std::vector<FsUiEvent> events;
  std::function<void(SimFrame&, bool to_host)> mangle;
  std::function<void()> on_step;
};

// The 32 raw digest bytes, not hex. Comparing digests keeps a mismatch from printing over a
// megabyte of file content.
std::string sha_of(const std::string& s) {
  const auto d = corvane_core::hash::sha256(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return std::string(d.begin(), d.end());
}

// Null unless there is exactly one end and it is a failure. The pointer goes into `ends`, so the
// caller keeps that vector in a local for as long as it reads the result.
const FsUiEvent::Failed* the_failure(const std::vector<FsUiEvent>& ends) {
  if (ends.size() != 1) return nullptr;
  return std::get_if<FsUiEvent::Failed>(&ends[0].value);
}

// ---------------------------------------------------------------- disturbed links

TEST(ViewerFilesLoopback, DroppedDuplicatedAndReorderedChunksAndAcksStillComplete) {
  corvane_testkit::LinkParams p;
  p.loss = 0.08;
  p.duplicate = 0.08;
  p.min_delay = 1;
  // A frame sent at t with a delay of 12 arrives at t+12, while one sent a millisecond later with
  // a delay of 1 arrives at t+2 and overtakes it.
  p.max_delay = 12;  // reorders
  p.disturbs = [](std::uint8_t t) { return t == mt::BLOB_CHUNK || t == mt::BLOB_ACK; };
  for (const std::uint64_t seed : {3u, 17u, 29u}) {
    SCOPED_TRACE(seed);
    Loopback rig(p, seed);
    // 1,280,123 bytes: twenty times 64000 and a remainder, so the last chunk is a short one. The
    // file pulled below also has a remainder, of 5 bytes.
    const std::string up = random_bytes(64000 * 20 + 123, seed);
    const std::string down = random_bytes(64000 * 17 + 5, seed + 100);
    corvane_testkit::write_file(rig.viewer_home.path() / "up.bin", up);
    corvane_testkit::write_file(rig.host_home.path() / "down.bin", down);

    vf::queue_request(FsRequest{FsRequest::Push{"home", "up.bin", "home", "inbox"}});
    ASSERT_TRUE(rig.run_until([&] { return rig.ended(); }, 120'000));
    ASSERT_EQ(rig.ends().size(), 1u);
    ASSERT_EQ(rig.ends()[0].kind(), "completed") << rig.ends()[0].dump();
    EXPECT_EQ(sha_of(corvane_testkit::read_file(rig.host_home.path() / "inbox" / "up.bin")), sha_of(up));

    // Without this, ended() would hold at once on the push's completed event and the pull would
    // not be waited for.
    rig.events.clear();
    vf::queue_request(FsRequest{FsRequest::Pull{"home", "down.bin", "", ""}});
    ASSERT_TRUE(rig.run_until([&] { return rig.ended(); }, 120'000));
    ASSERT_EQ(rig.ends().size(), 1u);
    ASSERT_EQ(rig.ends()[0].kind(), "completed") << rig.ends()[0].dump();
    EXPECT_EQ(sha_of(corvane_testkit::read_file(rig.viewer_home.path() / "Downloads" / "down.bin")), sha_of(down));
    // Duplicates and late frames may still be on the links; after they have drained there must
    // still be just the one end.
    rig.settle();
    EXPECT_EQ(rig.ends().size(), 1u);
    rig.no_leftovers();
  }
}

TEST(ViewerFilesLoopback, LostAcksAloneStillComplete) {
  corvane_testkit::LinkParams p;
  p.loss = 0.3;
  p.disturbs = [](std::uint8_t t) { return t == mt::BLOB_ACK; };
  Loopback rig(p, 5);
  // Exactly nine times 64000 bytes, so here the last chunk is a full one.
  const std::string up = random_bytes(64000 * 9, 5);
  corvane_testkit::write_file(rig.viewer_home.path() / "acks.bin", up);
  vf::queue_request(FsRequest{FsRequest::Push{"home", "acks.bin", "home", "inbox"}});
  ASSERT_TRUE(rig.run_until([&] { return rig.ended(); }, 120'000));
  ASSERT_EQ(rig.ends()[0].kind(), "completed") << rig.ends()[0].dump();
  EXPECT_EQ(corvane_testkit::read_file(rig.host_home.path() / "inbox" / "acks.bin"), up);
  rig.no_leftovers();
}

// ---------------------------------------------------------------- failures

struct FailureCase {
  const char* name;
  bool push;
  // Sets the failure up on the rig once the transfer runs.
  std::function<void(Loopback&)> arm;
  // The text the viewer's failed event must carry. `dir` is seen from the viewer too: "send" for a
  // push, "receive" for a pull.
  std::string reason;
  std::string dir;
};

TEST(ViewerFilesLoopback, EachFailureEndsWithExactlyOneFailedEventAndNoLeftovers) {
  const std::vector<FailureCase> cases = {
      {"corrupted chunk of a push", true,
       [](Loopback& r) {
         // Flips one bit and encodes the chunk again, so the frame still decodes and the wrong
         // byte reaches the receiving engine instead of being dropped on the way.
         r.mangle = [](SimFrame& f, bool to_host) {
           if (!to_host || f.type != mt::BLOB_CHUNK) return;
           auto c = blob::decode_chunk(f.body);
           if (c && c->index == 3) {
             c->data[7] ^= 0x40;
             f.body = *blob::encode_chunk(*c);
           }
         };
       },
       "the host rejected the file", "send"},
      {"corrupted chunk of a pull", false,
       [](Loopback& r) {
         // Now the viewer is the receiver and finds the damage itself, hence a different reason
         // from the push's.
         r.mangle = [](SimFrame& f, bool to_host) {
           if (to_host || f.type != mt::BLOB_CHUNK) return;
           auto c = blob::decode_chunk(f.body);
           if (c && c->index == 2) {
             c->data[1] ^= 1;
             f.body = *blob::encode_chunk(*c);
           }
         };
       },
       "verification failed", "receive"},
      {"a 30 s stall of a push", true,
       [](Loopback& r) {
         // The chunks arrive, but the sending viewer never hears an acknowledgement.
         r.to_viewer.drop = [](const SimFrame& f, std::uint64_t) { return f.type == mt::BLOB_ACK; };
       },
       "timed out", "send"},
      {"a 30 s stall of a pull", false,
       [](Loopback& r) {
         // Chunks 0 to 3 pass and later ones are lost however often they are sent, so the pull
         // starts properly and then stalls. Other frame types give nullopt and are let through.
         r.to_viewer.drop = [](const SimFrame& f, std::uint64_t) {
           auto c = f.type == mt::BLOB_CHUNK ? blob::decode_chunk(f.body) : std::nullopt;
           return c && c->index >= 4;
         };
       },
       "timed out", "receive"},
      {"cancel of a push", true,
       [](Loopback& r) {
         r.on_step = [&r] {
           // Waits until the host holds its receiving state as well, so the cancel has something
           // to clean up on both sides. The request itself is picked up at the next 10 ms tick.
           if (r.host.recv_present() && !r.events.empty() && r.events.back().kind() == "progress") {
             vf::queue_request(FsRequest{FsRequest::Cancel{}});
             r.on_step = nullptr;
           }
         };
       },
       "cancelled", "send"},
      {"cancel of a pull", false,
       [](Loopback& r) {
         r.on_step = [&r] {
           if (!r.events.empty() && r.events.back().kind() == "progress") {
             vf::queue_request(FsRequest{FsRequest::Cancel{}});
             r.on_step = nullptr;
           }
         };
       },
       "cancelled", "receive"},
      {"the host file changes mid-pull", false,
       [](Loopback& r) {
         r.on_step = [&r] {
           if (!r.events.empty() && r.events.back().kind() == "progress") {
             // The temporary stream closes at the end of the statement, so the four extra bytes
             // are in the file before the next step.
             std::ofstream(r.host_home.path() / "file.bin", std::ios::app) << "more";
             r.on_step = nullptr;
           }
         };
       },
       "aborted by the host", "receive"},
  };
  // A 3 ms link and 40 chunks: the transfer runs for several ticks, so a
  // cancel or a change lands while it streams.
  corvane_testkit::LinkParams slow;
  // Equal bounds give a fixed delay, so nothing is reordered.
  slow.min_delay = slow.max_delay = 3;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback rig(slow);
    const std::string content = random_bytes(64000 * 40 + 9, 77);
    if (c.push) {
      corvane_testkit::write_file(rig.viewer_home.path() / "file.bin", content);
      vf::queue_request(FsRequest{FsRequest::Push{"home", "file.bin", "home", "inbox"}});
    } else {
      corvane_testkit::write_file(rig.host_home.path() / "file.bin", content);
      vf::queue_request(FsRequest{FsRequest::Pull{"home", "file.bin", "", ""}});
    }
    // The hooks go in after the request is queued but before the first step, so they see the
    // transfer from its first frame. Those that need it running wait for a progress event
    // themselves.
    c.arm(rig);
    ASSERT_TRUE(rig.run_until([&] { return rig.ended(); }, 120'000));
    // Running on before the ends are read lets a second failed event show up; the_failure() would
    // then return null.
    rig.settle();
    const auto ends = rig.ends();
    const auto* failed = the_failure(ends);
    ASSERT_NE(failed, nullptr) << (ends.empty() ? std::string("no end") : ends[0].dump() + " of " + std::to_string(ends.size()));
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_EQ(failed->dir, c.dir);
    EXPECT_GE(failed->xfer_id, 0x8000'0000u);
    rig.no_leftovers();
    // The destination holds nothing of the transfer.
    if (c.push) {
      // Stricter than no_leftovers(): a finished file under its proper name would fail here too.
      EXPECT_TRUE(tree(rig.host_home.path() / "inbox").empty());
    } else {
      EXPECT_TRUE(tree(rig.viewer_home.path() / "Downloads").empty());
    }
  }
}

TEST(ViewerFilesLoopback, TheSessionEndingEndsTransfersSilently) {
  for (const bool push : {true, false}) {
    SCOPED_TRACE(push);
    Loopback rig;
    const std::string content = random_bytes(64000 * 12, 78);
    if (push) {
      corvane_testkit::write_file(rig.viewer_home.path() / "file.bin", content);
      vf::queue_request(FsRequest{FsRequest::Push{"home", "file.bin", "home", "inbox"}});
    } else {
      corvane_testkit::write_file(rig.host_home.path() / "file.bin", content);
      vf::queue_request(FsRequest{FsRequest::Pull{"home", "file.bin", "", ""}});
    }
    // Both sides must be in the middle of the transfer when they are shut down.
    ASSERT_TRUE(rig.run_until([&] { return !rig.events.empty() && rig.events.back().kind() == "progress"; }, 10'000));
    // Drops the progress seen so far, so whatever is found after settling was raised by the
    // shutdown or later.
    rig.events.clear();
    rig.viewer->shutdown();
    rig.host.shutdown();
    rig.settle();
    // The streamed part is evaluated only when the check fails, so the empty vector is not
    // indexed.
    EXPECT_TRUE(rig.events.empty()) << rig.events[0].dump();
    rig.no_leftovers();
    EXPECT_TRUE(tree(rig.host_home.path() / "inbox").empty());
    EXPECT_TRUE(tree(rig.viewer_home.path() / "Downloads").empty());
  }
}

TEST(ViewerFilesLoopback, APullWhoseCommitFailsTellsTheHostWithTheToken) {
  Loopback rig;
  const std::string content = random_bytes(64000 * 6, 79);
  corvane_testkit::write_file(rig.host_home.path() / "file.bin", content);
  stdfs::create_directories(rig.viewer_home.path() / "landing");
  // Names its destination, unlike the other pulls, so the test can remove that folder without
  // touching `Downloads`.
  vf::queue_request(FsRequest{FsRequest::Pull{"home", "file.bin", "home", "landing"}});
  // The landing folder disappears while the file streams in: the rename at
  // the commit finds nothing to rename.
  rig.on_step = [&] {
    if (!rig.events.empty() && rig.events.back().kind() == "progress") {
      stdfs::remove_all(rig.viewer_home.path() / "landing");
      rig.on_step = nullptr;
    }
  };
  ASSERT_TRUE(rig.run_until([&] { return rig.ended(); }, 60'000));
  rig.settle();
  const auto ends = rig.ends();
    const auto* failed = the_failure(ends);
  ASSERT_NE(failed, nullptr) << rig.ends().size();
  EXPECT_EQ(failed->reason, "not_found");
  EXPECT_EQ(failed->dir, "receive");
  // The host heard a failed done carrying that token, and no successful one.
  std::vector<blob::BlobDone> dones;
  // The link's log holds what the viewer sent towards the host, so the done is checked as it went
  // out and not by its effect on the host.
  for (const auto& sent : rig.to_host.log) {
    if (sent.frame.type == mt::BLOB_DONE) dones.push_back(*blob::decode_done(sent.frame.body));
  }
  // Counted after settling, so a done repeated later would be noticed. The id below ties it to the
  // transfer the viewer reported as failed.
  ASSERT_EQ(dones.size(), 1u);
  EXPECT_FALSE(dones[0].ok);
  EXPECT_EQ(dones[0].detail, "not_found");
  EXPECT_EQ(dones[0].xfer_id, failed->xfer_id);
  rig.no_leftovers();
}

}  // namespace
}  // namespace viewer_files_loopback_test
