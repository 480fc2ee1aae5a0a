// The connect request's reader and the pin commands over a real profile file.
#include <gtest/gtest.h>

#include "corvane_desktop/rdp/commands.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace corvane_desktop::rdp;
using commands::RdpConnectRequest;
using profile::DesktopSize;
using profile::Json;

// Duplicate keys are kept by the parse, so an object with `kind` twice still reaches from_command,
// which has to name the duplicate itself. Text that does not parse fails the test, and a default
// Json is returned so that the caller has something to go on with.
Json doc(const std::string& text) {
  auto parsed = corvane_core::json::parse(text, corvane_core::json::DuplicateKeys::Keep);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Json());
}

// The whole request with `member` ("key": value) added to the two required keys.
corvane_core::json::Expected<RdpConnectRequest> with(const std::string& member) {
  // An empty member adds no comma, which keeps the text valid JSON: with("") reads
  // {"address":"pc","username":"u"}, and with("\"name\":null") reads
  // {"address":"pc","username":"u","name":null}.
  return RdpConnectRequest::from_command(doc(R"({"address":"pc","username":"u")" +
                                             (member.empty() ? "" : "," + member) + "}"));
}

TEST(RdpConnectRequest, ObjectFormTable) {
  // Just the two required keys are given, so what follows is checked against the defaults. A
  // default that changes here changes every request that leaves the key out.
  auto minimal = with("");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_EQ(minimal->security, profile::SecurityMode::Auto);
  EXPECT_EQ(minimal->desktop_size, DesktopSize{});
  EXPECT_FALSE(minimal->display);
  EXPECT_FALSE(minimal->remember_password);
  EXPECT_FALSE(minimal->save_profile);
  EXPECT_FALSE(minimal->reach_via_ssh);
  EXPECT_FALSE(minimal->profile_id);

  struct Case {
    std::string member;
    std::string error;  // empty: accepted
  };
  // Null is judged key by key: profile_id, domain, display, password and reach_via_ssh take it,
  // while name, remember_password, security and desktop_size refuse it. A desktop_size array puts
  // the kind first, and the length in its error counts what follows the kind: ["fixed",1280] is
  // length 1 and ["fixed",1,2,3] is length 3. Unknown keys are ignored, both at the top and inside
  // display.
  const std::vector<Case> cases = {
      {R"("name":null)", "invalid type: null, expected a string"},
      {R"("profile_id":null)", ""},
      {R"("domain":null)", ""},
      {R"("display":null)", ""},
      {R"("password":null)", ""},
      {R"("remember_password":null)", "invalid type: null"},
      {R"("save_profile":"yes")", "invalid type: a string"},
      {R"("security":null)", "invalid type: null"},
      {R"("security":"nla_required")", ""},
      {R"("security":{"nla_required":null})", ""},
      {R"("security":{"tls_only":null})", ""},
      {R"("security":"nla")", "unknown variant `nla`, expected one of `auto`, `tls_only`, `nla_required`"},
      {R"("security":{})", "map with a single key"},
      {R"("security":{"auto":null,"tls_only":null})", "map with a single key"},
      {R"("desktop_size":null)", "invalid type: null"},
      {R"("desktop_size":{"width":1280,"kind":"fixed","height":720})", ""},
      {R"("desktop_size":{"kind":"fixed","width":1280})", "missing field `height`"},
      {R"("desktop_size":{"width":1280,"height":720})", "missing field `kind`"},
      {R"("desktop_size":{"kind":"auto"})", "unknown variant `auto`, expected `match_window` or `fixed`"},
      {R"("desktop_size":{"kind":"fixed","kind":"fixed","width":1,"height":1})", "duplicate field `kind`"},
      {R"("desktop_size":{"kind":"fixed","width":1,"width":2,"height":1})", "duplicate field `width`"},
      {R"("desktop_size":{"kind":"fixed","width":70000,"height":720})", "desktop_size: field `width`"},
      {R"("desktop_size":["fixed",1280,720])", ""},
      {R"("desktop_size":["match_window"])", ""},
      {R"("desktop_size":["fixed",1280])", "invalid length 1, expected struct variant DesktopSize::Fixed with 2 elements"},
      {R"("desktop_size":["fixed",1,2,3])", "invalid length 3"},
      {R"("desktop_size":[])", "missing field `kind`"},
      {R"("display":{"desktop_scale_factor":125,"other":1})", ""},
      {R"("display":{"selected_monitors":null})", "display: field `selected_monitors`"},
      {R"("display":{"screen_mode":256})", "display: field `screen_mode`"},
      {R"("display":[2,true,[1,0],150,1031])", ""},
      {R"("reach_via_ssh":null)", ""},
      {R"("reach_via_ssh":{"host":"jump","username":"ops"})", ""},
      {R"("reach_via_ssh":{"host":"jump"})", "missing field `username`"},
      {R"("ssh_setup_generation":18446744073709551615)", ""},
      {R"("ssh_setup_generation":-1)", "ssh_setup_generation"},
      {R"("unknown":{"anything":[1]})", ""},
  };
  // Errors are matched as substrings, so a case pins the telling part of the message and leaves
  // its prefix open.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.member);
    auto r = with(c.member);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // error() may be read only when there is no value, so a wrongly accepted member ends the
      // test here instead of reaching the next line.
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }

  // The kind stands between width and height, so the reader cannot depend on seeing it before the
  // sizes.
  auto fixed = with(R"("desktop_size":{"width":1280,"kind":"fixed","height":720})");
  EXPECT_EQ(fixed->desktop_size, DesktopSize::fixed(1280, 720));
  // A display object with one key is enough. The keys left out read as 0, unset, empty or false,
  // and the display itself still counts as given.
  auto scaled = with(R"("display":{"desktop_scale_factor":125})");
  ASSERT_TRUE(scaled->display);
  EXPECT_EQ(scaled->display->desktop_scale_factor, 125u);
  EXPECT_EQ(scaled->display->keyboard_layout, 0u);
  EXPECT_FALSE(scaled->display->screen_mode);
  EXPECT_TRUE(scaled->display->selected_monitors.empty());
  EXPECT_FALSE(scaled->display->use_multimon);
  // In the array form the third element is the monitor list and the fifth the keyboard layout. The
  // list keeps the order it was sent in: [1,0] is not sorted to [0,1].
  auto positional = with(R"("display":[2,true,[1,0],150,1031])");
  EXPECT_EQ(positional->display->selected_monitors, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(positional->display->keyboard_layout, 1031u);

  // The jump host's three states stay apart.
  EXPECT_FALSE(with("")->reach_via_ssh.has_value());
  // The outer optional says whether the key was there, the inner one whether it held a host. Null
  // therefore gives a set outer and an empty inner value. Folding the two together would make
  // "leave the jump host alone" and "remove it" the same request.
  auto removed = with(R"("reach_via_ssh":null)");
  ASSERT_TRUE(removed->reach_via_ssh.has_value());
  EXPECT_FALSE(removed->reach_via_ssh->has_value());
  auto set = with(R"("reach_via_ssh":{"host":"jump","username":"ops","port":2222})");
  // Both levels are checked before the double dereference below.
  ASSERT_TRUE(set->reach_via_ssh.has_value() && set->reach_via_ssh->has_value());
  EXPECT_EQ((*set->reach_via_ssh)->port, 2222);

  auto passwords = with(R"("password":"pw","ssh_password":"spw")");
  EXPECT_EQ(passwords->password->expose(), "pw");
  EXPECT_EQ(passwords->ssh_password->expose(), "spw");

  // Required keys, checked after every other key was read.
  EXPECT_EQ(RdpConnectRequest::from_command(doc("{}")).error(), "connect request: missing field `address`");
  // With both keys missing the address is the one reported, so the username error shows up once
  // the address is there.
  EXPECT_EQ(RdpConnectRequest::from_command(doc(R"({"address":"pc"})")).error(),
            "connect request: missing field `username`");
  // A username of null counts as present with the wrong type, not as missing.
  EXPECT_NE(RdpConnectRequest::from_command(doc(R"({"address":"pc","username":null})")).error().find(
                "invalid type: null, expected a string"),
            std::string::npos);
  EXPECT_NE(RdpConnectRequest::from_command(doc(R"("pc")")).error().find("expected struct RdpConnectRequest"),
            std::string::npos);
}

// The same request can come as an array, where position takes the place of the key.
TEST(RdpConnectRequest, ArrayForm) {
  // Index 1 is the name, 2 the address, 3 the username, 5 security, 6 the desktop size, 7 the
  // display, 8 remember_password, 9 the password, 10 save_profile and 15 the setup generation.
  // Inserting a field in the middle moves every later one, and the checks below would then read
  // the wrong values.
  Json values = doc(R"([null,"Office","pc:3390","CORP\\alice",null,"tls_only",["fixed",1920,1080],)"
                    R"({"keyboard_layout":1031},true,"pw",true,null,null,null,null,9])");
  // Guards the literal itself: the length cases further down assume that exactly sixteen elements
  // are the accepted count.
  ASSERT_EQ(values.size(), 16u);
  auto r = RdpConnectRequest::from_command(values);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->name, "Office");
  EXPECT_EQ(r->address, "pc:3390");
  EXPECT_EQ(r->security, profile::SecurityMode::TlsOnly);
  EXPECT_EQ(r->desktop_size, DesktopSize::fixed(1920, 1080));
  EXPECT_EQ(r->display->keyboard_layout, 1031u);
  EXPECT_TRUE(r->remember_password);
  EXPECT_EQ(r->password->expose(), "pw");
  EXPECT_TRUE(r->save_profile);
  ASSERT_TRUE(r->reach_via_ssh.has_value());  // null in the array: removed
  EXPECT_FALSE(r->reach_via_ssh->has_value());
  EXPECT_EQ(r->ssh_setup_generation, 9u);

  Json fifteen = values;
  // Index 15 is the last element. Dropping it is an error, so a short array is not filled up with
  // defaults.
  fifteen.erase(15);
  EXPECT_NE(RdpConnectRequest::from_command(fifteen).error().find("invalid length 15"), std::string::npos);
  Json seventeen = values;
  seventeen.push_back(nullptr);
  EXPECT_NE(RdpConnectRequest::from_command(seventeen).error().find("invalid length 17"), std::string::npos);
  Json null_name = values;
  // Index 0 is null in the accepted array, but the name at index 1 may not be, just as in the
  // object form.
  null_name[1] = nullptr;
  EXPECT_NE(RdpConnectRequest::from_command(null_name).error().find("invalid type: null, expected a string"),
            std::string::npos);
}

// The dumped text is compared whole, so a changed key order fails as well as a changed value.
// Unset optionals must appear as null and not be left out.
TEST(RdpConnectRequest, ReplyKeysInOrder) {
  commands::RdpConnectAccepted a;
  a.profile_id = "rdp-1-0";
  a.host = "fe80::1";
  a.port = 3390;
  a.username = "alice";
  a.needs_password = true;
  EXPECT_EQ(a.to_json().dump(),
            R"({"profile_id":"rdp-1-0","host":"fe80::1","port":3390,"username":"alice","domain":null,)"
            R"("has_pinned_certificate":false,"needs_password":true,"credential_store_note":null})");
}

// A store that keeps nothing and answers `available` as told.
class FixedStore final : public credentials::CredentialStore {
 public:
  explicit FixedStore(bool available) : available_(available) {}
  // Success with no value: the store worked and has no password, which callers must be able to
  // tell from an error.
  std::expected<std::optional<secret::Secret>, credentials::CredentialError> load(std::string_view) override {
    return std::nullopt;
  }
  // When available it reports success although nothing is kept; otherwise it fails with the
  // Unavailable kind, so both outcomes can be had without a keyring.
  std::expected<void, credentials::CredentialError> store(std::string_view, const secret::Secret&) override {
    if (available_) return {};
    return std::unexpected(credentials::CredentialError{credentials::CredentialErrorKind::Unavailable, ""});
  }
  std::expected<void, credentials::CredentialError> remove(std::string_view) override { return {}; }
  bool available() override { return available_; }

 private:
  bool available_;
};

TEST(RdpConnectRequest, TheNoteSaysWhenNoPasswordCanBeRemembered) {
  // Set up before the requests, because the second one has save_profile on and writes a profile.
  corvane_testkit::TempStateDir state;
  for (const bool available : {true, false}) {
    SCOPED_TRACE(available);
    FixedStore store(available);
    // The first request carries no password at all, the second asks to remember one. Both must get
    // the note when the store is unavailable, so it depends on the store and not on the request.
    for (const std::string req : {R"({"address":"pc","username":"u"})",
                                  R"({"address":"pc","username":"u","save_profile":true,"password":"pw",)"
                                  R"("remember_password":true})"}) {
      auto parsed = RdpConnectRequest::from_command(doc(req));
      ASSERT_TRUE(parsed) << parsed.error();
      // With the unavailable store the second request cannot have its password kept, yet the
      // connect still succeeds and the note tells the user.
      auto reply = commands::rdp_connect(*parsed, store);
      ASSERT_TRUE(reply) << reply.error();
      if (available) {
        EXPECT_FALSE(reply->credential_store_note);
      } else {
        EXPECT_EQ(reply->credential_store_note,
                  "This build cannot save passwords yet, so the password is used for this connection only.");
        EXPECT_EQ(reply->to_json()["credential_store_note"], reply->credential_store_note.value());
      }
    }
  }
}

TEST(RdpPinCommands, PinAndForgetOverTheProfileFile) {
  corvane_testkit::TempStateDir state;
  profile::RdpProfile p;
  p.id = "rdp-1-0";
  p.name = "Office";
  p.host = "pc";
  p.username = "alice";
  // The commands look profiles up by id in the file, so one has to be saved first.
  ASSERT_TRUE(store::save_all({p}));

  EXPECT_EQ(commands::rdp_pin_certificate("nope", "AB").error(), "no saved connection with id nope");
  EXPECT_EQ(commands::rdp_forget_certificate("nope", true).error(), "no saved connection with id nope");
  ASSERT_TRUE(pin_fingerprint("rdp-1-0", "AB:CD:EF:01"));
  // Fingerprints are stored in lower case: AB:CD:EF:01 is read back as ab:cd:ef:01. Loading again
  // shows that the change reached the file.
  EXPECT_EQ(store::load_all()->at(0).pinned_cert_sha256, "ab:cd:ef:01");

  const std::string before = state.read_raw(store::kKey);
  // Without the confirming flag the command returns the warning text as its error and must leave
  // the file byte for byte as it was, which is why the raw content is compared.
  auto refused = commands::rdp_forget_certificate("rdp-1-0", false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), commands::kForgetCertificateWarning);
  EXPECT_EQ(state.read_raw(store::kKey), before);

  ASSERT_TRUE(commands::rdp_forget_certificate("rdp-1-0", true));
  EXPECT_FALSE(store::load_all()->at(0).pinned_cert_sha256);
}

}  // namespace
