/*
 * Checks how collect merges its three sources into one HostInventory: facts read from the system,
 * the kind and update state stored in InventoryState, and the version, build id and number passed
 * by the caller. The setters have to run before collect, since its result is a plain value to
 * compare. One further test covers the JSON form of the permission state.
 */
#include "corvane_host_core/host_inventory.h"

#include <gtest/gtest.h>

#include "corvane_host_core/permissions.h"
#include "corvane_testkit/host_system_fakes.h"

namespace host_inventory_test {
namespace {

using namespace corvane_host_core::host_inventory;
using corvane_testkit::FakeHostFacts;

FakeHostFacts facts() {
  FakeHostFacts f;
  f.version = "12";
  f.model = "Standard PC (Q35 + ICH9, 2009)";
  f.cpu = "AMD EPYC 7B13";
  f.path = "/opt/corvane/corvane-desktop";
  return f;
}

TEST(HostInventory, FillsEveryFieldInWireOrder) {
  InventoryState state;
  state.set_host_kind("desktop-app");
  state.set_update_state("downloading", "0.3.0");
  auto f = facts();
  const auto inv = collect(f, state, "0.2.1", "abc123", 7);
  // The expected value is a positional initializer, so two fields exchanged in the struct or in
  // collect show up as a mismatch.
  EXPECT_EQ(inv, (corvane_proto::HostInventory{"Linux", "12", "Standard PC (Q35 + ICH9, 2009)", "AMD EPYC 7B13",
                                               "0.2.1", "abc123", "desktop-app", "/opt/corvane/corvane-desktop",
                                               "downloading", "0.3.0", 7}));
}

// The two setters differ: the first host kind wins and later ones are ignored, while each update
// state replaces the one before, version included.
TEST(HostInventory, KindIsStoredOnceAndUpdateStateReplaced) {
  InventoryState state;
  state.set_host_kind("a");
  state.set_host_kind("b");
  state.set_update_state("idle", "");
  state.set_update_state("ready", "0.4.0");
  auto f = facts();
  const auto inv = collect(f, state, "1", "s", 0);
  EXPECT_EQ(inv.host_kind, "a");
  EXPECT_EQ(inv.update_state, "ready");
  EXPECT_EQ(inv.update_seen_version, "0.4.0");
}

TEST(HostInventory, NothingStoredAndUnknownSha) {
  InventoryState state;
  FakeHostFacts empty;
  empty.name = "Linux";
  const auto inv = collect(empty, state, "1.0", "unknown", 3);
  // Only the exact text "unknown" becomes an empty build id. The match is case-sensitive and does
  // not trim, so "Unknown" and "unknown " pass through below.
  EXPECT_EQ(inv.build_sha, "");
  EXPECT_EQ(inv.host_kind, "");
  EXPECT_EQ(inv.update_state, "");
  EXPECT_EQ(inv.update_seen_version, "");
  EXPECT_EQ(inv.hardware_model, "");
  EXPECT_EQ(inv.os_name, "Linux");
  EXPECT_EQ(collect(empty, state, "1.0", "Unknown", 3).build_sha, "Unknown");
  EXPECT_EQ(collect(empty, state, "1.0", "unknown ", 3).build_sha, "unknown ");
}

TEST(Permissions, JsonKeepsItsKeyOrder) {
  using namespace corvane_host_core::permissions;
  const PermissionState s{PermissionStatus::NotRequired, PermissionStatus::Denied};
  // Comparing the dumped text rather than parsed JSON is what makes the key order part of the
  // check.
  EXPECT_EQ(to_json(s).dump(), R"({"screen_recording":"not_required","accessibility":"denied"})");
  EXPECT_EQ(to_json({PermissionStatus::Granted, PermissionStatus::Granted}).dump(),
            R"({"screen_recording":"granted","accessibility":"granted"})");
}

}  // namespace
}  // namespace host_inventory_test
