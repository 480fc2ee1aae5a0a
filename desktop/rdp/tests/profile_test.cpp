// Saved RDP connections: what the user typed made into a profile, the
// profile's JSON form, and the profile file.
#include <gtest/gtest.h>

#include <thread>

#include "corvane_desktop/rdp/credentials.h"
#include "corvane_desktop/rdp/profile.h"
#include "corvane_desktop/rdp/store.h"
#include "corvane_testkit/golden.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using namespace corvane_desktop::rdp;
using profile::DesktopSize;
using profile::DisplayOptions;
using profile::RdpProfile;

// The one sentence expected for each refused address, whether it comes from parse_address or
// through from_sheet.
const std::string kAddr = "That does not look like an address Corvane can reach.";

TEST(RdpProfileRules, ParseAddressTable) {
  struct Case {
    std::string text;
    std::string host;  // empty: the address error
    std::uint16_t port = 0;
  };
  // No port means 3389, and a given one must lie in 1 to 65535; a plus sign is accepted, a minus
  // sign is not. A bare fe80::1 is taken whole as the host, so an IPv6 address needs brackets to
  // carry a port. After the closing bracket only a colon with a port may follow. Blanks around the
  // text or just inside the brackets are trimmed, including U+3000 and U+00A0, but a blank within
  // the host is an error.
  const std::vector<Case> cases = {
      {"server", "server", 3389},         {" server:3390 ", "server", 3390}, {"server:+80", "server", 80},
      {"[fe80::1]:3390", "fe80::1", 3390}, {"[fe80::1]", "fe80::1", 3389},  {"fe80::1", "fe80::1", 3389},
      {"[ fe80::1 ]", "fe80::1", 3389},    {"\xe3\x80\x80server\xc2\xa0", "server", 3389},
      {"server:", ""},                     {"server:0", ""},                  {"server:-1", ""},
      {"server:65536", ""},                {"server:80x", ""},                {"", ""},
      {"   ", ""},                         {"[fe80::1]x", ""},                {"[fe80::1]:", ""},
      {"[fe80::1", ""},                    {"my host:3389", ""},              {"server:+", ""},
      {"[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = profile::parse_address(c.text);
    if (c.host.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), kAddr);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(RdpProfileRules, ResolveIdentityTable) {
  struct Case {
    std::string user;
    std::optional<std::string> domain_field;
    std::string want_user;
    std::optional<std::string> want_domain;
  };
  // A domain typed before a slash or backslash beats the domain field, and an empty one, as in
  // \alice, falls back to it. The name alice@CORP stays whole and drops the field altogether. In
  // a/b\c the split is at the backslash, leaving a/b as the domain. A blank field counts as no
  // domain, and the trimmed blanks include U+2003.
  const std::vector<Case> cases = {
      {"CORP\\alice", "OTHER", "alice", "CORP"},   {"CORP/alice", std::nullopt, "alice", "CORP"},
      {"alice@CORP", "OTHER", "alice@CORP", std::nullopt}, {"alice", " CORP ", "alice", "CORP"},
      {"alice", "  ", "alice", std::nullopt},      {"\\alice", "CORP", "alice", "CORP"},
      {"a/b\\c", std::nullopt, "c", "a/b"},        {"CORP\\", std::nullopt, "", "CORP"},
      {" \xe2\x80\x83 bob \xe2\x80\x83", std::nullopt, "bob", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    const auto [user, domain] = profile::resolve_identity(c.user, c.domain_field);
    EXPECT_EQ(user, c.want_user);
    EXPECT_EQ(domain, c.want_domain);
  }
}

TEST(RdpProfileRules, FromSheetAndDisplayValidation) {
  // The blank name, the bracketed address and the domain typed in two places are each resolved by
  // from_sheet, as the checks below show.
  profile::Sheet sheet{"  ", "[fe80::1]:3390", "CORP\\alice", "X", profile::SecurityMode::NlaRequired,
                       DesktopSize::fixed(1280, 720), true};
  auto p = RdpProfile::from_sheet("rdp-1-0", sheet);
  ASSERT_TRUE(p) << p.error();
  // A blank name is replaced by the host, without the brackets and port that were typed.
  EXPECT_EQ(p->name, "fe80::1");
  EXPECT_EQ(p->host, "fe80::1");
  EXPECT_EQ(p->port, 3390);
  EXPECT_EQ(p->username, "alice");
  // The domain in the user name wins over the X in the domain field.
  EXPECT_EQ(p->domain, "CORP");
  EXPECT_EQ(p->security, profile::SecurityMode::NlaRequired);
  EXPECT_EQ(p->desktop_size, DesktopSize::fixed(1280, 720));
  EXPECT_TRUE(p->remember_password);
  EXPECT_EQ(p->display, DisplayOptions{});
  // Resolves to domain CORP with an empty user, and it is the empty user that is refused.
  sheet.username = "CORP\\";
  EXPECT_EQ(RdpProfile::from_sheet("x", sheet).error(), "Enter the user name to sign in with.");
  // The user name is still unusable here, so the error that comes back shows which check runs
  // first.
  sheet.address = "bad host";
  EXPECT_EQ(RdpProfile::from_sheet("x", sheet).error(), kAddr);  // the address is checked first

  // An empty error means the options are valid.
  struct Case {
    std::optional<std::uint8_t> mode;
    std::uint32_t scale;
    std::vector<std::uint64_t> monitors;
    std::string error;
  };
  std::vector<std::uint64_t> sixteen, seventeen;
  for (std::uint64_t i = 0; i < 16; ++i) sixteen.push_back(i);
  seventeen = sixteen;
  // A value not among 0 to 15, so this list breaks the limit of 16 and not the rule against
  // repeats.
  seventeen.push_back(99);
  // The mode may be absent, 1 or 2. A scale of 0 is accepted although it lies outside 100 to 500,
  // and both ends of that range are valid. The last row breaks all three rules and expects the
  // mode error, so the mode is checked before the others.
  const std::vector<Case> cases = {
      {std::nullopt, 0, {}, ""},      {1, 100, sixteen, ""},
      {2, 500, {3}, ""},              {0, 0, {}, "Choose windowed or full screen mode."},
      {3, 0, {}, "Choose windowed or full screen mode."},
      {1, 99, {}, "Desktop scale must be between 100% and 500%."},
      {1, 501, {}, "Desktop scale must be between 100% and 500%."},
      {1, 0, seventeen, "Choose up to 16 different monitors."},
      {1, 0, {1, 1}, "Choose up to 16 different monitors."},
      {3, 99, {1, 1}, "Choose windowed or full screen mode."},
  };
  for (const auto& c : cases) {
    DisplayOptions d;
    d.screen_mode = c.mode;
    d.desktop_scale_factor = c.scale;
    d.selected_monitors = c.monitors;
    auto r = d.validate();
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(RdpProfileRules, FingerprintDisplayAndIds) {
  // Digits are paired from the left and put in upper case; an odd one at the end stands alone, so
  // abc becomes AB:C.
  EXPECT_EQ(profile::colonise_fingerprint("0a1b2c"), "0A:1B:2C");
  EXPECT_EQ(profile::colonise_fingerprint("abc"), "AB:C");
  EXPECT_EQ(profile::colonise_fingerprint(""), "");
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(commands::new_profile_id());
  // The last part counts the ids made (in hex): two made in one clock tick
  // still differ.
  const auto count_of = [](const std::string& id) { return std::stoull(id.substr(id.rfind('-') + 1), nullptr, 16); };
  // Must run before the sort, which orders ids as text and loses the order they were made in. Only
  // the step from one id to the next is checked, because the counter need not start at zero here.
  for (std::size_t i = 1; i < ids.size(); ++i) ASSERT_EQ(count_of(ids[i]), count_of(ids[i - 1]) + 1) << ids[i];
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side, so finding no equal neighbours means there are no
  // duplicates.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  for (const auto& id : ids) {
    ASSERT_TRUE(id.starts_with("rdp-")) << id;
    const auto dash = id.rfind('-');
    // The prefix takes positions 0 to 3, so a last dash beyond 4 means there is something between
    // the prefix and the counter.
    EXPECT_GT(dash, 4u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-", 4), std::string::npos) << id;
  }
}

TEST(RdpProfileJson, DefaultsKeyOrderAndNestedReaders) {
  namespace json = corvane_core::json;
  const auto read = [](std::string_view text) {
    // Repeated keys are kept by the parser, so in the rows that have them the refusal comes from
    // read_profile.
    auto doc = json::parse(text, json::DuplicateKeys::Keep);
    EXPECT_TRUE(doc);
    return profile::read_profile(*doc);
  };
  // Only the four required keys, plus an unknown one that is accepted and does not appear in the
  // text written back.
  auto minimal = read(R"({"id":"i","name":"n","host":"h","username":"u","extra":{"x":1}})");
  ASSERT_TRUE(minimal) << minimal.error();
  // Absent optional members such as domain are left out of the text, while an unset screen_mode is
  // written as null. The comparison is on text, so the order of the keys counts too.
  EXPECT_EQ(profile::to_json_text(*minimal),
            R"({"id":"i","name":"n","host":"h","port":3389,"username":"u","security":"auto",)"
            R"("desktop_size":{"kind":"match_window"},"display":{"screen_mode":null,"use_multimon":false,)"
            R"("selected_monitors":[],"desktop_scale_factor":0,"keyboard_layout":0},"remember_password":false})");
  // Each text lacks one required key: id, name, host and username in turn.
  for (const char* missing : {R"({"name":"n","host":"h","username":"u"})", R"({"id":"i","host":"h","username":"u"})",
                              R"({"id":"i","name":"n","username":"u"})", R"({"id":"i","name":"n","host":"h"})"}) {
    EXPECT_FALSE(read(missing)) << missing;
  }
  // A repeated key is refused at the top level and inside display and reach_via_ssh alike. A fixed
  // size needs its height as well as its width, and a size without a kind is refused. An explicit
  // null is accepted for the optional members. The port must fit 16 bits, so 65535 passes and
  // 65536 does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"id":"i","name":"n","host":"h","username":"u","security":{"tls_only":null}})", true},
      {R"({"id":"i","name":"n","host":"h","username":"u","security":"kerberos"})", false},
      {R"({"id":"i","name":"n","host":"h","username":"u","desktop_size":{"kind":"fixed","width":800}})", false},
      {R"({"id":"i","name":"n","host":"h","username":"u","desktop_size":{"kind":"huge"}})", false},
      {R"({"id":"i","name":"n","host":"h","username":"u","desktop_size":{"width":1}})", false},
      {R"({"id":"i","id":"j","name":"n","host":"h","username":"u"})", false},
      {R"({"id":"i","name":"n","host":"h","username":"u","display":{"use_multimon":true,"use_multimon":false}})",
       false},
      {R"({"id":"i","name":"n","host":"h","username":"u","domain":null,"pinned_cert_sha256":null,)"
       R"("reach_via_vpn_profile":null,"imported_options":null,"reach_via_ssh":null})",
       true},
      {R"({"id":"i","name":"n","host":"h","username":"u","reach_via_ssh":{"host":"j","username":"o","port":22,"port":23}})",
       false},
      {R"({"id":"i","name":"n","host":"h","username":"u","port":65535})", true},
      {R"({"id":"i","name":"n","host":"h","username":"u","port":65536})", false},
      {R"({"id":"i","name":"n","host":"h","username":"u","reach_via_ssh":{"host":"j","username":"o"}})", true},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(read(text).has_value(), ok);
  }
  // The checks from here on pick rows by position, so the tls_only row must stay first and the
  // reach_via_ssh row without a port must stay last.
  auto tls = read(cases[0].first);
  EXPECT_EQ(tls->security, profile::SecurityMode::TlsOnly);
  auto jumped = read(cases.back().first);
  // The row gives neither port nor auth, so these are the defaults for a jump host: port 22 and
  // the SSH agent.
  EXPECT_EQ(jumped->reach_via_ssh->port, 22);
  EXPECT_EQ(jumped->reach_via_ssh->auth, corvane_ssh_tunnel::SshAuth::agent());
}

// The first profile fills in nested and optional parts; the second sets just the four required
// members and leaves the rest at their defaults. The golden file is compared with this list, so
// changing a value here means changing that file.
std::vector<RdpProfile> example_profiles() {
  RdpProfile a;
  a.id = "rdp-18c2f0a1b2c3d4e5-0";
  a.name = "Office PC";
  a.host = "fe80::1";
  a.port = 3390;
  a.username = "alice";
  a.domain = "CORP";
  a.security = profile::SecurityMode::TlsOnly;
  a.desktop_size = DesktopSize::fixed(1920, 1080);
  a.display = {2, true, {0, 1}, 150, 1033};
  a.pinned_cert_sha256 = std::string(64, 'a');
  a.remember_password = true;
  a.reach_via_vpn_profile = "vpn-1";
  a.imported_options = profile::ImportedOptions{std::nullopt, 2, 0, true, {}};
  corvane_ssh_tunnel::SshJump j;
  j.host = "jumphost";
  j.username = "ops";
  j.auth = corvane_ssh_tunnel::SshAuth::key_file("/Users/ops/.ssh/id_ed25519");
  a.reach_via_ssh = j;
  RdpProfile b;
  b.id = "rdp-18c2f0a1b2c3d4e6-1";
  b.name = "Lab";
  b.host = "lab";
  b.username = "bob";
  return {a, b};
}

TEST(RdpProfileStore, FileEqualsTheGoldenDocumentAndReadsBack) {
  // The store functions take no path. This directory is where they and the test meet, so it must
  // exist before the first save and last until the final read.
  corvane_testkit::TempStateDir state;
  const auto profiles = example_profiles();
  ASSERT_TRUE(store::save_all(profiles));
  const std::string written = state.read_raw(store::kKey);
  corvane_testkit::expect_matches_golden("desktop/rdp/tests/golden/rdp-profiles.json", written);
  // The file ends at the closing brace, as the exact text of the empty list below also shows.
  EXPECT_NE(written.back(), '\n');
  // Read and write for the owner, nothing for group or others.
  EXPECT_EQ(corvane_testkit::file_mode(state.key_path(store::kKey)), 0600u);
  auto loaded = store::load_all();
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, profiles);
  // Saving no profiles still writes a complete document with its version; it does not leave an
  // empty file.
  ASSERT_TRUE(store::save_all({}));
  EXPECT_EQ(state.read_raw(store::kKey), "{\n  \"version\": 1,\n  \"profiles\": []\n}");
}

TEST(RdpProfileStore, LoadTable) {
  corvane_testkit::TempStateDir state;
  // A missing file is an empty list, not an error, so a first start needs no special case.
  EXPECT_EQ(store::load_all().value().size(), 0u);  // no file
  const std::string one = R"({"id":"i","name":"n","host":"h","username":"u","junk":1})";
  struct Case {
    std::string text;
    std::optional<std::size_t> count;  // none: the error below
    std::string error;
  };
  // Blank text and an empty object both load as no profiles. A version above 1 is refused even
  // when its list is empty, with a message that the file will not be modified. Trailing text, a
  // repeated key or one incomplete profile fails the whole load; no partial list is returned.
  const std::vector<Case> cases = {
      {" \n\t\n ", 0, ""},
      {"{}", 0, ""},
      {R"({"version":0,"profiles":[)" + one + "]}", 1, ""},
      {R"({"profiles":[)" + one + R"(],"version":1,"more":true})", 1, ""},
      {R"({"version":2,"profiles":[]})", std::nullopt,
       "rdp-profiles.json was written by a newer version of Corvane (schema 2 > 1); this build will not modify it"},
      {R"({"version":1,"profiles":[]} trailing)", std::nullopt, "rdp-profiles.json is not readable: "},
      {R"({"version":1,"version":1,"profiles":[]})", std::nullopt, "rdp-profiles.json is not readable: "},
      {R"({"version":1,"profiles":[{"id":"i"}]})", std::nullopt, "rdp-profiles.json is not readable: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    state.write_raw(store::kKey, c.text);
    auto r = store::load_all();
    if (c.count) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->size(), *c.count);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared: for unreadable files the expected text stops at the colon, and
      // what follows is detail.
      EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
    }
  }
  // Extra keys go with the next save.
  state.write_raw(store::kKey, R"({"profiles":[)" + one + R"(],"version":1,"more":true})");
  // Loading accepts junk inside a profile and more at the top level but carries neither in the
  // list, so the save has nothing to write for them.
  auto list = store::load_all().value();
  ASSERT_TRUE(store::save_all(list));
  EXPECT_EQ(state.read_raw(store::kKey).find("junk"), std::string::npos);
  EXPECT_EQ(state.read_raw(store::kKey).find("more"), std::string::npos);
}

TEST(RdpProfileStore, UpsertRemoveAndNoLostUpdates) {
  auto list = example_profiles();
  auto changed = list[0];
  changed.name = "Renamed";
  // The id decides: a known id replaces the entry where it stands, and a new one is added at the
  // end.
  store::upsert(list, changed);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Renamed");
  auto added = list[1];
  added.id = "new";
  store::upsert(list, added);
  EXPECT_EQ(list.back().id, "new");
  // An id that is not in the list leaves it unchanged.
  store::remove(list, "absent");
  EXPECT_EQ(list.size(), 3u);
  store::remove(list, "new");
  EXPECT_EQ(list.size(), 2u);

  corvane_testkit::TempStateDir state;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        // Held across load, change and save. With the lock around the save alone, two threads
        // could load the same list, and the later save would drop the other's profile.
        std::lock_guard lock(store::edit_lock());
        auto all = store::load_all();
        // A thread that gives up here adds fewer profiles, which the final count reveals.
        if (!all) return;
        RdpProfile p;
        // Thread and step together make each id unique, so upsert adds an entry each time and 8 x
        // 50 gives the 400 expected below.
        p.id = "p-" + std::to_string(t) + "-" + std::to_string(i);
        p.name = p.host = p.username = "x";
        store::upsert(*all, p);
        (void)store::save_all(*all);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store::load_all().value().size(), 400u);
}

TEST(RdpCredentials, AccountsAndSecretWipe) {
  profile::RdpProfile p;
  p.id = "rdp-1-0";
  p.username = "alice";
  p.host = "server";
  // The account is made of id, user, host and port, so changing one of them leads to a different
  // stored entry. A domain goes before the user with a backslash, and an IPv6 host gets brackets
  // to keep its colons apart from the port's.
  EXPECT_EQ(credentials::credential_account(p), "rdp-1-0|alice@server:3389");
  p.domain = "CORP";
  EXPECT_EQ(credentials::credential_account(p), "rdp-1-0|CORP\\alice@server:3389");
  p.domain.reset();
  p.host = "fe80::1";
  p.port = 3390;
  EXPECT_EQ(credentials::credential_account(p), "rdp-1-0|alice@[fe80::1]:3390");
  p.host = "server";
  p.port = 3389;
  p.username = "alice@CORP";
  EXPECT_EQ(credentials::credential_account(p), "rdp-1-0|alice@CORP@server:3389");
  credentials::Secret a("a long password that lives on the heap, not in the string");
  credentials::Secret b(std::move(a));
  // Reading the moved-from object is intended: a moved std::string promises only a valid state,
  // while Secret is expected to be empty.
  EXPECT_EQ(a.expose(), "");
  EXPECT_EQ(b.expose(), "a long password that lives on the heap, not in the string");
}

}  // namespace
