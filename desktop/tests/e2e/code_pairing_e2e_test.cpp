// Pairing by a typed code end to end: hosts on the testkit's host loop (the
// host session engine) announce their codes to the test relay, the viewer's
// commands send the code, both sides compute the same short authentication
// string, and only the offer last made can be confirmed.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "corvane_core/base64.h"
#include "corvane_core/crypto.h"
#include "corvane_core/identity.h"
#include "corvane_core/rosters.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/viewer_commands.h"
#include "corvane_testkit/hex.h"
#include "corvane_testkit/host_loop.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_testkit/test_ca.h"
#include "corvane_testkit/test_relay.h"

namespace code_pairing_e2e_test {
namespace {

namespace net = boost::asio;
namespace vc = corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
namespace sd = corvane_host_core::session_driver;

// A host on the host loop, registered with the relay.
class RelayHost {
 public:
  RelayHost(const std::string& relay_url, const std::string& device_id, const std::string& name) {
    auto keys = corvane_core::crypto::generate_keypair();
    // EXPECT and not ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_TRUE(keys);
    public_key_.assign(keys->public_key.begin(), keys->public_key.end());
    sd::HostIdentity identity{device_id, name, "Linux", corvane_proto::Bytes(keys->private_key.begin(), keys->private_key.end()),
                              public_key_};
    corvane_testkit::HostLoopOptions options;
    // With the LAN off, the relay is the host's only way to be reached.
    options.lan = false;
    options.relay_url = relay_url;
    // Called from the host loop while the test thread waits in wait_for, so mu_ guards the events
    // and each new one wakes the waiter.
    options.report = [this](const std::string& event) {
      std::lock_guard lock(mu_);
      events_.push_back(event);
      cv_.notify_all();
    };
    loop_ = std::make_unique<corvane_testkit::HostLoop>(io_.executor(), identity, options);
    done_ = net::co_spawn(io_.executor(), loop_->run(), net::use_future);
  }
  ~RelayHost() {
    // Stopping is posted so that loop_ is touched on its own executor. The wait lets run() finish
    // before the members go, and its limit of 5 s keeps a stuck loop from hanging the test.
    net::post(io_.executor(), [this] { loop_->stop(); });
    done_.wait_for(std::chrono::seconds(5));
  }

  // The first event starting with `prefix`.
  std::optional<std::string> wait_for(const std::string& prefix) {
    std::unique_lock lock(mu_);
    std::optional<std::string> found;
    // The condition is checked before the first sleep, so an event that came before the call is
    // found at once. After 20 s without a match the result is empty.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : events_) {
        if (e.starts_with(prefix)) found = e;
      }
      return found.has_value();
    });
    return found;
  }

  void arm(const std::string& code) {
    // The code is captured by value because arm() returns before the posted call runs.
    net::post(io_.executor(), [this, code] { loop_->arm_relay_pairing(code); });
  }

  const corvane_proto::Bytes& public_key() const { return public_key_; }

 private:
  // Declared before loop_ and so destroyed after it: the loop is built on this thread's executor.
  corvane_testkit::IoThread io_;
  corvane_proto::Bytes public_key_;
  std::unique_ptr<corvane_testkit::HostLoop> loop_;
  std::future<void> done_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

class CodePairing : public ::testing::Test {
 protected:
  void SetUp() override {
    // The current app and the pending offer outlive a single test, so both are cleared before each
    // one.
    corvane_desktop::app::set_current(nullptr);
    vc::cancel_pairing_by_code();
    state_.write_raw("relay-url", relay_.ws_url());
    auto id = storage::get_or_create_client_device_id();
    ASSERT_TRUE(id);
    viewer_ = *id;
  }

  std::unique_ptr<RelayHost> host(const std::string& id, const std::string& name, const std::string& code) {
    auto h = std::make_unique<RelayHost>(relay_.ws_url(), id, name);
    // Arming waits for the registration, and host() returns only after the relay has seen the
    // code, so a test can pair at once without racing the announcement.
    EXPECT_TRUE(relay_.wait_event("register", {{"device", id}, {"accepted", true}}));
    h->arm(code);
    EXPECT_TRUE(relay_.wait_event("pairing_init", {{"device", id}, {"code", code}}));
    return h;
  }

  std::expected<vc::CodePairOffer, std::string> pair(const std::string& code) {
    // Blocks the test thread while the command runs on io_'s thread; an exception from the command
    // is rethrown by get().
    return net::co_spawn(io_.executor(), vc::pair_with_host_by_code(code), net::use_future).get();
  }

  // Declared first, so the browse is switched off before the other members are built and until
  // they are gone.
  corvane_testkit::ScopedEnv no_browse_{"CORVANE_TEST_DISABLE_MDNS_BROWSE", "1"};
  corvane_testkit::TempStateDir state_;
  corvane_testkit::TestRelay relay_;
  corvane_testkit::IoThread io_;
  std::string viewer_;
};

TEST_F(CodePairing, BothSidesComputeTheSameSasAndConfirmPinsTheHost) {
  auto a = host("host-code-a", "Desk A", "482913");
  corvane_testkit::LogCapture logs;
  // The surrounding space and line break are deliberate: the command has to trim them, and the
  // relay must see only 482913.
  auto offer = pair(" 482913\n");
  ASSERT_TRUE(offer) << offer.error();
  EXPECT_EQ(offer->device_id, "host-code-a");
  EXPECT_EQ(offer->name, "Desk A");
  EXPECT_EQ(offer->platform, "Linux");
  // The relay saw the six digits alone; the host holds the confirm for its
  // operator with our key, from which it computes the same code.
  auto confirm = relay_.wait_event("pairing_confirm", {{"viewer", viewer_}});
  ASSERT_TRUE(confirm);
  EXPECT_EQ((*confirm)["code"], "482913");
  auto held = a->wait_for("pairing-held " + viewer_ + " ");
  ASSERT_TRUE(held);
  // The key is the last word of the event, in hex, so everything after the final space is decoded.
  const auto viewer_key = corvane_testkit::from_hex(held->substr(held->rfind(' ') + 1));
  // The code is worked out here from the host's own key and the viewer key the host received. It
  // matches the offer only if neither key was changed on the way. The host's key goes first.
  EXPECT_EQ(corvane_core::crypto::pairing_sas(a->public_key(), viewer_key), offer->sas);
  auto keys = corvane_core::crypto::load_or_generate_client_keypair();
  ASSERT_TRUE(keys);
  // The key sent is the viewer's stored one, not one made for this pairing.
  EXPECT_EQ(viewer_key, corvane_proto::Bytes(keys->public_key.begin(), keys->public_key.end()));
  EXPECT_TRUE(logs.contains("typed-code pairing: SAS computed, awaiting user confirm"));
  // The browse was asked to start (the test switch keeps it off).
  EXPECT_TRUE(logs.contains("[CV-VIEW] mDNS viewer browse DISABLED via CORVANE_TEST_DISABLE_MDNS_BROWSE (test seam)"));
  // The connection did not outlive the command.
  EXPECT_TRUE(relay_.wait_event("closed", {{"conn", (*confirm)["conn"]}}));

  EXPECT_EQ(vc::confirm_pairing_by_code("host-code-a"), "paired with Desk A");
  const auto roster = storage::load_paired_hosts();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].user_id, "host-code-a");
  // The pinned key is compared with the host's own, so the roster is shown to hold the key the
  // code was computed from.
  EXPECT_EQ(roster[0].public_key, corvane_core::base64::encode(a->public_key()));
  EXPECT_EQ(roster[0].origin, storage::PairingOrigin::Code);
}

TEST_F(CodePairing, OnlyTheLastOfferCanBeConfirmed) {
  auto a = host("host-code-a", "Desk A", "111222");
  auto b = host("host-code-b", "", "333444");
  auto offer_a = pair("111222");
  ASSERT_TRUE(offer_a) << offer_a.error();
  auto offer_b = pair("333444");
  ASSERT_TRUE(offer_b) << offer_b.error();
  EXPECT_EQ(offer_b->name, "host-code-b");  // an empty host name: its device id
  // The two hosts have different keys, so the codes a person compares differ as well.
  EXPECT_NE(offer_a->sas, offer_b->sas);
  // The second offer has replaced the first, so host A no longer matches what is pending.
  EXPECT_EQ(vc::confirm_pairing_by_code("host-code-a"),
            std::unexpected(std::string("pairing confirmation did not match the pending host \u2014 start pairing again")));
  // The mismatch above also used up the pending offer: even host B, the right one, now has to
  // start again, and nothing reaches the roster.
  EXPECT_EQ(vc::confirm_pairing_by_code("host-code-b"),
            std::unexpected(std::string("no pairing awaiting confirmation \u2014 start pairing again")));
  EXPECT_TRUE(storage::load_paired_hosts().empty());
}

TEST_F(CodePairing, WrongAndMalformedCodesAreRefused) {
  auto a = host("host-code-a", "Desk A", "555666");
  // Well formed but one digit off the armed 555666, so it is the relay that turns it down, not the
  // local check.
  EXPECT_EQ(pair("555667"),
            std::unexpected(std::string("pairing rejected \u2014 the code may be wrong, expired, or the host is offline")));
  // Counted after the first attempt, which did connect, so the comparison below covers the
  // five-digit code alone.
  const auto opened = relay_.events("connected").size();
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(pair("55566"), std::unexpected(std::string("Enter the 6-digit code shown on the other device.")));
  // The browse is asked for even when the code is malformed, so that request does not depend on
  // the code being valid.
  EXPECT_TRUE(logs.contains("[CV-VIEW] mDNS viewer browse DISABLED via CORVANE_TEST_DISABLE_MDNS_BROWSE (test seam)"));
  EXPECT_EQ(relay_.events("connected").size(), opened);  // no relay connection for a malformed code
  // A relay that cannot be reached.
  state_.write_raw("relay-url", "ws://127.0.0.1:1/ws");
  // This is the code the host armed, so the failure comes from the connection and not from the
  // code. It also shows that the relay address is read anew for each attempt.
  EXPECT_EQ(pair("555666"),
            std::unexpected(std::string("connection closed before the relay replied (is the other device showing a code?)")));
}

}  // namespace
}  // namespace code_pairing_e2e_test
