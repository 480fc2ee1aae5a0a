// The relay's engine driven in virtual time with a store in memory: what
// it keeps and when, and the limits it applies to what clients send.
#include "corvane_relay/engine.h"

#include <gtest/gtest.h>

#include "corvane_proto/codec.h"
#include "corvane_proto/frame.h"
#include "corvane_proto/message_type.h"
#include "corvane_testkit/seeded_random.h"

namespace engine_test {
namespace {

using namespace corvane_relay;
using corvane_proto::Value;
namespace mt = corvane_proto::msg_type;
using namespace std::chrono_literals;
using Address = corvane_core::ip::Address;

Bytes plain(std::uint8_t type, std::initializer_list<Value> elements) {
  return corvane_proto::build_raw_message(type, 0, 0, corvane_proto::write_body(elements));
}

const Bytes HOST_KEY(32, 0x11);
const Bytes VIEWER_KEY(32, 0x22);

// A decoded frame the engine sent.
struct Sent {
  std::uint8_t type = 0;
  Bytes body;
  // A body that does not decode gives an empty list, so text() reports "<missing>" for it and a
  // comparison fails with a readable message instead of a crash.
  std::vector<Value> items() const { return corvane_proto::read_body(body).value_or(std::vector<Value>{}); }
  std::string text(std::size_t i) const {
    auto all = items();
    return i < all.size() ? corvane_proto::v_string(all[i]).value_or("<not text>") : "<missing>";
  }
};

// Runs one engine against a clock that moves only through advance(). Effects pile up in effects_,
// where sent_to, last_to and dropped look for them; what a test gets by calling engine() directly
// does not land there. Connections are numbered from 1.
class Rig {
 public:
  explicit Rig(Limits limits = {}) : limits_(limits) { restart(); }

  // A new engine over the same store, as a restarted relay.
  void restart() {
    // The clock, the connection numbers and the collected effects run on across a restart, so a
    // number from before is not given out again. ASSERT_TRUE returns from the function around it,
    // which must therefore be void; a constructor could not contain it.
    engine_.reset();
    EngineOptions o;
    o.limits = limits_;
    engine_ = std::make_unique<Engine>(store, random_, o);
    ASSERT_TRUE(engine_->load(now()));
  }

  Engine& engine() { return *engine_; }
  // Both clocks follow elapsed_: the steady one starts at the epoch of Instant, the wall clock at
  // a fixed number of milliseconds. After advance(3s) both read 3000 ms more.
  Now now() const { return Now{Instant{} + elapsed_, 1'800'000'000'000 + static_cast<std::uint64_t>(elapsed_ / 1ms)}; }
  // The engine learns of the new time only at its next call, so a test that waits for a timeout
  // must follow this with a tick or a frame.
  void advance(std::chrono::milliseconds d) { elapsed_ += d; }

  ConnId open(const Address& peer = *Address::parse("192.0.2.10")) {
    EXPECT_TRUE(engine_->admit(peer, now()));
    const ConnId id = ++next_;
    keep(engine_->on_open(id, peer, "wss", now()));
    return id;
  }
  Effects frame(ConnId id, const Bytes& f) {
    auto e = engine_->on_binary(id, f, now());
    keep(e);
    return e;
  }

  // Frames sent to `to` since the last call for it, oldest first.
  std::vector<Sent> sent_to(ConnId to) {
    // Takes the frames out of effects_ as it goes, so a second call does not see them again. erase
    // returns the next position, which is why the iterator is stepped only in the other branch.
    // The header is cut off; the type is the frame's first byte.
    std::vector<Sent> out;
    for (auto it = effects_.begin(); it != effects_.end();) {
      if (const auto* s = std::get_if<Effect::Send>(&it->value); s != nullptr && s->to == to) {
        out.push_back(Sent{s->frame[0], Bytes(s->frame.begin() + corvane_proto::FRAME_HEADER_LEN, s->frame.end())});
        it = effects_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  // Drains all frames to `to`, those of other types as well, so asking for two types in turn finds
  // nothing the second time. Use sent_to where several types or their order matter.
  std::optional<Sent> last_to(ConnId to, std::uint8_t type) {
    std::optional<Sent> found;
    for (auto& s : sent_to(to)) {
      if (s.type == type) found = s;
    }
    return found;
  }

  // A host connection registered as `device` (with `token` when given).
  ConnId host(const std::string& device, const std::optional<std::string>& token = std::nullopt,
              const Address& peer = *Address::parse("192.0.2.10")) {
    const ConnId c = open(peer);
    register_on(c, device, token);
    return c;
  }
  bool register_on(ConnId c, const std::string& device, const std::optional<std::string>& token) {
    if (token) {
      frame(c, plain(mt::AGENT_REGISTER, {Value::str(device), Value::str("Desk"), Value::str("Linux"),
                                          Value::str("0.0.103"), Value::str(*token), Value::array({})}));
    } else {
      frame(c, plain(mt::AGENT_REGISTER, {Value::str(device), Value::str("Desk"), Value::str("Linux"), Value::str("0.0.103")}));
    }
    // True only if the engine answered with a status whose first element is true; no answer counts
    // as refused. Other frames waiting for `c` are lost with this call.
    auto status = last_to(c, mt::AGENT_STATUS);
    return status && status->items().at(0).as_bool() == true;
  }
  void arm(ConnId host_conn, const std::string& device, const std::string& code) {
    frame(host_conn, plain(mt::MSG_PAIRING_INIT, {Value::str(device), Value::str("Desk"), Value::str("Linux"),
                                                  Value::bin(HOST_KEY), Value::str(code)}));
  }
  // A viewer's PAIRING_CONFIRM on a connection of its own; what came back.
  std::optional<Sent> confirm(const std::string& viewer, const std::string& code,
                              const Address& peer = *Address::parse("198.51.100.7")) {
    // Opens a new connection for each try and leaves it open, so it goes on counting towards the
    // connection limits. The result is the last frame that came back, or nothing.
    const ConnId c = open(peer);
    frame(c, plain(mt::PAIRING_CONFIRM, {Value::str(viewer), Value::bin(VIEWER_KEY), Value::str(code), Value::nil(),
                                         Value::str(viewer), Value::str("Laptop")}));
    auto back = sent_to(c);
    return back.empty() ? std::nullopt : std::optional<Sent>(back.back());
  }
  ConnId viewer(const std::string& device) {
    const ConnId c = open(*Address::parse("198.51.100.7"));
    frame(c, plain(mt::AUTH_REQUEST, {Value::str(device), Value::str("Corvane-Desktop/0.0.103")}));
    return c;
  }
  void tick() { keep(engine_->tick(now())); }
  const Effects& effects() const { return effects_; }
  bool dropped(ConnId c) const {
    for (const auto& e : effects_) {
      if (const auto* d = std::get_if<Effect::Drop>(&e.value); d != nullptr && d->conn == c) return true;
    }
    return false;
  }

  // Declared before engine_, which works on it, so it is destroyed after the engine.
  store::MemoryStore store;

 private:
  void keep(const Effects& e) { effects_.insert(effects_.end(), e.begin(), e.end()); }

  Limits limits_;
  corvane_testkit::SeededRandom random_{7};
  std::unique_ptr<Engine> engine_;
  std::chrono::milliseconds elapsed_{0};
  ConnId next_ = 0;
  Effects effects_;
};

// Pairs "viewer-1" with "host-1" by code; the agent token the host got.
std::string pair_by_code(Rig& rig, ConnId host_conn) {
  // The forwarded confirmation carries the token as its fourth element; if none was forwarded the
  // result is empty. Both sides' frames are drained on the way.
  rig.arm(host_conn, "host-1", "123456");
  auto answer = rig.confirm("viewer-1", "123456");
  EXPECT_TRUE(answer && answer->type == mt::MSG_PAIRING_INIT);
  auto forwarded = rig.last_to(host_conn, mt::PAIRING_CONFIRM);
  EXPECT_TRUE(forwarded);
  return forwarded ? forwarded->text(3) : "";
}

TEST(RelayEngine, ACodePairsOnceAndIsOnDiskBeforeEitherSideHears) {
  Rig rig;
  const ConnId h = rig.host("host-1");
  const std::string token = pair_by_code(rig, h);
  EXPECT_EQ(token.size(), 64u);
  // One durable batch in all, though the store then holds both a pair and a token.
  EXPECT_EQ(rig.store.durable_batches(), 1u);
  auto kept = rig.store.load();
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->pairs.size(), 1u);
  EXPECT_EQ(kept->pairs[0], (store::PairRow{"host-1", "viewer-1"}));
  ASSERT_EQ(kept->tokens.size(), 1u);
  EXPECT_EQ(kept->tokens[0].host, "host-1");
  EXPECT_NE(kept->tokens[0].digest, token) << "the token itself is never stored";

  // The same code again: the round is spent.
  auto again = rig.confirm("viewer-2", "123456");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->type, mt::SESSION_END);
  EXPECT_EQ(again->text(2), "pairing code not recognised");

  // A store that refuses the write: nobody hears of a pairing.
  rig.arm(h, "host-1", "654321");
  // MemoryStore now refuses before it touches a row. The engine has to answer the viewer with an
  // error and send the host nothing.
  rig.store.fail_with("disk full");
  auto refused = rig.confirm("viewer-3", "654321");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(2), "the relay could not store the pairing");
  EXPECT_FALSE(rig.last_to(h, mt::PAIRING_CONFIRM));
}

TEST(RelayEngine, WrongCodesAreBudgetedPerAddressAndPerRound) {
  Limits limits;
  limits.max_failed_codes_per_address = 3;
  limits.max_failed_codes_per_round = 5;
  Rig rig(limits);
  const ConnId h = rig.host("host-1");
  rig.arm(h, "host-1", "111111");
  const Address a = *Address::parse("2001:db8:1:2::5");
  const Address same_64 = *Address::parse("2001:db8:1:2::99");
  const Address other_64 = *Address::parse("2001:db8:1:3::5");
  // Three wrong codes use up the address's 3 but stay under the round's 5, so the refusal that
  // follows can only come from the address's budget.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.confirm("guesser", "00000" + std::to_string(i), a)->text(2), "pairing code not recognised");
  // The address (its /64) is out of tries, even with the right code.
  EXPECT_EQ(rig.confirm("guesser", "111111", same_64)->text(2),
            "too many wrong pairing codes from this address; try again later");
  // Until its window has passed (the round has expired by then too).
  rig.advance(limits.failed_code_window);
  rig.arm(h, "host-1", "111111");
  auto late = rig.confirm("viewer-1", "111111", same_64);
  EXPECT_EQ(late->type, mt::MSG_PAIRING_INIT);

  // Wrong codes from many addresses spend a round.
  rig.arm(h, "host-1", "222222");
  for (int i = 0; i < 6; ++i) {
    const Address spread = *Address::parse("203.0.113." + std::to_string(i + 1));
    EXPECT_EQ(rig.confirm("guesser", "99999" + std::to_string(i), spread)->text(2), "pairing code not recognised");
  }
  EXPECT_EQ(rig.confirm("viewer-2", "222222", other_64)->text(2), "pairing code not recognised");
  // A new round is good again.
  rig.arm(h, "host-1", "333333");
  EXPECT_EQ(rig.confirm("viewer-2", "333333", other_64)->type, mt::MSG_PAIRING_INIT);
}

// viewer-1 pairs by code, viewer-2 is uploaded as a paired client and then unpaired while not
// connected, and proxy-1 has no pairing. After the restart they show in turn what is kept and what
// is not.
TEST(RelayEngine, ARestartKeepsPairingsTokensNoticesAndOfflineHosts) {
  Rig rig;
  ConnId h = rig.host("host-1");
  const std::string token = pair_by_code(rig, h);
  rig.frame(h, plain(mt::PAIRED_CLIENT_UPLOAD, {Value::str("host-1"), Value::str("viewer-2"), Value::nil(), Value::str("Old")}));
  rig.frame(h, plain(mt::MSG_WAKE_INFO, {Value::str("aa:bb:cc:dd:ee:ff"), Value::str("10.0.0.255"), Value::str("home"),
                                         Value::boolean(true), Value::uint(1), Value::array({})}));
  rig.frame(h, plain(mt::UNPAIR, {Value::str("viewer-2")}));
  const ConnId proxy = rig.host("proxy-1");
  rig.frame(proxy, plain(mt::MSG_WAKE_INFO, {Value::str("11:22:33:44:55:66"), Value::str("10.0.0.255"),
                                             Value::str("home"), Value::boolean(true), Value::uint(1), Value::array({})}));
  rig.engine().on_closed(h, "gone", rig.now());

  rig.restart();
  // The unpaired proxy was not kept; the paired host, its token, its wake
  // facts and the waiting notice were.
  EXPECT_EQ(rig.engine().counts().hosts_kept, 1u);
  const ConnId v = rig.viewer("viewer-1");
  ASSERT_EQ(rig.last_to(v, mt::AUTH_RESPONSE)->items().at(0).as_bool(), true);
  rig.frame(v, plain(mt::MSG_DEVICE_LIST, {}));
  auto list = rig.last_to(v, mt::MSG_DEVICE_LIST);
  ASSERT_TRUE(list);
  // items() returns by value, so `top` has to stay alive: `entries` and `e` point into it.
  const auto top = list->items();
  const auto* entries = top.at(0).as_array();
  ASSERT_EQ(entries->size(), 1u);
  const auto& e = *(*entries)[0].as_array();
  EXPECT_EQ(corvane_proto::v_string(e[0]), "host-1");
  EXPECT_EQ(e[3].as_bool(), false);
  EXPECT_EQ(e[7].as_bool(), true) << "wakeable from the kept facts";
  EXPECT_EQ(corvane_proto::v_string(e[8]), "offline");

  // A host of the same site wakes it.
  const ConnId proxy2 = rig.host("proxy-1");
  // Same site and broadcast address as in host-1's wake facts. The forward must carry host-1's
  // hardware address, aa:bb:cc:dd:ee:ff, and not the proxy's own.
  rig.frame(proxy2, plain(mt::MSG_WAKE_INFO, {Value::str("11:22:33:44:55:66"), Value::str("10.0.0.255"),
                                              Value::str("home"), Value::boolean(true), Value::uint(1), Value::array({})}));
  rig.frame(v, plain(mt::WOL_REQUEST, {Value::str("host-1")}));
  EXPECT_EQ(rig.last_to(v, mt::WOL_STATUS)->items().at(1).as_u64(), 0u);
  EXPECT_EQ(rig.last_to(proxy2, mt::MSG_WOL_FORWARD)->text(1), "aa:bb:cc:dd:ee:ff");

  const ConnId v2 = rig.viewer("viewer-2");
  EXPECT_EQ(rig.last_to(v2, mt::UNPAIR_NOTIFY)->text(0), "host-1");

  h = rig.open();
  // Only a digest of the token was stored, and that has to be enough to accept it after the
  // restart and to refuse a made-up one.
  EXPECT_TRUE(rig.register_on(h, "host-1", token));
  EXPECT_FALSE(rig.register_on(rig.open(), "host-1", std::string("not-the-token")));
}

// The grace is 10 seconds from the restart. Three cases follow: the host returns in time, it has
// already come and gone, or it stays away to the end.
TEST(RelayEngine, JustAfterARestartADialWaitsForAKeptHostToComeBack) {
  Limits limits;
  limits.restart_dial_grace = 10s;
  Rig rig(limits);
  ConnId h = rig.host("host-1");
  const std::string token = pair_by_code(rig, h);
  rig.engine().on_closed(h, "gone", rig.now());
  const auto dial = plain(mt::SESSION_REQUEST, {Value::str("host-1"), Value::boolean(true)});
  const auto refused = [](std::optional<Sent> end) { return end && end->text(2) == "host offline"; };

  // The viewer is back before the host: its dial waits, and is served when
  // the host registers again.
  rig.restart();
  const ConnId v = rig.viewer("viewer-1");
  rig.frame(v, dial);
  // Three of the ten seconds have passed, so the tick must not refuse the dial yet.
  rig.advance(3s);
  rig.tick();
  EXPECT_FALSE(rig.last_to(v, mt::SESSION_END));
  h = rig.open();
  rig.frame(h, plain(mt::AGENT_REGISTER, {Value::str("host-1"), Value::str("Desk"), Value::str("Linux"),
                                          Value::str("0.0.103"), Value::str(token), Value::array({})}));
  // Reads the whole list in order, as last_to would throw away the other type and the order with
  // it.
  std::vector<std::uint8_t> to_host;
  for (const auto& f : rig.sent_to(h)) to_host.push_back(f.type);
  EXPECT_EQ(to_host, (std::vector<std::uint8_t>{mt::AGENT_STATUS, mt::SESSION_READY})) << "registered, then the session";
  EXPECT_TRUE(rig.last_to(v, mt::SESSION_READY));

  // A host that has come and gone since the restart is offline at once.
  rig.engine().on_closed(h, "gone", rig.now());
  rig.sent_to(v);
  rig.frame(v, dial);
  EXPECT_TRUE(refused(rig.last_to(v, mt::SESSION_END)));

  // A host that does not come back within the grace: the dial is refused
  // when it ends, and later dials at once.
  rig.restart();
  const ConnId v2 = rig.viewer("viewer-1");
  rig.frame(v2, dial);
  // The clock has not moved since the restart, so the grace ends exactly 10 seconds from now. A
  // tick at that very moment already refuses the dial.
  EXPECT_EQ(rig.engine().next_deadline(), rig.now().mono + 10s);
  rig.advance(10s);
  rig.tick();
  EXPECT_TRUE(refused(rig.last_to(v2, mt::SESSION_END)));
  // No tick this time: the refusal must come with the dial itself.
  rig.frame(v2, dial);
  EXPECT_TRUE(refused(rig.last_to(v2, mt::SESSION_END)));
}

TEST(RelayEngine, RegistrationsCannotDisplaceAVerifiedHostAndKeepMemoryBounded) {
  Limits limits;
  limits.max_registrations_per_connection = 5;
  Rig rig(limits);
  ConnId h = rig.host("host-1");
  const std::string token = pair_by_code(rig, h);
  h = rig.open();
  ASSERT_TRUE(rig.register_on(h, "host-1", token));

  const ConnId impostor = rig.open();
  rig.frame(impostor, plain(mt::AGENT_REGISTER, {Value::str("host-1"), Value::str("Evil"), Value::str("Linux"), Value::str("1")}));
  auto refused = rig.last_to(impostor, mt::AGENT_STATUS);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(1), "Device is registered with its agent token");

  // One connection, many device ids: each replaces the one before.
  const ConnId flood = rig.open();
  // Five registrations are just within the limit. Only fake-4 is left online, which with host-1
  // makes 2; the sixth goes past the limit and drops the connection.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.register_on(flood, "fake-" + std::to_string(i), std::nullopt));
  EXPECT_EQ(rig.engine().counts().hosts_online, 2u);
  EXPECT_FALSE(rig.dropped(flood));
  rig.register_on(flood, "fake-5", std::nullopt);
  EXPECT_TRUE(rig.dropped(flood));
}

TEST(RelayEngine, AdmitsConnectionsWithinTheLimits) {
  Limits limits;
  limits.max_connections = 4;
  limits.max_connections_per_address = 2;
  Rig rig(limits);
  const Address a = *Address::parse("192.0.2.1");
  const Address b = *Address::parse("192.0.2.2");
  auto& e = rig.engine();
  EXPECT_TRUE(e.admit(a, rig.now()));
  EXPECT_TRUE(e.admit(a, rig.now()));
  // A refused connection must not be counted: if it were, the second one from b would be the fifth
  // against a limit of 4 and be refused.
  EXPECT_FALSE(e.admit(a, rig.now()));
  EXPECT_TRUE(e.admit(b, rig.now()));
  EXPECT_TRUE(e.admit(b, rig.now()));
  EXPECT_FALSE(e.admit(*Address::parse("192.0.2.3"), rig.now())) << "four in all";
  e.on_tcp_closed(a);
  EXPECT_TRUE(e.admit(a, rig.now()));
}

TEST(RelayEngine, ClosesSilentAndUnidentifiedConnectionsAndPings) {
  Rig rig;
  const ConnId anonymous = rig.open();
  const ConnId h = rig.host("host-1");
  rig.advance(PING_INTERVAL);
  auto effects = rig.engine().tick(rig.now());
  // Captures `effects` by reference, so it looks at the newest tick after each assignment below.
  auto has = [&](auto pred) { return std::any_of(effects.begin(), effects.end(), pred); };
  EXPECT_TRUE(has([&](const Effect& x) {
    const auto* d = std::get_if<Effect::Drop>(&x.value);
    return d != nullptr && d->conn == anonymous;
  })) << "nothing identified it within IDENTIFY_TIMEOUT";
  EXPECT_TRUE(has([&](const Effect& x) {
    const auto* p = std::get_if<Effect::Ping>(&x.value);
    return p != nullptr && p->to == h;
  }));
  // Reports the drop as done, since the check further down accepts no Drop for any connection.
  rig.engine().on_closed(anonymous, "dropped", rig.now());
  // The heartbeat comes 1 second before the host would have been idle too long, and starts the
  // count anew. The tick IDLE_TIMEOUT - 1s after it drops nothing; the one a second later, at
  // exactly IDLE_TIMEOUT, does.
  rig.advance(IDLE_TIMEOUT - PING_INTERVAL - 1s);
  rig.frame(h, plain(mt::HEARTBEAT, {}));
  rig.advance(IDLE_TIMEOUT - 1s);
  effects = rig.engine().tick(rig.now());
  EXPECT_FALSE(has([&](const Effect& x) { return std::holds_alternative<Effect::Drop>(x.value); }));
  rig.advance(1s);
  effects = rig.engine().tick(rig.now());
  EXPECT_TRUE(has([&](const Effect& x) {
    const auto* d = std::get_if<Effect::Drop>(&x.value);
    return d != nullptr && d->conn == h;
  }));
}

TEST(RelayEngine, AReportAboutARelayedSessionAsksTheOtherSideForEvidence) {
  Rig rig;
  const ConnId h = rig.host("host-1");
  const std::string agent = pair_by_code(rig, h);
  const ConnId v = rig.viewer("viewer-1");
  rig.frame(v, plain(mt::SESSION_REQUEST, {Value::str("host-1"), Value::boolean(true)}));
  const std::string sid = rig.last_to(v, mt::SESSION_READY)->text(0);

  // The effects come back beside the status and are not added to the rig's own, so the test
  // searches them itself.
  auto post = [&](const std::string& target, const std::string& token, const std::string& body) {
    HttpRequest r;
    r.method = "POST";
    r.target = target;
    r.headers = {{"authorization", "Bearer " + token}};
    r.body = body;
    Effects effects;
    auto reply = rig.engine().on_http(r, rig.now(), effects);
    return std::make_pair(reply.status, effects);
  };
  // The host filed a report about this session as its viewer saw it: the
  // relay asks the host, the other side, for its evidence.
  const std::string report = R"({"report_id":"r-1","report":{"session_id":")" + sid +
                             R"(","reporter":{"role":"viewer"}}})";
  auto [status, effects] = post("/api/v1/bug-reports", agent, report);
  EXPECT_EQ(status, 200u);
  std::optional<Bytes> request;
  for (const auto& e : effects) {
    if (const auto* s = std::get_if<Effect::Send>(&e.value); s && s->to == h && s->frame[0] == mt::MSG_EVIDENCE_REQUEST) {
      request = s->frame;
    }
  }
  ASSERT_TRUE(request);
  // The frame is still raw here, so its 8 header bytes are skipped by hand, which sent_to does for
  // the other tests.
  auto items = corvane_proto::read_body(ByteView(*request).subspan(8));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 5u);
  EXPECT_EQ(corvane_proto::v_string((*items)[0]), "r-1");
  EXPECT_EQ(corvane_proto::v_string((*items)[1]), sid);
  const std::string upload = *corvane_proto::v_string((*items)[4]);

  // The wrong report is tried first: its refusal must not spend the token, because the right
  // report still has to accept it.
  EXPECT_EQ(post("/api/v1/bug-reports/r-2/evidence", upload, "x").first, 401u) << "another report";
  EXPECT_EQ(post("/api/v1/bug-reports/r-1/evidence", upload, "x").first, 200u);
  EXPECT_EQ(post("/api/v1/bug-reports/r-1/evidence", upload, "x").first, 401u) << "one upload per token";
  EXPECT_EQ(post("/api/v1/sessions/" + sid + "/summary", agent, "{}").first, 200u);
  EXPECT_EQ(post("/api/v1/bug-reports", "unknown", report).first, 401u);
  // The three accepted posts are the report, its evidence and the summary; the three refused ones
  // add nothing.
  EXPECT_EQ(rig.store.uploads(), 3u);
}

}  // namespace
}  // namespace engine_test
