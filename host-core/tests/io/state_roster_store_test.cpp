// The roster store over the state directory: what the engine writes through
// it lands in the roster file and the token store, and what is stored there
// is what it reads.
#include "corvane_host_core/io/state_roster_store.h"

#include <gtest/gtest.h>

#include "corvane_core/rosters.h"
#include "corvane_core/settings.h"
#include "corvane_testkit/temp_dir.h"

namespace state_roster_store_test {
namespace {
namespace storage = corvane_core::storage;
using corvane_host_core::roster_store::StateRosterStore;

const std::string kKey = std::string(43, 'A') + "=";

TEST(StateRosterStore, ReadsAndWritesTheStateDirectory) {
  corvane_testkit::TempStateDir state;
  StateRosterStore roster;
  EXPECT_TRUE(roster.paired_clients().empty());
  EXPECT_FALSE(roster.is_paired_active("viewer-1"));

  ASSERT_TRUE(roster.add_paired_client("viewer-1", kKey, "Laptop", storage::PairingOrigin::Qr));
  ASSERT_TRUE(roster.add_paired_client("viewer-2", "not a key", "Phone", storage::PairingOrigin::Code))
      << "a keyless record is refused with success";
  const auto stored = storage::load_paired_clients();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].user_id, "viewer-1");
  EXPECT_EQ(stored[0].origin, storage::PairingOrigin::Qr);
  EXPECT_EQ(roster.paired_clients(), stored);
  EXPECT_TRUE(roster.is_paired_active("viewer-1"));

  EXPECT_EQ(roster.set_paired_client_status("viewer-1", "unpair_pending"), true);
  EXPECT_EQ(roster.set_paired_client_status("nobody", "unpaired"), false);
  EXPECT_FALSE(roster.is_paired_active("viewer-1"));
  EXPECT_EQ(storage::load_paired_clients()[0].status, "unpair_pending");

  ASSERT_TRUE(roster.save_received_agent_token("tok-7"));
  EXPECT_EQ(storage::load_agent_token().value_or(""), "tok-7");

  // A roster that cannot be written fails the write.
  std::filesystem::create_directories(state.state_dir() / ".paired-clients.tmp");
  EXPECT_FALSE(roster.add_paired_client("viewer-3", kKey, "Tablet", storage::PairingOrigin::Code));
  EXPECT_FALSE(roster.set_paired_client_status("viewer-1", "active"));
}

}  // namespace
}  // namespace state_roster_store_test
