// The local API client against the testkit's fake daemon: discovery in
// folders the test makes, every way an answer can go wrong, the wrappers,
// the pin in the state store and the verification of a connecting peer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "corvane_core/settings.h"
#include "corvane_core/io/tailscale_whois.h"
#include "corvane_testkit/fake_local_api.h"
#include "corvane_testkit/log_capture.h"
#include "corvane_testkit/run_awaitable.h"
#include "corvane_testkit/temp_dir.h"

namespace tailscale_whois_io_test {
namespace {

using corvane_testkit::run_awaitable;
namespace tw = corvane_core::tailscale_whois;
namespace fs = std::filesystem;
using corvane_testkit::FakeLocalApi;
using corvane_testkit::FakeNode;
using Kind = tw::WhoisError::Kind;
using Body = std::expected<std::string, tw::WhoisError>;

// Tests copy these nodes and change one field, such as tags or login_name, to get the other
// outcomes.
const FakeNode kSelf{"nSELF", "workstation", "workstation.tail1234.ts.net.", "alice@example.com", 42,
                     {"100.100.1.1"}, "linux", true, {}};
const FakeNode kLaptop{"nLAPTOP", "laptop", "laptop.tail1234.ts.net.", "alice@example.com", 42,
                       {"100.100.1.2"}, "macOS", true, {}};

// Places discovery looks in, all inside the test's own folder.
struct Places {
  // Must stay above places, whose initializer reads root.path(): members are initialized in the
  // order they are declared.
  corvane_testkit::TempDir root;
  // The container entry keeps its default, a path relative to HOME. Tests that use it therefore
  // need a TempHome as well.
  tw::LocalApiPlaces places{root.path() / "tailscaled.sock", root.path() / "Library-Tailscale",
                            tw::LocalApiPlaces{}.container};
};

// The steps build on each other: what one step creates stays in place for the next, so each later
// find also shows which place wins over those already there.
TEST(LocalApiDiscovery, ThePlacesInOrder) {
  corvane_testkit::TempHome home;
  Places p;
  // Nothing anywhere.
  EXPECT_EQ(tw::discover_local_api(p.places).error().kind, Kind::NotDetected);

  // The container: entries that do not qualify are passed over.
  const fs::path container = home.home() / p.places.container;
  fs::create_directories(container);
  // None of these names gives a usable port: two have no number, 70000 is above 65535, and the
  // last lacks the prefix. They are skipped without an error, although the files can be read.
  for (const char* name : {"sameuserproof-", "sameuserproof-+", "sameuserproof-70000", "ipnport"}) {
    std::ofstream(container / name) << "nope";
  }
  EXPECT_EQ(tw::discover_local_api(p.places).error().kind, Kind::NotDetected);
  // The port comes from the file name, where a plus sign is accepted, and the token from the
  // content with the surrounding blanks trimmed.
  std::ofstream(container / "sameuserproof-+41641") << "  tok-container \n";
  EXPECT_EQ(tw::discover_local_api(p.places), (tw::LocalApiToken{"tok-container", 41641, true, {}}));

  // The link comes first; its proof file must be readable.
  fs::create_directories(p.places.library_root);
  // The link's target text is itself the port and points at no real file. It is trimmed like the
  // token, so " 41641\n" reads as 41641.
  fs::create_symlink(" 41641\n", p.places.library_root / "ipnport");
  // A valid port without its proof file is an error, not a reason to fall back, even though the
  // container still holds a usable token.
  EXPECT_EQ(tw::discover_local_api(p.places).error().kind, Kind::TokenUnreadable);
  std::ofstream(p.places.library_root / "sameuserproof-41641") << "tok-library\n";
  EXPECT_EQ(tw::discover_local_api(p.places), (tw::LocalApiToken{"tok-library", 41641, false, {}}));
  // Opening the stream truncates the old token. The new bytes are not valid UTF-8, which counts as
  // unreadable just like a missing file.
  std::ofstream(p.places.library_root / "sameuserproof-41641") << "\xff\xfe";
  EXPECT_EQ(tw::discover_local_api(p.places).error().kind, Kind::TokenUnreadable);

  // A link that is not a number falls through to the container.
  fs::remove(p.places.library_root / "ipnport");
  fs::create_symlink("abc", p.places.library_root / "ipnport");
  EXPECT_EQ(tw::discover_local_api(p.places)->token, "tok-container");

  // The daemon's own socket before everything else.
  FakeLocalApi api({std::nullopt, "unused", p.places.daemon_socket});
  // The container's proof file is still there, so this shows the order and not merely that the
  // socket is found.
  EXPECT_EQ(tw::discover_local_api(p.places)->unix_socket, p.places.daemon_socket.string());
}

TEST(LocalApiDiscovery, WithoutHomeNothingIsFound) {
  corvane_testkit::TempHome home;
  Places p;
  // Copied into a string at once, since the pointer from getenv may not survive the change to the
  // environment.
  const std::string saved = ::getenv("HOME");
  ::unsetenv("HOME");
  // The result is kept and judged only after HOME is back, so the rest of the process sees the
  // variable again whatever the outcome.
  const auto found = tw::discover_local_api(p.places);
  ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(found.error().kind, Kind::NotDetected);
}

TEST(LocalApiDiscovery, AContainerProofThatCannotBeReadStopsDiscovery) {
  corvane_testkit::TempHome home;
  Places p;
  const fs::path container = home.home() / p.places.container;
  fs::create_directories(container / "sameuserproof-41641");  // a folder: not readable as text
  // The name qualifies, so the entry is chosen and then fails. Compare the badly named entries in
  // the test above, which are passed over as if absent.
  EXPECT_EQ(tw::discover_local_api(p.places).error().kind, Kind::TokenUnreadable);
}

// Runs a fake daemon whose proof file lies under a temporary HOME. Tests can call the client with
// a token made by hand or let discovery find the same daemon.
class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    api.set_status(corvane_testkit::fake_status_body(kSelf, {kLaptop}));
    api.set_whois("100.100.1.2", corvane_testkit::fake_whois_body(kLaptop));
  }
  // Built by hand from the fake's real port, so these tests do not depend on discovery.
  tw::LocalApiToken token() const { return tw::LocalApiToken{"fake-proof-token", api.port(), true, {}}; }
  std::expected<std::string, tw::WhoisError> get(tw::LocalApiRequest request = {tw::LocalApiRequest::Status{}}) {
    return run_awaitable(tw::local_api_get(request, token()));
  }

  // Must be declared before api, which is given this folder when it is built; in reverse order the
  // fake is destroyed first, while the folder still exists.
  corvane_testkit::TempHome home;
  FakeLocalApi api{{home.home(), "fake-proof-token", std::nullopt}};
};

TEST_F(LocalApi, AnswersAndTheirFailures) {
  const auto status = get();
  ASSERT_TRUE(status) << status.error().detail;
  EXPECT_EQ(*status, corvane_testkit::fake_status_body(kSelf, {kLaptop}));
  const auto requests = api.requests();
  // Exactly one request so far, so a successful answer involves no retry or probe.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/localapi/v0/status");
  EXPECT_EQ(requests[0].authorization, api.expected_authorization());
  // The whole head is compared, so adding, dropping or reordering a header in the client fails
  // here.
  EXPECT_EQ(requests[0].head,
            "GET /localapi/v0/status HTTP/1.1\r\nHost: local-tailscaled.sock\r\nAuthorization: " +
                api.expected_authorization() + "\r\nConnection: close\r\nAccept: application/json");

  const auto malformed = [](const char* detail) { return tw::malformed(detail); };
  const auto transport = [](const char* detail) { return tw::WhoisError{Kind::Transport, detail, 0}; };
  const struct {
    FakeLocalApi::Mode mode;
    // The expected error is compared whole: kind, detail and status. For instance NotFound must
    // give Refused with an empty detail and 404, while the malformed answers differ only in their
    // detail.
    std::optional<tw::WhoisError> error;  // none: the status body
  } cases[] = {
      {FakeLocalApi::Mode::Chunked, std::nullopt},
      {FakeLocalApi::Mode::NotFound, tw::WhoisError{Kind::Refused, {}, 404}},
      {FakeLocalApi::Mode::BadStatus, malformed("no HTTP status")},
      {FakeLocalApi::Mode::NonUtf8, malformed("body is not UTF-8")},
      {FakeLocalApi::Mode::NoBlankLine, malformed("no HTTP body")},
      {FakeLocalApi::Mode::Close, malformed("no HTTP body")},
      {FakeLocalApi::Mode::Huge, malformed("answer too large")},
      {FakeLocalApi::Mode::Slow, transport("read timed out")},
  };
  for (const auto& c : cases) {
    // The mode stays set until the next change, so each case sets its own before asking.
    api.set_mode(c.mode);
    const auto got = get();
    if (c.error) {
      EXPECT_EQ(got, Body(std::unexpected(*c.error))) << int(c.mode);
    } else {
      // The first, plain answer is the reference: a chunked body must come out joined, with no
      // chunk sizes left in it.
      EXPECT_EQ(got, status) << int(c.mode);
    }
  }
}

TEST_F(LocalApi, AWrongCredentialOrNoDaemonIsNotAnAnswer) {
  auto wrong = token();
  wrong.token = "other";
  // A credential the daemon rejects is reported as a refusal with its HTTP status, unlike the port
  // below, where no HTTP answer exists and the status stays 0.
  EXPECT_EQ(run_awaitable(tw::local_api_get({tw::LocalApiRequest::Status{}}, wrong)).error(),
            (tw::WhoisError{Kind::Refused, {}, 403}));
  // A port nobody listens on (this one, once the fake is gone).
  std::uint16_t port = 0;
  {
    // Started only to be given a port of its own; closing it at the end of the scope leaves that
    // port without a listener.
    FakeLocalApi gone({std::nullopt, "unused", std::nullopt});
    port = gone.port();
  }
  const auto refused = run_awaitable(tw::local_api_get({tw::LocalApiRequest::Status{}}, {"x", port, false, {}}));
  EXPECT_EQ(refused.error(), (tw::WhoisError{Kind::Transport, "connection refused", 0}));
}

TEST_F(LocalApi, TheDaemonsSocketNeedsNoCredential) {
  corvane_testkit::TempDir dir;
  FakeLocalApi over_socket({std::nullopt, "unused", dir.path() / "d.sock"});
  over_socket.set_status("{\"BackendState\":\"Running\"}");
  // Only the socket path is filled in. The request must then go over the socket and carry no
  // Authorization header at all, not one with an empty token.
  const tw::LocalApiToken socket_token{"", 0, false, (dir.path() / "d.sock").string()};
  EXPECT_EQ(run_awaitable(tw::local_api_get({tw::LocalApiRequest::Status{}}, socket_token)), "{\"BackendState\":\"Running\"}");
  const auto requests = over_socket.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].over_unix_socket);
  EXPECT_EQ(requests[0].authorization, std::nullopt);
}

TEST_F(LocalApi, WrappersDiscoverAskAndRead) {
  // The fake's proof file under HOME is what discovery finds (no daemon
  // socket and no library root on a test machine).
  const auto self = run_awaitable(tw::self_identity());
  ASSERT_TRUE(self) << self.error().reason_text();
  EXPECT_EQ(self->stable_id, "nSELF");
  const auto snapshot = run_awaitable(tw::status_snapshot());
  ASSERT_TRUE(snapshot);
  // The snapshot's second part holds the peers only: the machine itself is not among them.
  ASSERT_EQ(snapshot->second.size(), 1u);
  EXPECT_EQ(snapshot->second[0].stable_id, "nLAPTOP");
  const auto peer = run_awaitable(tw::whois({*corvane_core::ip::Address::parse("100.100.1.2"), 41641}));
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->login_name, "alice@example.com");
  // The address and port travel as one query value, so the colon between them is percent-encoded
  // as %3A.
  EXPECT_EQ(api.requests().back().target, "/localapi/v0/whois?addr=100.100.1.2%3A41641");
  // The fixture registered no whois answer for this address, and the daemon's 404 reaches the
  // caller through the wrapper.
  EXPECT_EQ(run_awaitable(tw::whois({*corvane_core::ip::Address::parse("100.100.9.9"), 1})).error().status, 404);

  // The daemon answers normally here, but a backend that is not running is treated like no daemon
  // at all.
  api.set_status(R"({"BackendState":"NeedsLogin"})");
  EXPECT_EQ(run_awaitable(tw::self_identity()).error().kind, Kind::NotDetected);
  EXPECT_EQ(run_awaitable(tw::status_snapshot()).error().kind, Kind::NotDetected);
}

// Follows one pin through its life. Turning the direct flag on depends on a pin, and clearing the
// pin takes the flag with it.
TEST(TailnetPin, StoreReadClearAndTheDirectFlag) {
  corvane_testkit::TempStateDir state;
  const tw::SelfIdentity self{"nSELF", "alice@example.com", 42, "ws", "", ""};
  EXPECT_FALSE(tw::verified_pairing_enabled());
  // The refusal must come before anything is written. Turning the flag off needs no pin, so it
  // succeeds below.
  EXPECT_EQ(tw::set_tailnet_direct_enabled(true).error(), "verify with Tailscale first");
  EXPECT_FALSE(state.exists("tailscale-direct"));
  EXPECT_TRUE(tw::set_tailnet_direct_enabled(false));

  tw::SelfIdentity blank = self;
  // Blanks alone count as no id. Refusing here keeps a pin that could match no machine out of the
  // store.
  blank.stable_id = "   ";
  EXPECT_EQ(tw::pin_verified_identity(blank).error(), "the Tailscale daemon returned no stable id for this machine");
  EXPECT_FALSE(state.exists("tailnet-verified-pairing"));

  corvane_testkit::LogCapture logs;
  ASSERT_TRUE(tw::pin_verified_identity(self));
  // The exact text on disk matters: just the login name and the stable id are stored, not the user
  // number or the machine name.
  EXPECT_EQ(state.read_raw("tailnet-verified-pairing"), R"({"login_name":"alice@example.com","node_stable_id":"nSELF"})");
  // Readable and writable by the owner alone.
  EXPECT_EQ(corvane_testkit::file_mode(state.key_path("tailnet-verified-pairing")), 0600u);
  EXPECT_EQ(*logs.find("verified with Tailscale — identity pinned")->field("node_stable_id"), "nSELF");
  EXPECT_EQ(tw::pinned_identity(), (tw::PinnedIdentity{"nSELF", "alice@example.com"}));
  EXPECT_EQ(tw::verified_as(self), tw::pinned_identity());
  tw::SelfIdentity other = self;
  // The stable id still matches, so this shows that the login name is compared too.
  other.login_name = "bob@example.com";
  EXPECT_EQ(tw::verified_as(other), std::nullopt);
  ASSERT_TRUE(tw::set_tailnet_direct_enabled(true));
  EXPECT_TRUE(tw::tailnet_direct_enabled());

  ASSERT_TRUE(tw::clear_verified_identity());
  EXPECT_FALSE(tw::verified_pairing_enabled());
  EXPECT_FALSE(tw::tailnet_direct_enabled());
  EXPECT_TRUE(logs.contains("Tailscale verification cleared (Connect over Tailscale turned off with it)"));
  EXPECT_TRUE(tw::clear_verified_identity());  // nothing left to clear is no failure

  // Valid JSON without a stable id is no pin. The reverse is tolerated: with only the id present,
  // the login name reads as empty.
  state.write_raw("tailnet-verified-pairing", "{}");
  EXPECT_FALSE(tw::verified_pairing_enabled());
  state.write_raw("tailnet-verified-pairing", R"({"node_stable_id":"nSELF"})");
  EXPECT_EQ(tw::pinned_identity(), (tw::PinnedIdentity{"nSELF", ""}));
}

TEST(TailnetPin, APinThatCannotBeRemovedIsAFailure) {
  corvane_testkit::TempStateDir state;
  ASSERT_TRUE(tw::set_tailnet_direct_enabled(false));
  // Something under the pin's name that no deletion removes, root or not.
  fs::create_directories(state.key_path("tailnet-verified-pairing") / "inside");
  const auto cleared = tw::clear_verified_identity();
  // The failure must reach the caller, since the entry is still on disk and a success would claim
  // that the pin is gone.
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().find("removing the Tailscale verification"), std::string::npos) << cleared.error();
  EXPECT_TRUE(fs::exists(state.key_path("tailnet-verified-pairing")));
}

// Adds a state folder of its own to the fake daemon, so each test starts without a pin.
class VerifyPeer : public LocalApi {
 protected:
  // Blocks until the coroutine has finished. The address must parse, since the optional is
  // dereferenced unchecked.
  tw::VerifyAnswer verify(const char* address, std::uint16_t port = 41641) {
    return run_awaitable(tw::verify_peer({*corvane_core::ip::Address::parse(address), port}));
  }
  corvane_testkit::TempStateDir state;
};

// The checks run in a fixed order: the pin, the peer's address, this machine's identity, then
// whois. Each step below makes one of them decide the answer.
TEST_F(VerifyPeer, PinAddressIdentityThenWhois) {
  EXPECT_EQ(verify("100.100.1.2").error().kind, Kind::NotDetected);  // no pin
  ASSERT_TRUE(tw::pin_verified_identity({"nSELF", "alice@example.com", 42, "workstation", "", ""}));
  const auto before = api.requests().size();
  // The address is not a tailnet one, so the 404 is made up locally; the request count taken just
  // before proves it.
  EXPECT_EQ(verify("192.168.1.20", 5000).error(), (tw::WhoisError{Kind::Refused, {}, 404}));
  EXPECT_EQ(api.requests().size(), before);  // the daemon was not asked

  const auto eligible = verify("100.100.1.2");
  ASSERT_TRUE(eligible);
  ASSERT_NE(eligible->peer(), nullptr);
  EXPECT_EQ(eligible->peer()->stable_id, "nLAPTOP");

  FakeNode tagged = kLaptop;
  tagged.tags = {"tag:server"};
  api.set_whois("100.100.1.2", corvane_testkit::fake_whois_body(tagged));
  // Tags decide over the login name: the node still has the same user as the laptop, yet it is
  // reported as Tagged with its tags and not as a peer.
  EXPECT_EQ(verify("100.100.1.2"), tw::VerifyAnswer(tw::Eligibility{tw::Eligibility::Tagged{{"tag:server"}}}));

  // This machine signed in as someone else: refused until verified again.
  FakeNode moved = kSelf;
  moved.login_name = "bob@example.com";
  // The whois answer for the peer is unchanged, so the refusal below can only come from this
  // machine's own status.
  api.set_status(corvane_testkit::fake_status_body(moved, {}));
  corvane_testkit::LogCapture logs;
  EXPECT_EQ(verify("100.100.1.2").error().kind, Kind::NotDetected);
  EXPECT_TRUE(logs.contains("the pinned Tailscale identity no longer matches this machine — refusing, verify again"));

  api.set_status(R"({"BackendState":"Stopped"})");
  // This address has no whois answer, so asking about it would give a 404. NotDetected shows that
  // the status is judged first.
  EXPECT_EQ(verify("100.101.102.103").error().kind, Kind::NotDetected);

  // LiveTailnet is the same on a thread that may wait.
  api.set_status(corvane_testkit::fake_status_body(kSelf, {kLaptop}));
  api.set_whois("100.100.1.2", corvane_testkit::fake_whois_body(kLaptop));
  tw::LiveTailnet live;
  // Succeeds without pinning again: the earlier mismatch refused the peer but left the stored pin
  // alone, and it matches once the status shows the old login.
  EXPECT_EQ(live.verify_peer({*corvane_core::ip::Address::parse("100.100.1.2"), 1})->peer()->stable_id, "nLAPTOP");
  EXPECT_EQ(live.self_identity()->login_name, "alice@example.com");
  EXPECT_EQ(live.pinned_identity(), tw::pinned_identity());
}

}  // namespace
}  // namespace tailscale_whois_io_test
