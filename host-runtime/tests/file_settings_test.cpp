// The file gate and the capability bits from the settings, the lock state
// and the host's facts; the file service made and ended with them; the
// clipboard image bit and limits; the chunk size of an outbound image.
#include <gtest/gtest.h>

#include "corvane_core/noise.h"
#include "corvane_host_runtime/file_settings.h"
#include "corvane_proto/blob.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/fake_file_provider.h"
#include "corvane_testkit/fake_roster_store.h"
#include "corvane_testkit/seeded_random.h"

namespace file_settings_test {
namespace {

namespace hr = corvane_host_runtime::host_runtime;
namespace sd = corvane_host_core::session_driver;
namespace bf = corvane_host_runtime::blob_files;
namespace bc = corvane_host_runtime::blob_clipboard;
namespace traits = corvane_host_core::traits;
using corvane_proto::Bytes;
using corvane_core::clock::Instant;

// Checks how the file-transfer setting, the lock state, the host's facts and the provider's
// abilities together decide the capability byte in the engine's config and whether a file service
// exists. Tests put a provider in its slot, apply a setting, then read the result from the
// returned flags, the engine's config and the slots. The provider itself moves: a running service
// owns it, and ending the service through the setting returns it to the slot. The later tests
// cover clipboard images, which share one bit of that byte but have an exchange slot of their own.
sd::HostIdentity identity() {
  const Bytes key(32, 0x22);
  const auto keys = corvane_core::noise::key_pair_of(key).value();
  return sd::HostIdentity{"host-1", "Test Host", "Linux", key, Bytes(keys.public_key.begin(), keys.public_key.end())};
}

class FileSettings : public ::testing::Test {
 protected:
  // The engine is built from roster and random, so both must stay declared above it: members are
  // constructed in declaration order, whatever the initializer list says.
  FileSettings() : engine(identity(), sd::DriverConfig{}, roster, random) {}
  // Both switches live outside the fixture and outlast it, so they go back to off here; otherwise
  // one test's setting would still be on when the next one starts.
  ~FileSettings() override {
    bf::ALLOW_FILE_TRANSFER.store(false);
    bf::ALLOW_CONTROLLER_DELETE.store(false);
  }

  // Fills the provider slot with a fake whose create and delete abilities are fixed before it is
  // built. Tests call this before applying a setting, because the service takes its provider from
  // the slot.
  std::shared_ptr<corvane_testkit::FakeFileRecord> fake_provider(bool can_create = true, bool can_delete = true) {
    auto record = std::make_shared<corvane_testkit::FakeFileRecord>();
    record->can_create = can_create;
    record->can_delete = can_delete;
    provider = std::make_unique<corvane_testkit::FakeFileProvider>(record);
    return record;
  }

  corvane_testkit::FakeRosterStore roster;
  corvane_testkit::SeededRandom random{3};
  sd::SessionDriver engine;
  hr::FileProviderSlot provider;
  hr::FileServiceSlot service;
};

TEST_F(FileSettings, TheGateTheBitsAndTheServiceFollowTheSettingsAndTheLockState) {
  struct Case {
    const char* what;
    bool allow, locked, service_host, worker, delete_setting, can_create, can_delete, images;
    // In order: the setting itself, the gate that closes on a lock or on a service host without a
    // worker, and whether the provider can browse. A service needs all three, so "off" with
    // {false, true, true} has none.
    hr::FileFlags flags;
    // Reading the rows against each other: 0x01 is images, 0x0E comes with a usable file service,
    // 0x10 is folder creation and 0x20 deletion. The second row has them all: 0x01 + 0x0E + 0x10 +
    // 0x20 = 0x3F. Deletion needs both the setting and the provider, so the third row stays at
    // 0x1F. The image bit does not depend on the gate, which is why locked still gives 0x01.
    std::uint8_t caps;
    bool service;
  };
  const Case cases[] = {
      {"allowed, unlocked", true, false, false, false, false, true, true, true, {true, true, true}, 0x1F, true},
      {"deletion allowed too", true, false, false, false, true, true, true, true, {true, true, true}, 0x3F, true},
      {"deletion allowed, provider cannot", true, false, false, false, true, true, false, true, {true, true, true}, 0x1F,
       true},
      {"no folder creation, no images", true, false, false, false, false, false, false, false, {true, true, true}, 0x0E,
       true},
      {"locked", true, true, false, false, true, true, true, true, {true, false, true}, 0x01, false},
      {"off", false, false, false, false, true, true, true, true, {false, true, true}, 0x01, false},
      {"off, no images", false, false, false, false, false, true, true, false, {false, true, true}, 0x00, false},
      {"service host without a worker", true, false, true, false, false, true, true, true, {true, false, true}, 0x01,
       false},
      {"service host with a worker", true, false, true, true, false, true, true, true, {true, true, true}, 0x1F, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the previous row's service before a new fake is made. Applying a setting over a running
    // service keeps that service's provider, so a leftover one could bring the old fake into this
    // row.
    service.reset();
    fake_provider(c.can_create, c.can_delete);
    bf::ALLOW_CONTROLLER_DELETE.store(c.delete_setting);
    const hr::HostFileFacts facts{c.images, c.service_host, c.worker};
    const auto flags = hr::apply_file_transfer_setting(c.allow, facts, c.locked, engine, provider, service);
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(bf::ALLOW_FILE_TRANSFER.load(), c.allow);
    EXPECT_EQ(engine.config().file_caps, c.caps);
    EXPECT_EQ(engine.config().file_transfer_allowed, c.allow);
    EXPECT_EQ(engine.config().interactive_user_present, c.flags.gate);
    EXPECT_TRUE(engine.config().provider_can_browse);
    EXPECT_EQ(service.has_value(), c.service);
    EXPECT_FALSE(hr::file_gate_stale(facts, c.locked, engine));
    // Flipping the lock makes the applied gate stale, except on a service host without a worker:
    // its gate is closed whether locked or not, so nothing changes.
    EXPECT_EQ(hr::file_gate_stale(facts, !c.locked, engine), !c.service_host || c.worker);
    if (c.service) {
      // The service owns the provider; the slot refuses everything.
      EXPECT_NE(dynamic_cast<const corvane_testkit::FakeFileProvider*>(&service->provider()), nullptr);
      // Fatal on failure, because the next line dereferences the slot.
      ASSERT_NE(dynamic_cast<traits::RefusingFileProvider*>(provider.get()), nullptr);
      EXPECT_FALSE(provider->supports_browse());
      // The service carries the setting alone. In the row where the provider cannot delete, this
      // is still true although bit 0x20 is missing from the byte.
      EXPECT_EQ(service->delete_allowed(), c.delete_setting);
    } else {
      EXPECT_NE(dynamic_cast<corvane_testkit::FakeFileProvider*>(provider.get()), nullptr);
    }
  }
}

TEST_F(FileSettings, EveryApplicationReplacesTheServiceAndLockingGivesTheProviderBack) {
  fake_provider();
  const hr::HostFileFacts facts{true, false, false};
  (void)hr::apply_file_transfer_setting(true, facts, false, engine, provider, service);
  ASSERT_TRUE(service);
  // Kept for comparing addresses only: the same provider object must travel from service to
  // service and then back to the slot.
  const auto* first = &service->provider();
  // Applied again while it runs: a new service over the same provider.
  (void)hr::apply_file_transfer_setting(true, facts, false, engine, provider, service);
  ASSERT_TRUE(service);
  EXPECT_EQ(&service->provider(), first);
  // Locked: no service, the provider back in the slot.
  (void)hr::apply_file_transfer_setting(true, facts, true, engine, provider, service);
  EXPECT_FALSE(service);
  EXPECT_EQ(provider.get(), first);
  // A provider without roots cannot browse: no service, no file bits.
  provider = std::make_unique<traits::RefusingFileProvider>(corvane_proto::fs::FsErrorCode::NotFound);
  const auto flags = hr::apply_file_transfer_setting(true, facts, false, engine, provider, service);
  // The setting and the gate stay true and only browsing turns false, which is enough to prevent a
  // service. The image bit remains because it comes from the host's facts.
  EXPECT_EQ(flags, (hr::FileFlags{true, true, false}));
  EXPECT_FALSE(service);
  EXPECT_EQ(engine.config().file_caps, 0x01);
}

TEST_F(FileSettings, WithoutASessionTheLiveSettingIsAppliedAfresh) {
  fake_provider();
  const hr::HostFileFacts facts{false, false, false};
  auto on = hr::apply_file_transfer_setting_live(true, facts, false, engine, provider, service, 3);
  EXPECT_EQ(on.flags, (hr::FileFlags{true, true, true}));
  EXPECT_FALSE(on.frame);  // no session to tell
  ASSERT_TRUE(service);
  // The last argument of the live call reaches the new service as its transport class.
  EXPECT_EQ(service->transport_class(), 3);
  auto off = hr::apply_file_transfer_setting_live(false, facts, false, engine, provider, service, 0);
  EXPECT_EQ(off.flags, (hr::FileFlags{false, true, true}));
  EXPECT_FALSE(service);
  // With no image support in the facts, switching files off leaves no bit at all, where the same
  // step with images would leave 0x01.
  EXPECT_EQ(engine.config().file_caps, 0x00);
  // Nothing is re-advertised without an established session.
  EXPECT_FALSE(hr::refresh_caps_for_desktop_state(facts, true, engine, provider, service, 0));
}

TEST_F(FileSettings, ClipboardAutoSyncSetsTheImageBitAndTheExchangesLimits) {
  fake_provider();
  (void)hr::apply_file_transfer_setting(true, {true, false, false}, false, engine, provider, service);
  ASSERT_EQ(engine.config().file_caps, 0x1F);
  hr::ClipboardBlobsSlot blobs;
  blobs.emplace("s1", bc::image_limits(true));
  // The 0x01 here is the viewer's capability byte; without the image bit there would be no offer.
  // The exchange counts as sending from the offer on, before any accept arrives.
  auto offer = hr::begin_clipboard_image_send(blobs, Bytes(5000, 7), 0x01, false, 0, Instant{});
  ASSERT_TRUE(offer);
  EXPECT_TRUE(blobs->sending());

  // Off: the bit goes, the other bits stay, images are refused and the send
  // in flight is dropped.
  EXPECT_FALSE(hr::apply_clipboard_setting(false, true, engine, blobs));
  // Only the image bit is cleared: 0x1F without 0x01 is 0x1E, so the file bits set by the earlier
  // call survive.
  EXPECT_EQ(engine.config().file_caps, 0x1E);
  EXPECT_FALSE(blobs->limits().accept_png);
  EXPECT_FALSE(blobs->sending());
  // On again: nothing restarts.
  EXPECT_TRUE(hr::apply_clipboard_setting(true, true, engine, blobs));
  EXPECT_EQ(engine.config().file_caps, 0x1F);
  EXPECT_TRUE(blobs->limits().accept_png);
  EXPECT_FALSE(blobs->sending());
  // A provider without images never sets the bit.
  EXPECT_FALSE(hr::apply_clipboard_setting(true, false, engine, blobs));
  // The setting is on, but the bit needs the provider's image support as well; the return value
  // reports the combined result.
  EXPECT_EQ(engine.config().file_caps, 0x1E);
  // No exchange: the bit alone.
  hr::ClipboardBlobsSlot none;
  EXPECT_TRUE(hr::apply_clipboard_setting(true, true, engine, none));
}

TEST_F(FileSettings, AnOutboundImageIsChunkedForItsClass) {
  struct Case {
    std::uint8_t transport_class;
    std::uint32_t chunk;
  };
  for (const auto& c : {Case{0, 64'000}, Case{1, 64'000}, Case{2, 64'000}, Case{3, 16'000}}) {
    SCOPED_TRACE(static_cast<int>(c.transport_class));
    // Each class gets a fresh exchange, so no send left in flight by the previous row can affect
    // the offer.
    hr::ClipboardBlobsSlot blobs;
    blobs.emplace("s1", bc::image_limits(true));
    // 3u << 20 is 3,145,728 bytes, far above either chunk size. At 64,000 bytes that takes 50
    // chunks, at 16,000 it takes 197.
    auto offer = hr::begin_clipboard_image_send(blobs, Bytes(3u << 20, 1), 0x01, true, c.transport_class, Instant{});
    ASSERT_TRUE(offer);
    EXPECT_EQ(offer->first, corvane_proto::msg_type::BLOB_OFFER);
    const auto decoded = corvane_proto::blob::decode_offer(offer->second);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->chunk_bytes, c.chunk);
    EXPECT_EQ(decoded->size, 3u << 20);
    EXPECT_TRUE(decoded->sensitive);
  }
  // A viewer without the image bit, or no exchange: nothing is offered.
  hr::ClipboardBlobsSlot blobs;
  blobs.emplace("s1", bc::image_limits(true));
  // 0x0E has the file bits but not 0x01, so the refusal comes from the viewer's side although the
  // exchange itself accepts images.
  EXPECT_FALSE(hr::begin_clipboard_image_send(blobs, Bytes(10, 1), 0x0E, false, 0, Instant{}));
  hr::ClipboardBlobsSlot none;
  EXPECT_FALSE(hr::begin_clipboard_image_send(none, Bytes(10, 1), 0x01, false, 0, Instant{}));
}

}  // namespace
}  // namespace file_settings_test
