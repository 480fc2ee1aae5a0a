// The relay's database: every kind of row back after a reopen, uploads
// within their cap, a private file.
#include "corvane_relay/io/sqlite_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "corvane_testkit/temp_dir.h"

namespace sqlite_store_test {
namespace {

using namespace corvane_relay;
using corvane_relay::io::SqliteStore;

// Round-trips rows through the database and checks the size limit on stored uploads. The first
// test applies this list, changes part of it in a second batch, drops the store and reads the rows
// back through a new one on the same path. The second fills a small store and reads only its
// totals. Each test has its own temporary directory, so they share no state.
std::vector<store::Change> one_of_each() {
  store::HostRow h{"host-1", "Desk", "Linux", "0.0.103", 1700000000, true, true, "aa:bb", "10.0.0.255", "home",
                   {0x90}, {0x91, 0xa0}};
  return {store::PutHost{h},
          store::PutHost{{"host-2", "Other", "Linux", "1", 5, false, false, "", "", "", {}, {}}},
          store::PutPair{{"host-1", "viewer-1"}},
          store::PutPair{{"host-1", "viewer-2"}},
          store::PutToken{{"digest-1", "host-1"}},
          store::PutNotice{{"viewer-3", "host-1", "host removed the pairing"}},
          store::PutSession{{"s-1", "host-1", "viewer-1", 10, 20}},
          store::PutUploadToken{{"up-1", "r-1", "host-1", 99}}};
}

TEST(SqliteStore, KeepsEveryKindOfRowAcrossAReopen) {
  corvane_testkit::TempDir dir;
  const auto path = dir.path() / "relay.db";
  {
    // The enclosing block destroys this store before the path is opened again, so the rows checked
    // below come from the file and not from this object.
    auto db = SqliteStore::open(path, 1 << 20);
    ASSERT_TRUE(db) << db.error();
    const auto all = one_of_each();
    ASSERT_TRUE((*db)->apply(all, true));
    // The deletes leave host-1 and viewer-1 in place but empty the notices. Putting s-1 again
    // moves its end from 20 to 30, and one session must come back, not two.
    const std::vector<store::Change> later = {store::DeleteHost{"host-2"}, store::DeletePair{{"host-1", "viewer-2"}},
                                              store::DeleteNotice{"viewer-3", "host-1"},
                                              store::PutSession{{"s-1", "host-1", "viewer-1", 10, 30}}};
    ASSERT_TRUE((*db)->apply(later, false));
  }
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto db = SqliteStore::open(path, 1 << 20);
  ASSERT_TRUE(db) << db.error();
  auto snap = (*db)->load();
  ASSERT_TRUE(snap) << snap.error();
  ASSERT_EQ(snap->hosts.size(), 1u);
  // Element 0 of the list must stay the PutHost of host-1: std::get throws if another kind of
  // change sits there.
  EXPECT_EQ(snap->hosts[0], std::get<store::PutHost>(one_of_each()[0]).row);
  ASSERT_EQ(snap->pairs.size(), 1u);
  EXPECT_EQ(snap->pairs[0], (store::PairRow{"host-1", "viewer-1"}));
  ASSERT_EQ(snap->tokens.size(), 1u);
  EXPECT_EQ(snap->tokens[0], (store::TokenRow{"digest-1", "host-1"}));
  EXPECT_TRUE(snap->notices.empty());
  ASSERT_EQ(snap->sessions.size(), 1u);
  EXPECT_EQ(snap->sessions[0].ended_unix_ms, 30u);
  ASSERT_EQ(snap->upload_tokens.size(), 1u);
  EXPECT_EQ(snap->upload_tokens[0], (store::UploadTokenRow{"up-1", "r-1", "host-1", 99}));
}

TEST(SqliteStore, UploadsPushTheOldestOutPastTheirCap) {
  corvane_testkit::TempDir dir;
  auto db = SqliteStore::open(dir.path() / "relay.db", 10'000);
  ASSERT_TRUE(db);
  for (int i = 0; i < 5; ++i) {
    const std::vector<store::Change> put = {
        store::PutUpload{{"report", "r-" + std::to_string(i), "host-1", 1, "application/json", std::string(3000, 'x')}}};
    ASSERT_TRUE((*db)->apply(put, false));
  }
  // Five uploads of 3000 bytes make 15000 against a cap of 10000. Three fit in 9000, and a fourth
  // would reach 12000.
  const auto [count, bytes] = (*db)->upload_totals();
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(bytes, 9000u);
}

}  // namespace
}  // namespace sqlite_store_test
