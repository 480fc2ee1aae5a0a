/*
 * Tests the per-host cache of direct WebSocket URLs against temporary storage. Pairing puts a
 * host's id and key in the roster; remember_authenticated then stores a URL only if the key it is
 * given equals the roster's, and load returns the list only if the id and key stored with it match
 * too. Because load consults the roster again, pairing anew under another key hides the old list.
 * Tests that use storage create a TempStateDir before their first roster or cache call.
 */
#include "corvane_core/trusted_direct.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "corvane_core/rosters.h"
#include "corvane_testkit/temp_dir.h"
#include "test_keys.h"

namespace trusted_direct_test {
namespace {
namespace td = corvane_core::trusted_direct;
namespace st = corvane_core::storage;
using corvane_core_tests::key_b64;
using corvane_core_tests::key_bytes;
using corvane_testkit::TempStateDir;
using Urls = std::vector<std::string>;

// A failed ASSERT returns from this helper only, so the calling test would go on without the
// pairing. The seed fixes the whole key: 7 gives the 32 bytes 7 to 38, which key_bytes(7) rebuilds
// when a test acts as the same host.
void pair_host(const std::string& id, std::uint8_t seed) {
  ASSERT_TRUE(st::add_paired_host_with_origin(id, key_b64(seed), "Mac", st::PairingOrigin::Code));
}

TEST(TrustedDirect, StorageKey) {
  // The name is a fixed prefix and the lower-case hex SHA-256 of the host id. Another scheme would
  // leave existing caches under names that are no longer looked up.
  EXPECT_EQ(td::storage_key("abc"), "trusted-direct-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(td::storage_key(""), "trusted-direct-e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(td::storage_key("host/../x"), td::storage_key("host/../x"));
  // Hashing keeps the slashes and dots of an id out of the name, so an id that looks like a path
  // still gives a valid state key.
  EXPECT_TRUE(st::validate_state_key(td::storage_key("host/../x")));
}

TEST(TrustedDirect, UsableUrls) {
  struct Case {
    std::string url;
    bool usable;
  } cases[] = {
      {"ws://", true},
      {"wss://", true},
      {"ws://10.0.0.2:9000/ws", true},
      {"wss://[fd7a:115c:a1e0::1]/ws", true},
      {"ws:/", false},
      {"http://10.0.0.2/ws", false},
      {"WS://10.0.0.2/ws", false},
      {"ws://10.0.0.2/ws path", false},
      {"ws://10.0.0.2/\tws", false},
      {"ws://10.0.0.2/\xc2\xa0ws", false},  // no-break space
      {"ws://user@10.0.0.2/ws", false},
      {"ws://" + std::string(2043, 'a'), true},   // 2048 bytes
      {"ws://" + std::string(2044, 'a'), false},  // 2049 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(td::usable(c.url), c.usable) << c.url.substr(0, 40);
}

TEST(TrustedDirect, OnlyAnActiveUnblockedHostWithAGoodKeyHasACache) {
  auto host = [](std::string status, bool blocked, std::string key) {
    st::PairedClient h;
    h.user_id = "h1";
    h.public_key = std::move(key);
    h.status = std::move(status);
    h.blocked = blocked;
    return h;
  };
  const auto good = host("active", false, key_b64(7));
  // An unpaired entry is passed over, but the search ends at the first active one even when its
  // key is bad: in the last two cases a good entry follows and is still not used.
  struct Case {
    const char* name;
    std::vector<st::PairedClient> roster;
    bool active;
  } cases[] = {
      {"active", {good}, true},
      {"unpaired", {host("unpaired", false, key_b64(7))}, false},
      {"blocked", {host("active", true, key_b64(7))}, false},
      {"status differs in case", {host("Active", false, key_b64(7))}, false},
      {"a later active entry counts", {host("unpaired", false, key_b64(1)), good}, true},
      {"31-byte key; later entries not tried", {host("active", false, key_b64(7, 31)), good}, false},
      {"not Base64; later entries not tried", {host("active", false, "%%%%"), good}, false},
  };
  for (const auto& c : cases) {
    TempStateDir dir;
    ASSERT_TRUE(st::save_paired_hosts(c.roster));
    EXPECT_EQ(td::active_key("h1").has_value(), c.active) << c.name;
    // The key offered is the one in the good entry, so a refusal here comes from the roster. It is
    // a false inside a successful result, not an error, which is why value() can be read.
    EXPECT_EQ(td::remember_authenticated("h1", key_bytes(7), "ws://10.0.0.2/ws").value(), c.active) << c.name;
    EXPECT_EQ(td::load("h1").size(), c.active ? 1u : 0u) << c.name;
  }
}

TEST(TrustedDirect, RefusalsWriteNothing) {
  TempStateDir dir;
  pair_host("h1", 7);
  const auto path = td::storage_key("h1");
  // h1 is properly paired, so each of the first three calls is refused for the one argument that
  // differs from a valid call.
  EXPECT_FALSE(td::remember_authenticated("h1", key_bytes(8), "ws://10.0.0.2/ws").value()) << "another key";
  EXPECT_FALSE(td::remember_authenticated("h1", key_bytes(7, 31), "ws://10.0.0.2/ws").value()) << "short key";
  EXPECT_FALSE(td::remember_authenticated("h1", key_bytes(7), "ws://a b").value()) << "unusable URL";
  EXPECT_FALSE(td::remember_authenticated("nobody", key_bytes(7), "ws://10.0.0.2/ws").value());
  EXPECT_FALSE(dir.exists(path));
}

TEST(TrustedDirect, MostRecentFirstAtMostFourNoRepeats) {
  TempStateDir dir;
  pair_host("h1", 7);
  auto remember = [](const std::string& url) {
    ASSERT_TRUE(td::remember_authenticated("h1", key_bytes(7), url).value()) << url;
  };
  remember("ws://a/ws");
  remember("ws://b/ws");
  remember("ws://a/ws");
  EXPECT_EQ(td::load("h1"), (Urls{"ws://a/ws", "ws://b/ws"}));
  // The list grows from [a, b] to [c, a, b] and [d, c, a, b]; e then pushes out b. Had the second
  // recording of a not moved it to the front, a would be the one lost.
  for (const char* u : {"ws://c/ws", "ws://d/ws", "ws://e/ws"}) remember(u);
  EXPECT_EQ(td::load("h1"), (Urls{"ws://e/ws", "ws://d/ws", "ws://c/ws", "ws://a/ws"}));
  EXPECT_FALSE(td::remember_authenticated("h1", key_bytes(7), "  ws://f/ws").value()) << "leading blanks";
  EXPECT_EQ(td::load("h1").front(), "ws://e/ws");

  // Compared byte for byte, so the field order, the lack of spaces and the key as an array of
  // numbers are all part of the stored format.
  EXPECT_EQ(dir.read_raw(td::storage_key("h1")),
            R"({"host_id":"h1","host_key":[7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,)"
            R"(31,32,33,34,35,36,37,38],"urls":["ws://e/ws","ws://d/ws","ws://c/ws","ws://a/ws"]})");
  struct stat s {};
  ASSERT_EQ(::stat(dir.key_path(td::storage_key("h1")).c_str(), &s), 0);
  EXPECT_EQ(s.st_mode & 07777, 0600u);
}

TEST(TrustedDirect, ANewPinnedKeyStartsOver) {
  TempStateDir dir;
  pair_host("h1", 7);
  ASSERT_TRUE(td::remember_authenticated("h1", key_bytes(7), "ws://old/ws").value());
  pair_host("h1", 9);  // re-paired: the roster now pins another key
  // The list was recorded under key bytes 7 to 38 and the roster now holds 9 to 40. The mismatch
  // reads as an empty list, and the next recording starts a new one instead of adding to the old.
  EXPECT_TRUE(td::load("h1").empty());
  ASSERT_TRUE(td::remember_authenticated("h1", key_bytes(9), "ws://new/ws").value());
  EXPECT_EQ(td::load("h1"), (Urls{"ws://new/ws"}));
}

TEST(TrustedDirect, StoredCachesAreFilteredAndCheckedAgainstTheRoster) {
  TempStateDir dir;
  pair_host("h1", 7);
  std::string key_json = "[";
  // Spells out the roster's key bytes, 7 to 38, so a case that uses them and still loads nothing
  // fails for another reason than the key.
  for (int i = 0; i < 32; ++i) key_json += (i ? "," : "") + std::to_string(7 + i);
  key_json += "]";
  // Filtering comes before the limit of four: seven URLs lose two unusable ones, and the first
  // four of the remaining five are kept. Limiting first would leave just a and b. The corrupt case
  // must stay last, since the recording after the loop needs that text still in the file.
  struct Case {
    const char* name;
    std::string text;
    Urls want;
  } cases[] = {
      {"unusable entries skipped, still four",
       R"({"host_id":"h1","host_key":)" + key_json +
           R"(,"urls":["http://x","ws://a","ws://b c","ws://b","ws://c","ws://d","ws://e"],"extra":1})",
       {"ws://a", "ws://b", "ws://c", "ws://d"}},
      {"array form", R"(["h1",)" + key_json + R"(,["ws://a"]])", {"ws://a"}},
      {"other host id", R"({"host_id":"h2","host_key":)" + key_json + R"(,"urls":["ws://a"]})", {}},
      {"other key", R"({"host_id":"h1","host_key":[1,2,3],"urls":["ws://a"]})", {}},
      {"missing urls", R"({"host_id":"h1","host_key":)" + key_json + "}", {}},
      {"key byte out of range", R"({"host_id":"h1","host_key":[256],"urls":["ws://a"]})", {}},
      {"corrupt", "{", {}},
  };
  for (const auto& c : cases) {
    dir.write_raw(td::storage_key("h1"), c.text);
    EXPECT_EQ(td::load("h1"), c.want) << c.name;
  }
  // A corrupt cache is simply overwritten by the next recording.
  ASSERT_TRUE(td::remember_authenticated("h1", key_bytes(7), "ws://z/ws").value());
  EXPECT_EQ(td::load("h1"), (Urls{"ws://z/ws"}));
}

TEST(TrustedDirect, Remove) {
  TempStateDir dir;
  EXPECT_TRUE(td::remove("never-cached"));
  pair_host("h1", 7);
  ASSERT_TRUE(td::remember_authenticated("h1", key_bytes(7), "ws://a/ws").value());
  ASSERT_TRUE(td::remove("h1"));
  EXPECT_FALSE(dir.exists(td::storage_key("h1")));
  // h1 is still paired, so the empty list comes from the missing file and not from the roster.
  EXPECT_TRUE(td::load("h1").empty());
}

}  // namespace
}  // namespace trusted_direct_test
