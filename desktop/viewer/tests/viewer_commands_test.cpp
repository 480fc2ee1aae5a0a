// The viewer commands' parts that need no relay: the code check, the WOL
// status words, the pending code offer and its confirmation, the wake
// command's combined failure, the JSON forms' key order.
#include "corvane_desktop/viewer_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvane_core/rosters.h"
#include "corvane_desktop/app.h"
#include "corvane_desktop/relay_control.h"
#include "corvane_proto/codec.h"
#include "corvane_testkit/io_thread.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/temp_dir.h"
#include "corvane_viewer_core/device_list.h"

namespace viewer_commands_test {
namespace {

using namespace corvane_desktop::viewer_commands;
namespace storage = corvane_core::storage;
using corvane_proto::Value;

constexpr std::string_view kKeyA = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr std::string_view kKeyB = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

// A missing code in a case means a refusal. The inputs tell trimming from filtering: white space
// around the digits goes, Unicode white space included, while a space between them refuses the
// whole input.
TEST(ValidatePairingCode, SixAsciiDigitsAfterTrimmingAndNothingElse) {
  struct Case {
    std::string input;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {"123456", "123456"},
      {"  123456  ", "123456"},
      {"123456\n", "123456"},
      {"\u3000" "654321" "\u2003", "654321"},  // Unicode white space around
      {"12345", std::nullopt},
      {"1234567", std::nullopt},
      {"12a456", std::nullopt},
      {"123 456", std::nullopt},
      {"\uff11\uff12\uff13\uff14\uff15\uff16", std::nullopt},  // full-width digits
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = validate_pairing_code(c.input);
    if (c.code) {
      EXPECT_EQ(got, *c.code) << c.input;
    } else {
      // Wrong length, a letter, full-width digits and empty input share this one text, so a caller
      // cannot tell the reasons apart.
      EXPECT_EQ(got, std::unexpected(std::string("Enter the 6-digit code shown on the other device."))) << c.input;
    }
  }
}

TEST(WolStatusView, WordsOfTheStatusCodesAndTheJsonOrder) {
  // Codes past 4 read "unknown", but only after the value is cut to a byte: 260 is 256 + 4, so it
  // reads as 4, "rate_limited".
  const std::vector<std::pair<std::uint64_t, std::string>> words = {
      {0, "proxied"}, {1, "already_online"}, {2, "not_wakeable"}, {3, "no_proxy"},
      {4, "rate_limited"}, {5, "unknown"}, {9, "unknown"}, {260, "rate_limited"},  // the low byte
  };
  for (const auto& [code, word] : words) {
    // Three elements and no fourth: the parser takes a body without the detail and leaves it
    // empty.
    const auto body = corvane_proto::write_body({Value::str("h"), Value::uint(code), Value::uint(3)});
    const auto status = corvane_viewer_core::device_list::parse_wol_status(body);
    ASSERT_TRUE(status) << code;
    const auto view = WolStatusView::from(*status);
    EXPECT_EQ(view.status, word) << code;
    EXPECT_EQ(view.detail, "");  // none sent
  }
  WakeOutcome out{false, std::string(NO_MAC_ON_RECORD), WolStatusView{"proxied", 2, "d"}, std::nullopt};
  EXPECT_EQ(out.to_json().dump(-1, ' ', true),
            R"({"local_sent":false,"local_error":"no MAC on record \u2014 re-pair to capture it","relay":{"status":"proxied","proxy_count":2,"detail":"d"},"relay_skipped":null})");
  EXPECT_EQ((PresenceRefresh{false, true, "r", std::nullopt, "session"}.to_json().dump()),
            R"({"refreshed":false,"gated":true,"reason":"r","at_unix":null,"gate":"session"})");
  // The code is text, so its leading zero survives: "012345", not 12345.
  EXPECT_EQ((CodePairOffer{"d", "n", "p", "012345", "v", "me"}.to_json().dump()),
            R"({"device_id":"d","name":"n","platform":"p","sas":"012345","viewer_device_id":"v","viewer_name":"me"})");
}

// Puts an offer straight into the process-wide slot. The lock ends with the function, so a confirm
// or cancel called next finds the mutex free.
void set_offer(std::optional<PendingCodePair> offer) {
  std::lock_guard lock(PENDING_CODE_PAIR.mu);
  PENDING_CODE_PAIR.offer = std::move(offer);
}

bool offer_pending() {
  std::lock_guard lock(PENDING_CODE_PAIR.mu);
  return PENDING_CODE_PAIR.offer.has_value();
}

// An offer is good for one confirm call, whichever way it ends: a wrong host id uses it up just as
// a success does, which is why the offer is set again before the matching confirm.
TEST(CodePairing, ConfirmPinsTheOfferOnceAndAMismatchDropsIt) {
  corvane_testkit::TempStateDir state;
  corvane_desktop::app::set_current(nullptr);
  cancel_pairing_by_code();  // nothing pending: silent
  EXPECT_EQ(confirm_pairing_by_code("h"),
            std::unexpected(std::string("no pairing awaiting confirmation \u2014 start pairing again")));

  set_offer(PendingCodePair{"host-a", "Desk A", std::string(kKeyA)});
  EXPECT_EQ(confirm_pairing_by_code("host-b"),
            std::unexpected(std::string("pairing confirmation did not match the pending host \u2014 start pairing again")));
  EXPECT_FALSE(offer_pending());
  EXPECT_TRUE(storage::load_paired_hosts().empty());

  set_offer(PendingCodePair{"host-a", "Desk A", std::string(kKeyA)});
  // Begun after the mismatch, so the log line found below can only be the successful confirm's.
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(confirm_pairing_by_code("host-a"), "paired with Desk A");
  EXPECT_FALSE(offer_pending());
  EXPECT_TRUE(logs.contains("typed-code pairing: pinned after SAS confirm"));
  const auto roster = storage::load_paired_hosts();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].user_id, "host-a");
  EXPECT_EQ(roster[0].public_key, kKeyA);
  EXPECT_EQ(roster[0].name, "Desk A");
  EXPECT_EQ(roster[0].origin, storage::PairingOrigin::Code);

  set_offer(PendingCodePair{"host-b", "B", std::string(kKeyB)});
  cancel_pairing_by_code();
  EXPECT_FALSE(offer_pending());
}

TEST(CodePairing, AnAnswerNamingAPinnedHostWithAnotherKeyIsRefused) {
  corvane_testkit::TempStateDir state;
  corvane_desktop::app::set_current(nullptr);
  ASSERT_TRUE(storage::add_paired_host_with_origin("host-a", kKeyA, "Desk A", storage::PairingOrigin::Qr));
  // The stored text is compared as a whole, so a refused confirm that rewrote the name, the key or
  // the origin would show.
  const std::string before = state.read_raw("paired-hosts");
  set_offer(PendingCodePair{"host-a", "Impostor", std::string(kKeyB)});
  EXPECT_EQ(confirm_pairing_by_code("host-a"),
            std::unexpected(std::string(
                "that code belongs to a host already paired with a different key \u2014 unpair it first")));
  EXPECT_EQ(state.read_raw("paired-hosts"), before);
  EXPECT_FALSE(offer_pending());
  // The same key renews the pairing; an unpaired host may be paired anew.
  set_offer(PendingCodePair{"host-a", "Desk A", std::string(kKeyA)});
  EXPECT_TRUE(confirm_pairing_by_code("host-a"));
  ASSERT_TRUE(storage::set_paired_host_status("host-a", "unpaired"));
  // Once the record is unpaired, another key no longer counts as a conflict: the confirm puts the
  // new key in the record and makes it active again.
  set_offer(PendingCodePair{"host-a", "Desk A2", std::string(kKeyB)});
  EXPECT_EQ(confirm_pairing_by_code("host-a"), "paired with Desk A2");
  EXPECT_EQ(storage::load_paired_hosts()[0].public_key, kKeyB);
  EXPECT_EQ(storage::load_paired_hosts()[0].status, "active");
}

// Runs the coroutine on an io thread of its own and blocks until the result is there. get()
// returns before io is destroyed, so the coroutine has finished while its executor still lives.
std::expected<WakeOutcome, std::string> wake(const std::string& id) {
  corvane_testkit::IoThread io;
  return boost::asio::co_spawn(io.executor(), wake_host(id), boost::asio::use_future).get();
}

TEST(WakeHost, UnknownHostFailsAndRecordsNothing) {
  corvane_testkit::TempStateDir state;
  // The store outlives a test, so a wake recorded earlier must go before the check that nothing
  // was recorded.
  corvane_desktop::relay_control::store().reset();
  EXPECT_EQ(wake("no \"such\" host"), std::unexpected(std::string(R"(no paired host "no \"such\" host")")));
  EXPECT_FALSE(corvane_desktop::relay_control::host_recently_up("no \"such\" host"));
}

TEST(WakeHost, NoMacAndARelayedSessionFailBothWaysInOneText) {
  corvane_testkit::TempStateDir state;
  corvane_desktop::relay_control::store().reset();
  ASSERT_TRUE(storage::add_paired_host_with_origin("host-w", kKeyA, "W", storage::PairingOrigin::Code));
  // The started flag together with the transport "relay" stands for a running relay session; the
  // same flag without a transport, further down, is a session attempt still in flight. The two
  // give different texts for the relay half of the failure.
  VIEWER_STARTED = true;
  {
    std::lock_guard lock(VIEWER_STATUS.mu);
    VIEWER_STATUS.status.transport = "relay";
  }
  const auto got = wake("host-w");
  // Both globals go back before the checks, so nothing of the made-up session stays for later
  // tests.
  VIEWER_STARTED = false;
  {
    std::lock_guard lock(VIEWER_STATUS.mu);
    VIEWER_STATUS.status.transport.reset();
  }
  EXPECT_EQ(got, std::unexpected(std::string("wake failed: no MAC on record \u2014 re-pair to capture it / relay wake "
                                             "unavailable: a relay session is active")));
  // The request was recorded all the same.
  EXPECT_TRUE(corvane_desktop::relay_control::host_recently_up("host-w"));

  // An invalid MAC fails the local way with the packet builder's text.
  auto roster = storage::load_paired_hosts();
  // Eleven hex digits, one short of the twelve a MAC needs. The error text repeats the bad value.
  roster[0].mac = "00:11:22:33:44:5";
  ASSERT_TRUE(storage::save_paired_hosts(roster));
  VIEWER_STARTED = true;
  const auto bad_mac = wake("host-w");
  VIEWER_STARTED = false;
  EXPECT_EQ(bad_mac, std::unexpected(std::string("wake failed: invalid MAC \"00:11:22:33:44:5\": expected 12 hex digits / "
                                                 "relay wake unavailable: a session attempt is in flight")));
}

}  // namespace
}  // namespace viewer_commands_test
