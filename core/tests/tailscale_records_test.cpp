// The daemon's JSON answers as records: this machine from the status, the
// same-user device list with its entry rules, names, addresses and order,
// the whois peer, the peer rule, the stored pin's text and the viewer's
// auto-connect verdict.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvane_core/tailscale_whois.h"

namespace tailscale_records_test {
namespace {

namespace tw = corvane_core::tailscale_whois;
using nlohmann::ordered_json;
using Kind = tw::WhoisError::Kind;

// The login name is not under Self: it is found by looking up Self.UserID, 42, as the key "42" in
// User. Every caller gets its own copy to change.
ordered_json status_doc() {
  return ordered_json::parse(R"({
    "BackendState": "Running",
    "Self": {"ID": "nSELF", "HostName": "workstation", "UserID": 42},
    "User": {"42": {"LoginName": "alice@example.com"}, "43": {"LoginName": "bob@example.com"}},
    "CurrentTailnet": {"Name": "example.com", "MagicDNSSuffix": "tail1234.ts.net"}
  })");
}

// A same-user peer entry that stays in the list.
ordered_json peer_entry(const std::string& id, const std::string& dns) {
  // UserID equals the one under Self in status_doc(), and AllowedIPs holds just the entry's own
  // addresses as /32 and /128. Another user or a further range makes the entry drop out of the
  // list.
  return {{"ID", id},
          {"DNSName", dns},
          {"HostName", "host-" + id},
          {"UserID", 42},
          {"TailscaleIPs", {"100.100.1.2", "fd7a:115c:a1e0::2"}},
          {"AllowedIPs", {"100.100.1.2/32", "fd7a:115c:a1e0::2/128"}},
          {"OS", "linux"},
          {"Online", true}};
}

std::expected<std::vector<tw::TailnetDevice>, tw::WhoisError> devices_of(const ordered_json& peers) {
  auto doc = status_doc();
  doc["Peer"] = peers;
  return tw::parse_same_user_peers(doc.dump());
}

std::vector<std::string> ids(const std::vector<tw::TailnetDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.stable_id + ":" + d.name);
  return out;
}

tw::WhoisError malformed(const char* detail) { return tw::malformed(detail); }

TEST(SelfIdentityRecord, FromTheStatusAnswer) {
  const auto self = tw::parse_self_identity(status_doc().dump());
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, (tw::SelfIdentity{"nSELF", "alice@example.com", 42, "workstation", "example.com", "tail1234.ts.net"}));

  // Each case changes a fresh copy and turns it back into text, so the parser sees it as it would
  // see a daemon's answer.
  const auto with = [](auto change) {
    auto doc = status_doc();
    change(doc);
    return tw::parse_self_identity(doc.dump());
  };
  EXPECT_EQ(with([](auto& d) { d["BackendState"] = "NeedsLogin"; }).error().kind, Kind::NotDetected);
  EXPECT_EQ(with([](auto& d) { d.erase("BackendState"); }).error().kind, Kind::NotDetected);
  // Only Self and a usable UserID are required here; login name, tailnet name and stable id become
  // empty strings when their source is missing.
  EXPECT_EQ(with([](auto& d) { d["User"].erase("42"); })->login_name, "");
  EXPECT_EQ(with([](auto& d) { d.erase("CurrentTailnet"); })->tailnet_name, "");
  EXPECT_EQ(with([](auto& d) { d["Self"].erase("ID"); })->stable_id, "");
  EXPECT_EQ(with([](auto& d) { d.erase("Self"); }).error(), malformed("no Self"));
  // Only a non-negative JSON integer counts as a user id. 42.0 stays a floating-point number
  // through dump and parse, so it is refused even though its value is 42.
  EXPECT_EQ(with([](auto& d) { d["Self"]["UserID"] = 42.0; }).error(), malformed("no Self.UserID"));
  EXPECT_EQ(with([](auto& d) { d["Self"]["UserID"] = -1; }).error(), malformed("no Self.UserID"));
  EXPECT_EQ(with([](auto& d) { d["Self"]["UserID"] = "42"; }).error(), malformed("no Self.UserID"));
  EXPECT_EQ(tw::parse_self_identity("{not json").error(), malformed("body is not JSON"));
  EXPECT_EQ(tw::parse_self_identity(R"({"BackendState":"Running","Self":{"UserID":1},"BackendState":"Stopped"})")
                .error()
                .kind,
            Kind::NotDetected);  // a repeated key reads as its last value
}

TEST(SameUserDevices, WhichEntriesStay) {
  const auto entry = [](auto change) {
    auto e = peer_entry("nX", "x.tail.ts.net.");
    change(e);
    return e;
  };
  // Each entry after the first departs from a good one in a single field. It leaves the list when
  // it is shared, tagged, routes for others or lacks a usable id or owner, and also when a field
  // has the wrong type: ShareeNode 1 counts as set, and one bad address spoils the entry.
  // ShareeNode null and a missing AllowedIPs do no harm.
  const struct {
    const char* what;
    ordered_json entry;
    bool listed;
  } cases[] = {
      {"plain", entry([](auto&) {}), true},
      {"ShareeNode true", entry([](auto& e) { e["ShareeNode"] = true; }), false},
      {"ShareeNode 1", entry([](auto& e) { e["ShareeNode"] = 1; }), false},
      {"ShareeNode false", entry([](auto& e) { e["ShareeNode"] = false; }), true},
      {"ShareeNode null", entry([](auto& e) { e["ShareeNode"] = nullptr; }), true},
      {"no ID", entry([](auto& e) { e.erase("ID"); }), false},
      {"empty ID", entry([](auto& e) { e["ID"] = ""; }), false},
      {"no UserID", entry([](auto& e) { e.erase("UserID"); }), false},
      {"UserID 42.0", entry([](auto& e) { e["UserID"] = 42.0; }), false},
      {"another user", entry([](auto& e) { e["UserID"] = 43; }), false},
      {"tagged", entry([](auto& e) { e["Tags"] = {"tag:server"}; }), false},
      {"routes", entry([](auto& e) { e["PrimaryRoutes"] = {"10.0.0.0/8"}; }), false},
      {"a subnet beyond its own", entry([](auto& e) { e["AllowedIPs"].push_back("192.168.1.0/24"); }), false},
      {"no AllowedIPs", entry([](auto& e) { e.erase("AllowedIPs"); }), true},
      {"a malformed address", entry([](auto& e) { e["TailscaleIPs"] = {"100.100.1.2", "100.100.1"}; }), false},
      {"TailscaleIPs not a list", entry([](auto& e) { e["TailscaleIPs"] = "100.100.1.2"; }), false},
      {"Tags with a number", entry([](auto& e) { e["Tags"] = {1}; }), false},
  };
  for (const auto& c : cases) {
    // The good entry shows that a refused neighbour drops out alone and does not fail the list. It
    // stays in front either way because the list is sorted by name and "good" comes before "x".
    const auto devices = devices_of({{"a", peer_entry("nGOOD", "good.tail.ts.net.")}, {"b", c.entry}});
    ASSERT_TRUE(devices) << c.what;
    EXPECT_EQ(devices->size(), c.listed ? 2u : 1u) << c.what;
    EXPECT_EQ(devices->front().stable_id, "nGOOD") << c.what;
  }
}

TEST(SameUserDevices, NamesOrderAddressesAndOptionalFields) {
  auto beta = peer_entry("s2", "Beta.tail.ts.net.");
  auto lower_alpha = peer_entry("s3", "alpha.tail.ts.net.");
  auto alpha = peer_entry("s1", "Alpha.tail.ts.net.");
  // A DNS name of "." has no first label, and the host name "Localhost" is not accepted in its
  // place, so the name falls back to the stable id, s4.
  auto dot = peer_entry("s4", ".");
  dot["HostName"] = "Localhost";
  auto bare = peer_entry("s5", "");
  bare["HostName"] = "  zed box ";
  auto mac = peer_entry("s6", "macbook.office.lan.");
  const auto devices = devices_of({{"k1", beta}, {"k2", lower_alpha}, {"k3", alpha}, {"k4", dot}, {"k5", bare}, {"k6", mac}});
  ASSERT_TRUE(devices);
  // Names are the first DNS label, or else the trimmed host name. Case does not split the order,
  // so both alphas come before Beta; between them s1 leads although s3 came first in the input.
  EXPECT_EQ(ids(*devices),
            (std::vector<std::string>{"s1:Alpha", "s3:alpha", "s2:Beta", "s6:macbook", "s4:s4", "s5:zed box"}));

  auto two_v4 = peer_entry("nA", "a.");
  two_v4["TailscaleIPs"] = {"100.100.9.1", "100.64.0.7", "fd7a:115c:a1e0::9"};
  // The default AllowedIPs no longer match the new addresses and would count as foreign subnets,
  // so the list has to go.
  two_v4.erase("AllowedIPs");
  two_v4["OS"] = "  ";
  two_v4.erase("Online");
  auto lan_only = peer_entry("nB", "b.");
  // A private address outside the tailnet range: the device stays listed, but without an ipv4.
  lan_only["TailscaleIPs"] = {"10.0.0.5"};
  lan_only["AllowedIPs"] = {"10.0.0.5/32"};
  lan_only["OS"] = " linux";
  lan_only["Online"] = false;
  const auto more = devices_of({{"x", two_v4}, {"y", lan_only}});
  ASSERT_TRUE(more);
  ASSERT_EQ(more->size(), 2u);
  EXPECT_EQ((*more)[0].ipv4, corvane_core::ip::Address::parse("100.64.0.7"));
  // A blank OS reads as none, while " linux" below keeps its space; a missing Online stays
  // unknown, distinct from false.
  EXPECT_EQ((*more)[0].os, std::nullopt);
  EXPECT_EQ((*more)[0].online, std::nullopt);
  EXPECT_EQ((*more)[1].ipv4, std::nullopt);
  EXPECT_EQ((*more)[1].os, " linux");
  EXPECT_EQ((*more)[1].online, false);
}

TEST(SameUserDevices, ThePeerObjectAndTheStatusItself) {
  // A null Peer and an absent one both mean no peers. A Peer that is an array is an error, and a
  // daemon that is not running gives NotDetected instead of an empty list.
  EXPECT_EQ(devices_of(nullptr)->size(), 0u);
  auto no_peer = status_doc();
  EXPECT_EQ(tw::parse_same_user_peers(no_peer.dump())->size(), 0u);
  EXPECT_EQ(devices_of(ordered_json::array()).error(), malformed("Peer is not an object"));
  auto stopped = status_doc();
  stopped["BackendState"] = "Stopped";
  EXPECT_EQ(tw::parse_same_user_peers(stopped.dump()).error().kind, Kind::NotDetected);
}

TEST(WhoisRecord, FromTheWhoisAnswer) {
  const auto doc = ordered_json::parse(R"({
    "Node": {"StableID": "nLAPTOP", "Name": "laptop.tail.ts.net.", "User": 42,
             "Addresses": ["100.100.1.2/32"], "AllowedIPs": ["100.100.1.2/32"], "Online": true,
             "SelfNodeV4MasqAddrForThisPeer": "100.64.9.9"},
    "UserProfile": {"ID": 42, "LoginName": "alice@example.com", "DisplayName": "Alice"}
  })");
  const auto peer = tw::parse_whois(doc.dump());
  ASSERT_TRUE(peer);
  EXPECT_EQ(*peer, (tw::TailnetPeer{"nLAPTOP", "laptop.tail.ts.net.", "alice@example.com", "Alice", {}, {},
                                    {"100.100.1.2/32"}, {"100.100.1.2/32"}, "100.64.9.9", 42, true}));

  const auto with = [&](auto change) {
    auto d = doc;
    change(d);
    return tw::parse_whois(d.dump());
  };
  EXPECT_EQ(with([](auto& d) { d.erase("Node"); }).error(), malformed("no Node"));
  EXPECT_EQ(with([](auto& d) { d["Node"]["StableID"] = ""; }).error(), malformed("no Node.StableID"));
  EXPECT_EQ(with([](auto& d) { d["Node"].erase("User"); }).error(), malformed("no Node.User"));
  // The two user ids are compared only when the profile's is a number: 43 against 42 is an error,
  // while the text "43" is passed over and Node.User stands.
  EXPECT_EQ(with([](auto& d) { d["UserProfile"]["ID"] = 43; }).error(), malformed("UserProfile.ID != Node.User"));
  EXPECT_EQ(with([](auto& d) { d["UserProfile"]["ID"] = "43"; })->user_id, 42u);
  EXPECT_EQ(with([](auto& d) { d.erase("UserProfile"); })->login_name, "");
  // A list field that is present and not null must be an array of strings. The device list drops a
  // bad entry and goes on; here one wrong list fails the whole answer, which describes a single
  // peer.
  EXPECT_EQ(with([](auto& d) { d["Node"]["Tags"] = "tag:x"; }).error(), malformed("Node.Tags"));
  EXPECT_EQ(with([](auto& d) { d["Node"]["PrimaryRoutes"] = {1}; }).error(), malformed("Node.PrimaryRoutes"));
  EXPECT_EQ(with([](auto& d) { d["Node"]["Addresses"] = ordered_json::object(); }).error(),
            malformed("Node.Addresses"));
  EXPECT_EQ(with([](auto& d) { d["Node"]["AllowedIPs"] = {nullptr}; }).error(), malformed("Node.AllowedIPs"));
  EXPECT_EQ(with([](auto& d) { d["Node"]["Tags"] = nullptr; })->tags, std::vector<std::string>{});
  // Online needs a JSON true; 1 reads as false, not as an error.
  EXPECT_FALSE(with([](auto& d) { d["Node"]["Online"] = 1; })->online);
  EXPECT_EQ(with([](auto& d) { d["Node"].erase("SelfNodeV4MasqAddrForThisPeer"); })->v4_masq_addr, std::nullopt);
  EXPECT_EQ(tw::parse_whois("[]").error(), malformed("no Node"));
}

// Tags outrank routes: tagged_router has both and comes out as Tagged. The last argument turns the
// account rule on, so with false a peer of user 7 is eligible even though this machine belongs to
// user 42.
TEST(PeerRule, EvaluateInOrder) {
  const tw::SelfIdentity self{"nSELF", "alice@example.com", 42, "ws", "", ""};
  tw::TailnetPeer base{"nP", "p.", "", "", {}, {}, {"100.100.1.2/32"}, {"100.100.1.2/32"}, std::nullopt, 42, true};
  const auto with = [&](auto change) {
    auto p = base;
    change(p);
    return p;
  };
  using E = tw::Eligibility;
  EXPECT_EQ(tw::evaluate(base, self, true), E{E::Eligible{base}});
  const auto tagged_router = with([](auto& p) {
    p.tags = {"tag:a"};
    p.primary_routes = {"10.0.0.0/8"};
  });
  EXPECT_EQ(tw::evaluate(tagged_router, self, true), E{E::Tagged{{"tag:a"}}});
  EXPECT_EQ(tw::evaluate(with([](auto& p) { p.primary_routes = {"10.0.0.0/8"}; }), self, true), E{E::SubnetRouter{}});
  EXPECT_EQ(tw::evaluate(with([](auto& p) { p.addresses.clear(); }), self, true), E{E::SubnetRouter{}});
  EXPECT_EQ(tw::evaluate(with([](auto& p) { p.allowed_ips.push_back("192.168.1.0/24"); }), self, true),
            E{E::SubnetRouter{}});
  // With both lists empty, no allowed range lies beyond the peer's own addresses, so it stays
  // eligible.
  const auto bare = with([](auto& p) {
    p.allowed_ips.clear();
    p.addresses.clear();
  });
  EXPECT_NE(tw::evaluate(bare, self, true).peer(), nullptr);
  const auto foreign = with([](auto& p) { p.user_id = 7; });
  EXPECT_EQ(tw::evaluate(foreign, self, true), (E{E::ForeignAccount{7, 42}}));
  EXPECT_EQ(tw::evaluate(foreign, self, false), E{E::Eligible{foreign}});
}

TEST(StoredPin, TextBothWays) {
  const tw::SelfIdentity self{"nSELF", "alice@example.com", 42, "ws", "", ""};
  EXPECT_EQ(tw::pin_text(self), R"({"login_name":"alice@example.com","node_stable_id":"nSELF"})");
  // A pin needs a node_stable_id that is a non-empty string. A missing or mistyped login_name
  // becomes empty, and text that cannot give a pin yields none rather than an error.
  const struct {
    const char* text;
    std::optional<tw::PinnedIdentity> pin;
  } cases[] = {
      {R"({"login_name":"alice@example.com","node_stable_id":"nSELF"})",
       tw::PinnedIdentity{"nSELF", "alice@example.com"}},
      {"  {\"node_stable_id\":\"nSELF\"}\n", tw::PinnedIdentity{"nSELF", ""}},
      {R"({"node_stable_id":"nSELF","login_name":7})", tw::PinnedIdentity{"nSELF", ""}},
      {"{}", std::nullopt},
      {R"({"node_stable_id":""})", std::nullopt},
      {R"({"node_stable_id":5})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tw::parse_pin_text(c.text), c.pin) << c.text;

  const std::optional<tw::PinnedIdentity> pin = tw::PinnedIdentity{"nSELF", "alice@example.com"};
  EXPECT_EQ(tw::pin_matching(pin, self), pin);
  // The stable id still matches, but one capital letter in the login name is enough to void the
  // pin, as names are compared exactly.
  auto moved = self;
  moved.login_name = "Alice@example.com";
  EXPECT_EQ(tw::pin_matching(pin, moved), std::nullopt);
  EXPECT_EQ(tw::pin_matching(std::nullopt, self), std::nullopt);
}

TEST(ViewerAutoConnect, TheChosenDeviceFirst) {
  const tw::SelfIdentity self{"nSELF", "alice@example.com", 42, "ws", "", ""};
  const tw::PinnedIdentity pin{"nSELF", "alice@example.com"};
  const tw::TailnetPeer host{"nHOST", "host.", "alice@example.com", "", {}, {}, {"100.100.1.1/32"},
                             {"100.100.1.1/32"}, std::nullopt, 42, true};
  using R = tw::TailnetRefusal;
  EXPECT_EQ(tw::viewer_auto_connect_verdict(host, "nHOST", self, pin), std::nullopt);
  EXPECT_EQ(tw::viewer_auto_connect_verdict(host, "", self, pin), R::WrongDevice);
  EXPECT_EQ(tw::viewer_auto_connect_verdict(host, "nOTHER", self, pin), R::WrongDevice);
  // Wrong on two counts, with no chosen device and no pin; the answer WrongDevice shows that the
  // device is checked first.
  EXPECT_EQ(tw::viewer_auto_connect_verdict(host, "", self, std::nullopt), R::WrongDevice);
  EXPECT_EQ(tw::viewer_auto_connect_verdict(host, "nHOST", self, std::nullopt), R::NotVerified);
  // User id, device and pin are unchanged, so the login name alone brings the refusal.
  auto bob = host;
  bob.login_name = "bob@example.com";
  EXPECT_EQ(tw::viewer_auto_connect_verdict(bob, "nHOST", self, pin), R::OtherLogin);
}

}  // namespace
}  // namespace tailscale_records_test
