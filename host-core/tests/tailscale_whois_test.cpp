// The Tailscale verdicts over a peer, this machine and its pin, and the
// short name shown to the operator.
#include <gtest/gtest.h>

#include "pairing_fixture.h"

namespace pairing_test {
namespace {

using R = tw::TailnetRefusal;

// The checks run in a fixed order: pin present, this machine unchanged, pinned login not blank,
// then the peer's tags, routes and login. Callers show the verdict as the reason, so changing the
// order changes what people are told.
TEST(SameLogin, FirstMatchingStepDecides) {
  tw::SelfIdentity renamed_self = self_identity();
  renamed_self.stable_id = "nNEW";
  tw::SelfIdentity self_blank_login = self_identity();
  // The blank login is matched by an equally blank pin in the table, which lets the identity check
  // pass and the blank-login check decide.
  self_blank_login.login_name = " \t";
  // Each call starts from a fresh laptop, so one row's change cannot leak into another. The
  // parameter is auto because every lambda has its own type.
  const auto peer_with = [](auto change) {
    tw::TailnetPeer p = laptop();
    change(p);
    return p;
  };
  const struct {
    const char* what;
    tw::TailnetPeer peer;
    tw::SelfIdentity self;
    std::optional<tw::PinnedIdentity> pinned;
    std::optional<R> verdict;
  } cases[] = {
      {"eligible", laptop(), self_identity(), pin(), std::nullopt},
      {"no pin", laptop(), self_identity(), std::nullopt, R::NotVerified},
      {"this machine's node changed", laptop(), renamed_self, pin(), R::IdentityChanged},
      {"this machine's login changed", laptop(), self_identity(), tw::PinnedIdentity{"nSELF", "old@example.com"},
       R::IdentityChanged},
      {"pin without a login", laptop(), self_blank_login, tw::PinnedIdentity{"nSELF", " \t"}, R::NoPinnedLogin},
      {"tagged, before any login comparison",
       peer_with([](auto& p) {
         // Both faults are set at once to show the order: the login alone would give OtherLogin,
         // yet the tag is reported.
         p.tags = {"tag:server"};
         p.login_name = "bob@example.com";
       }),
       self_identity(), pin(), R::Tagged},
      {"primary routes", peer_with([](auto& p) { p.primary_routes = {"192.168.1.0/24"}; }), self_identity(), pin(),
       R::SubnetRouter},
      {"allowed prefix beyond its own", peer_with([](auto& p) { p.allowed_ips.push_back("192.168.1.0/24"); }),
       self_identity(), pin(), R::SubnetRouter},
      {"allowed prefixes without addresses", peer_with([](auto& p) { p.addresses.clear(); }), self_identity(), pin(),
       R::SubnetRouter},
      {"no allowed prefixes at all", peer_with([](auto& p) { p.allowed_ips.clear(); }), self_identity(), pin(),
       std::nullopt},
      {"same user id, another login", peer_with([](auto& p) { p.login_name = "bob@example.com"; }), self_identity(),
       pin(), R::OtherLogin},
      {"another user id", peer_with([](auto& p) { p.user_id = 43; }), self_identity(), pin(), R::OtherLogin},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::check_same_login(c.peer, c.self, c.pinned), c.verdict) << c.what;
}

// The same-login checks come first, so a tagged peer without a claim is refused as Tagged, not
// NoClaim. Claims are compared exactly: "nlaptop" is not "nLAPTOP".
TEST(HostAutoPair, TheClaimMustNameThePeersNodeAndThePinnedLogin) {
  tw::TailnetPeer tagged = laptop();
  tagged.tags = {"tag:ci"};
  const struct {
    const char* what;
    tw::TailnetPeer peer;
    std::optional<tw::TailnetClaim> claim;
    std::optional<R> verdict;
  } cases[] = {
      {"everything matches", laptop(), laptop_claim(), std::nullopt},
      {"same-login refusal first", tagged, std::nullopt, R::Tagged},
      {"no claim", laptop(), std::nullopt, R::NoClaim},
      {"claimed node empty", laptop(), tw::TailnetClaim{"", "alice@example.com"}, R::ClaimOtherNode},
      {"claimed node another", laptop(), tw::TailnetClaim{"nDESK", "alice@example.com"}, R::ClaimOtherNode},
      {"claimed node differs in case", laptop(), tw::TailnetClaim{"nlaptop", "alice@example.com"}, R::ClaimOtherNode},
      {"claimed login another", laptop(), tw::TailnetClaim{"nLAPTOP", "Alice@example.com"}, R::ClaimOtherLogin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tw::host_auto_pair_verdict(c.peer, self_identity(), pin(), c.claim), c.verdict) << c.what;
  }
  // A good peer and a matching claim do not make up for a missing pin on this machine.
  EXPECT_EQ(tw::host_auto_pair_verdict(laptop(), self_identity(), std::nullopt, laptop_claim()), R::NotVerified);
}

// The name is cut at its first dot, so "a.b" gives "a". An empty name or one made of dots alone
// falls back to the node id, so the operator still sees something, while a leading dot as in
// ".hidden" keeps the name whole.
TEST(TailnetPeerName, ShortNameRules) {
  const struct {
    const char* name;
    const char* short_name;
  } cases[] = {
      {"laptop.office.lan.", "laptop"}, {"laptop", "laptop"}, {"...", "nLAPTOP"},
      {"", "nLAPTOP"},                  {".hidden", ".hidden"}, {"a.b", "a"},
  };
  for (const auto& c : cases) {
    tw::TailnetPeer p = laptop();
    p.name = c.name;
    EXPECT_EQ(p.short_name(), c.short_name) << c.name;
  }
}

}  // namespace
}  // namespace pairing_test
