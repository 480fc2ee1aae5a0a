/*
 * Checks how per-device session profiles are recorded, cut to size, written to and read from the
 * "device-profiles" state file, and turned into per-class statistics. A typical test makes a
 * TempStateDir, changes the state through record_session_profile, save_device_profiles or raw
 * text, then looks at the result through load_device_profiles, load_class_stats or the file's own
 * bytes. The file is the only state the calls share, so the TempStateDir has to exist before the
 * first storage call and its lifetime bounds what a test can see. Where the reading rules matter,
 * a LogCapture shows whether a load fell back to an empty list.
 */
#include "corvane_core/device_profiles.h"

#include <gtest/gtest.h>

#include <limits>

#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"

namespace device_profiles_test {
namespace {
namespace st = corvane_core::storage;
using corvane_media_policy::profile::ClassStats;
using corvane_testkit::LogCapture;
using corvane_testkit::TempStateDir;
using st::DeviceProfile;
using st::ProfileDecoderCeiling;
using st::TransportClass;

// Both refusals return a value of false, not an error, and must happen before anything is written,
// which is why the file's absence is checked too.
TEST(DeviceProfiles, EmptyIdOrNoSteadyWindowRecordsNothing) {
  TempStateDir dir;
  const std::uint32_t rates[] = {9'000'000};
  EXPECT_FALSE(st::record_session_profile("", TransportClass::Lan, rates, false, std::nullopt, 10).value());
  EXPECT_FALSE(dir.exists("device-profiles"));

  // Both rates lie under the LAN floor, the first by a single bit per second, so no window is left
  // to summarise.
  const std::uint32_t low[] = {526'315, 100};
  EXPECT_FALSE(st::record_session_profile("v1", TransportClass::Lan, low, false, std::nullopt, 10).value());
  EXPECT_FALSE(dir.exists("device-profiles"));

  ASSERT_TRUE(st::record_session_profile("v1", TransportClass::Lan, rates, false, std::nullopt, 10).value());
  // The time 99 would show up in last_used_unix if the profile were touched before the rates were
  // filtered.
  EXPECT_FALSE(st::record_session_profile("v1", TransportClass::Lan, low, false, std::nullopt, 99).value());
  EXPECT_EQ(st::load_device_profiles()[0].last_used_unix, 10) << "a skipped session leaves no trace";
}

// The floor depends on the transport class and is inclusive. Each pair of neighbouring rates pins
// it to the exact integer: on LAN 526,315 is dropped and 526,316 stays, while the other three
// classes start at 631,579. Surviving rates keep their order.
TEST(DeviceProfiles, SteadyStateFloors) {
  struct Case {
    TransportClass cls;
    std::vector<std::uint32_t> rates;
    std::vector<std::uint32_t> kept;
  } cases[] = {
      {TransportClass::Lan, {526'315, 526'316, 9'000'000}, {526'316, 9'000'000}},
      {TransportClass::DirectWan, {631'578, 631'579}, {631'579}},
      {TransportClass::WifiRelay, {631'578, 631'579}, {631'579}},
      {TransportClass::CellularRelay, {0, 631'579, std::numeric_limits<std::uint32_t>::max()},
       {631'579, std::numeric_limits<std::uint32_t>::max()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(st::session_steady_state_bps(c.cls, c.rates), c.kept) << static_cast<int>(c.cls);
  }

  TempStateDir dir;
  const std::uint32_t lan[] = {526'315, 526'316, 9'000'000};
  ASSERT_TRUE(st::record_session_profile("v1", TransportClass::Lan, lan, true, std::nullopt, 50).value());
  const auto profiles = st::load_device_profiles();
  const auto& s = profiles.at(0).classes.at("lan").sessions;
  ASSERT_EQ(s.size(), 1u);
  // Only the two rates that pass the floor are counted as windows. The summary rate is the lower
  // of them, 526,316; a mean would give 4,763,158. The remaining values are the end time and the
  // stalled flag as passed in.
  EXPECT_EQ(s[0], (st::ProfileSessionSummary{526'316, 2, 50, true}));
}

TEST(DeviceProfiles, TwentySessionsPerClassOldestDropped) {
  TempStateDir dir;
  // The end time equals the loop counter, so it identifies each session after the cut. One more
  // session is recorded than a class may hold.
  for (std::uint32_t i = 1; i <= 21; ++i) {
    const std::uint32_t rates[] = {1'000'000 + i};
    ASSERT_TRUE(st::record_session_profile("v1", TransportClass::DirectWan, rates, false, std::nullopt, i).value());
  }
  const auto profiles = st::load_device_profiles();
  const auto& s = profiles.at(0).classes.at("direct-wan").sessions;
  ASSERT_EQ(s.size(), 20u);
  // Sessions are stored oldest first: session 1 is gone, s[0] ended at 2 and s[19] at 21.
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(s[k].ended_unix, static_cast<std::int64_t>(k + 2));
}

// Ceilings are compared by load, pixels times frames per second, and not by frame size alone. Each
// case first stores 2,073,600 x 30 = 62,208,000, then offers another ceiling, and the stored one
// gives way only to a strictly larger product.
TEST(DeviceProfiles, DecoderCeilingReplacedOnlyByALargerLoad) {
  struct Case {
    ProfileDecoderCeiling offered;
    ProfileDecoderCeiling kept;
  } cases[] = {
      {{921'600, 120}, {921'600, 120}},     // 110,592,000 > 62,208,000
      {{1'036'800, 60}, {2'073'600, 30}},   // equal product keeps the stored one
      {{4'000'000, 10}, {2'073'600, 30}},   // larger frame, smaller load
      {{4294967295u, 4294967295u}, {4294967295u, 4294967295u}},  // no overflow
  };
  // Every recording needs a rate above the floor; otherwise it would be skipped and its ceiling
  // never looked at.
  const std::uint32_t rates[] = {2'000'000};
  for (const auto& c : cases) {
    // A new directory for each case keeps the ceiling of the previous case out of the comparison.
    TempStateDir dir;
    ASSERT_TRUE(st::record_session_profile("v1", TransportClass::Lan, rates, false,
                                           ProfileDecoderCeiling{2'073'600, 30}, 1)
                    .value());
    ASSERT_TRUE(st::record_session_profile("v1", TransportClass::Lan, rates, false, c.offered, 2).value());
    // A session that brings no ceiling must leave the stored one alone instead of clearing it.
    ASSERT_TRUE(st::record_session_profile("v1", TransportClass::Lan, rates, false, std::nullopt, 3).value());
    EXPECT_EQ(st::load_device_profiles()[0].classes.at("lan").decoder_ceiling, c.kept) << c.offered.max_pixels;
  }
}

// Saving more than 64 profiles keeps the most recently used ones. The cut must be stable for equal
// times, so that which of two tied profiles survives depends on their place in the list.
TEST(DeviceProfiles, SixtyFourProfileCut) {
  TempStateDir dir;
  std::vector<DeviceProfile> list;
  // 65 profiles; times 0..63 plus a second profile at time 0 placed later in the list.
  for (int i = 63; i >= 0; --i) list.push_back(DeviceProfile{"p" + std::to_string(i), i, {}});
  list.push_back(DeviceProfile{"late-tie", 0, {}});
  ASSERT_TRUE(st::save_device_profiles(list));
  auto saved = st::load_device_profiles();
  ASSERT_EQ(saved.size(), 64u);
  // The list was already in falling order of time, so p63 leads, and p0 fills the last place ahead
  // of the other profile with time 0.
  EXPECT_EQ(saved.front().client_device_id, "p63");
  EXPECT_EQ(saved.back().client_device_id, "p0") << "of the tied profiles the later one is dropped";

  // 64 or fewer keep the order given.
  list.resize(3);
  // Turns p63, p62, p61 into p61, p62, p63, a rising order of time. A save that sorted short lists
  // as well would reverse it and fail the comparison below.
  std::swap(list[0], list[2]);
  ASSERT_TRUE(st::save_device_profiles(list));
  EXPECT_EQ(st::load_device_profiles(), list);
}

// Recording for a new id adds a 65th profile, which makes the save cut the list. The new profile
// must already carry its session time when that happens, or it could be the one dropped.
TEST(DeviceProfiles, RecordingKeepsTheUpdatedProfileThroughTheCut) {
  TempStateDir dir;
  std::vector<DeviceProfile> list;
  // Times run from 100 for p0 to 163 for p63, least recently used first, so the result also shows
  // that the cut reorders the list.
  for (int i = 0; i < 64; ++i) list.push_back(DeviceProfile{"p" + std::to_string(i), 100 + i, {}});
  ASSERT_TRUE(st::save_device_profiles(list));
  const std::uint32_t rates[] = {2'000'000};
  ASSERT_TRUE(st::record_session_profile("newcomer", TransportClass::Lan, rates, false, std::nullopt, 1000).value());
  auto saved = st::load_device_profiles();
  ASSERT_EQ(saved.size(), 64u);
  EXPECT_EQ(saved.front().client_device_id, "newcomer");
  // p0 with time 100 is dropped, which leaves p1 with time 101 as the oldest, in last place.
  EXPECT_EQ(saved.back().client_device_id, "p1") << "the least recently used profile is gone";
}

// Fixes the bytes on disk: key order, no spaces, no final line break, and null for a missing
// ceiling. Any change to the writer that alters them fails here even if the reader still accepts
// the result.
TEST(DeviceProfiles, ExactFileForm) {
  TempStateDir dir;
  const std::uint32_t rates[] = {2'000'000, 3'000'000};
  ASSERT_TRUE(st::record_session_profile("v1", TransportClass::WifiRelay, rates, false, std::nullopt, 7).value());
  ASSERT_TRUE(st::record_session_profile("v1", TransportClass::Lan, rates, true, ProfileDecoderCeiling{100, 30}, 8)
                  .value());
  // Wi-Fi relay was recorded first, yet "lan" is written first, so the classes follow their names
  // and not the order of recording. last_used_unix holds the later session's time, 8.
  EXPECT_EQ(dir.read_raw("device-profiles"),
            R"([{"client_device_id":"v1","last_used_unix":8,"classes":{)"
            R"("lan":{"sessions":[{"r_hat_bps":2000000,"windows":2,"ended_unix":8,"stalled":true}],)"
            R"("decoder_ceiling":{"max_pixels":100,"max_fps":30}},)"
            R"("wifi-relay":{"sessions":[{"r_hat_bps":2000000,"windows":2,"ended_unix":7,"stalled":false}],)"
            R"("decoder_ceiling":null}}}])");
}

// Each accepted text must give a non-empty list without the warning, and each rejected one an
// empty list with it. A valid but empty "[]" would not fit this table, because an empty list
// counts as rejection. Repeated record keys are rejected, while a repeated class name is a map
// entry and the later one replaces the earlier.
TEST(DeviceProfiles, ReadingRules) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  } cases[] = {
      {"only an id", R"([{"client_device_id":"v"}])", true},
      {"empty object", R"([{}])", true},
      {"array forms",
       R"([["v",5,{"lan":[[[1,2,3,true],[4]],[10,20]],"direct-wan":{"sessions":[],"decoder_ceiling":[7]}}]])", true},
      {"unknown class kept", R"([{"client_device_id":"v","classes":{"satellite":{"sessions":[{"r_hat_bps":1}]}}}])",
       true},
      {"class given twice, last wins",
       R"([{"client_device_id":"v","classes":{"lan":{"sessions":[{"r_hat_bps":1}]},"lan":{"sessions":[]}}}])", true},
      {"unknown class of another shape kept", R"([{"client_device_id":"v","classes":{"zz":5}}])", true},
      {"unknown keys skipped", R"([{"client_device_id":"v","x":1,"classes":{"lan":{"y":[],"sessions":[{"z":0}]}}}])",
       true},
      {"repeated key in a profile", R"([{"client_device_id":"v","client_device_id":"w"}])", false},
      {"repeated key in a class entry", R"([{"classes":{"lan":{"sessions":[],"sessions":[]}}}])", false},
      {"repeated key in a summary", R"([{"classes":{"lan":{"sessions":[{"windows":1,"windows":2}]}}}])", false},
      {"too many positional values", R"([["v",5,{},1]])", false},
      {"wrong type", R"([{"last_used_unix":"5"}])", false},
      {"not JSON", "profiles!", false},
      {"trailing text", "[] []", false},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    dir.write_raw("device-profiles", c.text);
    // Made anew for each case, so a warning from one text cannot satisfy the check for the next.
    LogCapture logs;
    auto list = st::load_device_profiles();
    EXPECT_EQ(!list.empty(), c.ok) << c.name;
    EXPECT_EQ(logs.contains("Failed to deserialize device profiles, starting fresh"), !c.ok) << c.name;
  }

  // Loading succeeded above; this looks at the values. Records may be arrays whose values go to
  // the fields by position, and a short array leaves the remaining fields at zero or false.
  auto parsed = st::parse_device_profiles(
      R"([["v",5,{"lan":[[[1,2,3,true],[4]],[10,20]],"direct-wan":{"sessions":[],"decoder_ceiling":[7]}}]])");
  ASSERT_TRUE(parsed) << parsed.error();
  const auto& p = (*parsed)[0];
  EXPECT_EQ(p.client_device_id, "v");
  EXPECT_EQ(p.last_used_unix, 5);
  EXPECT_EQ(p.classes.at("lan").sessions,
            (std::vector<st::ProfileSessionSummary>{{1, 2, 3, true}, {4, 0, 0, false}}));
  EXPECT_EQ(p.classes.at("lan").decoder_ceiling, (ProfileDecoderCeiling{10, 20}));
  // [7] sets only max_pixels, so max_fps is 0.
  EXPECT_EQ(p.classes.at("direct-wan").decoder_ceiling, (ProfileDecoderCeiling{7, 0}));

  auto twice = st::parse_device_profiles(
      R"([{"client_device_id":"v","classes":{"lan":{"sessions":[{"r_hat_bps":1}]},"lan":{"sessions":[]}}}])");
  ASSERT_TRUE(twice);
  // The second "lan" replaces the first as a whole; the sessions of the two are not merged.
  EXPECT_TRUE((*twice)[0].classes.at("lan").sessions.empty());
}

// A recording rewrites the whole file, so a class name without a TransportClass value has to
// survive the round trip through load and save. Only last_used_unix and the recorded class may
// differ afterwards.
TEST(DeviceProfiles, UnknownClassesAreWrittenBackUnchanged) {
  TempStateDir dir;
  dir.write_raw("device-profiles",
                R"([{"client_device_id":"v","last_used_unix":1,"classes":{"zz-future":{"sessions":[{"r_hat_bps":9,)"
                R"("windows":1,"ended_unix":1,"stalled":false}],"decoder_ceiling":null}}}])");
  const std::uint32_t rates[] = {2'000'000};
  ASSERT_TRUE(st::record_session_profile("v", TransportClass::CellularRelay, rates, false, std::nullopt, 2).value());
  EXPECT_EQ(dir.read_raw("device-profiles"),
            R"([{"client_device_id":"v","last_used_unix":2,"classes":{)"
            R"("cellular-relay":{"sessions":[{"r_hat_bps":2000000,"windows":1,"ended_unix":2,"stalled":false}],)"
            R"("decoder_ceiling":null},)"
            R"("zz-future":{"sessions":[{"r_hat_bps":9,"windows":1,"ended_unix":1,"stalled":false}],)"
            R"("decoder_ceiling":null}}}])");
}

TEST(DeviceProfiles, UnknownClassesOfAnyShapeAreKeptVerbatim) {
  // Entries under names this version does not know, in shapes the class
  // record does not have: each is kept as it stands (keys inside it too),
  // the known entries are read, and a save writes them all back.
  const std::string others =
      R"("zz":5,"zz-list":[1,"two",null],"zz-obj":{"sessions":"many","x":{"y":[true]},"decoder_ceiling":7})";
  TempStateDir dir;
  dir.write_raw("device-profiles", R"([{"client_device_id":"v","last_used_unix":1,"classes":{)" + others +
                                       R"(,"lan":{"sessions":[{"r_hat_bps":9}]}}}])");
  auto loaded = st::load_device_profiles();
  ASSERT_EQ(loaded.size(), 1u) << "an unknown class entry of another shape does not empty the list";
  // Only "lan" goes into classes. The three foreign entries are held apart in other_classes, since
  // they need not fit the class record.
  EXPECT_EQ(loaded[0].classes.size(), 1u);
  EXPECT_EQ(loaded[0].classes.at("lan").sessions.at(0).r_hat_bps, 9u);
  EXPECT_EQ(loaded[0].other_classes.size(), 3u);
  // With a single session the median is that session's rate.
  EXPECT_EQ(st::load_class_stats("v", TransportClass::Lan)->p50_bps, 9u);

  const std::uint32_t rates[] = {2'000'000};
  ASSERT_TRUE(st::record_session_profile("v", TransportClass::DirectWan, rates, false, std::nullopt, 2).value());
  // The sparse "lan" session comes back with its missing fields filled in as 0 and false, because
  // known classes are parsed and written anew. The foreign entries return character for character.
  EXPECT_EQ(dir.read_raw("device-profiles"),
            R"([{"client_device_id":"v","last_used_unix":2,"classes":{)"
            R"("direct-wan":{"sessions":[{"r_hat_bps":2000000,"windows":1,"ended_unix":2,"stalled":false}],)"
            R"("decoder_ceiling":null},)"
            R"("lan":{"sessions":[{"r_hat_bps":9,"windows":0,"ended_unix":0,"stalled":false}],)"
            R"("decoder_ceiling":null},)" +
                others + "}}]");
  // Counts copies set aside under the corrupt prefix, which would appear if the load or the
  // recording had judged the file unreadable.
  std::size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.state_dir())) {
    if (e.path().filename().string().starts_with("device-profiles.corrupt-")) ++aside;
  }
  EXPECT_EQ(aside, 0u) << "the file was readable: nothing is moved aside";

  // A known class in a shape of its own is still an unreadable record.
  dir.write_raw("device-profiles", R"([{"client_device_id":"v","classes":{"lan":5}}])");
  // Starts after the earlier loads, so the warning must come from reading the text just written.
  LogCapture logs;
  EXPECT_TRUE(st::load_device_profiles().empty());
  EXPECT_TRUE(logs.contains("Failed to deserialize device profiles, starting fresh"));
}

// Sessions are listed out of time order on purpose, so that the newest end time has to be searched
// for and cannot be taken from the last entry.
TEST(DeviceProfiles, ClassStats) {
  TempStateDir dir;
  dir.write_raw("device-profiles",
                R"([{"client_device_id":"v","classes":{)"
                R"("lan":{"sessions":[{"r_hat_bps":5,"windows":3,"ended_unix":40,"stalled":true},)"
                R"({"r_hat_bps":1,"windows":4,"ended_unix":90},{"r_hat_bps":3,"windows":5,"ended_unix":60},)"
                R"({"r_hat_bps":2,"windows":6,"ended_unix":10,"stalled":true}]},)"
                R"("direct-wan":{"sessions":[],"decoder_ceiling":{"max_pixels":921600,"max_fps":60}}}},)"
                R"({"client_device_id":"v","classes":{"wifi-relay":{"sessions":[{"r_hat_bps":1}]}}}])");
  // From rates 5, 1, 3, 2 the median is 2, the lower middle of 1, 2, 3, 5, and both fives equal
  // the highest rate. 90 is the latest end time, 18 the sum of the windows 3 + 4 + 5 + 6, and the
  // final 2 the number of stalled sessions. No ceiling is stored, hence false, 0, 0.
  EXPECT_EQ(st::load_class_stats("v", TransportClass::Lan), (ClassStats{90, false, 0, 0, 2, 5, 5, 4, 18, 2}));
  // A class without sessions still yields statistics when its entry exists, here just the ceiling
  // with zeros for the rest.
  EXPECT_EQ(st::load_class_stats("v", TransportClass::DirectWan),
            (ClassStats{0, true, 921600, 60, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(st::load_class_stats("v", TransportClass::WifiRelay)) << "later profiles of the id are not consulted";
  EXPECT_FALSE(st::load_class_stats("v", TransportClass::CellularRelay));
  EXPECT_FALSE(st::load_class_stats("unknown", TransportClass::Lan));
}

TEST(DeviceProfiles, Remove) {
  TempStateDir dir;
  // The id "a" appears twice, so removing only the first match would leave two profiles instead of
  // one.
  ASSERT_TRUE(st::save_device_profiles({DeviceProfile{"a", 1, {}}, DeviceProfile{"b", 2, {}}, DeviceProfile{"a", 3, {}}}));
  const auto before = dir.read_raw("device-profiles");
  EXPECT_FALSE(st::remove_device_profile("zzz").value());
  // An unknown id returns false and leaves the bytes as they were.
  EXPECT_EQ(dir.read_raw("device-profiles"), before);
  LogCapture logs;
  EXPECT_TRUE(st::remove_device_profile("a").value());
  auto rest = st::load_device_profiles();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].client_device_id, "b");
  auto line = logs.find("Device profile removed");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line->field("device_id"), "a");
}

// Kilobits per second, rounded down: 999 bytes are 7,992 bits, giving 7, and 8,000 kilobits over 3
// seconds give 2,666. A duration of zero or less gives 0 and is never used as a divisor.
TEST(DeviceProfiles, AvgKbpsFor) {
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t bytes;
    std::int64_t seconds;
    std::uint32_t want;
  } cases[] = {
      {999, 1, 7},
      {1'000'000, 1, 8000},
      {1'000'000, 0, 0},
      {1'000'000, -3, 0},
      {1'000'000, 3, 2666},
      {kMax64, 1, 4294967295u},                 // bits saturate, result capped
      {kMax64, std::numeric_limits<std::int64_t>::max(), 0},
  };
  // In the last case the saturated bit count over the longest duration is about 2 bits per second,
  // which rounds down to 0.
  for (const auto& c : cases) EXPECT_EQ(st::avg_kbps_for(c.bytes, c.seconds), c.want) << c.bytes << "/" << c.seconds;
}

}  // namespace
}  // namespace device_profiles_test
