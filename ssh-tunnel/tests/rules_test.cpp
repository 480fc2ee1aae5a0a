// The tunnel's pure rules: the jump record and its JSON, the client policy,
// and reading and choosing host keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_core/base64.h"
#include "corvane_ssh_tunnel/keyscan.h"
#include "corvane_ssh_tunnel/policy.h"
#include "corvane_ssh_tunnel/record.h"

namespace {

using namespace corvane_ssh_tunnel;
namespace rec = corvane_ssh_tunnel::record;

// The one message validate() gives whichever field is at fault, so ValidateTable compares each
// refused jump with this same text.
const std::string kIncomplete = "Enter an SSH host, port, username, and authentication method.";

// Each accepted text is parsed and written again, so one row checks reading, defaults and the
// fixed member order at once. A missing port becomes 22 and a missing auth becomes agent. The
// second row gives its members out of order with an unknown "extra", which is dropped; a null pin
// reads as no pin and is left out when written.
TEST(SshJumpRecord, ReadsDefaultsAndRefusesBadRecords) {
  struct Case {
    std::string json;
    bool ok;
    std::string written;  // the compact form when ok
  };
  // The refused rows cover a missing host or username, a member given twice (in the record or
  // inside auth), a key_file without its path, an unknown auth kind, and ports that do not fit 16
  // bits: 65536 is one more than the largest. Port 0 is left to validate().
  const std::vector<Case> cases = {
      {R"({"host":"h","username":"u"})", true,
       R"({"host":"h","port":22,"username":"u","auth":{"kind":"agent"},"remember_password":false})"},
      {R"({"username":"u","extra":[1],"port":2222,"host":"h","auth":{"path":"/k","kind":"key_file"},"remember_password":true,"pinned_host_key_sha256":"SHA256:x"})",
       true,
       R"({"host":"h","port":2222,"username":"u","auth":{"kind":"key_file","path":"/k"},"remember_password":true,"pinned_host_key_sha256":"SHA256:x"})"},
      {R"({"host":"h","username":"u","auth":{"kind":"password"},"pinned_host_key_sha256":null})", true,
       R"({"host":"h","port":22,"username":"u","auth":{"kind":"password"},"remember_password":false})"},
      {R"({"username":"u"})", false, ""},
      {R"({"host":"h"})", false, ""},
      {R"({"host":"h","username":"u","host":"i"})", false, ""},
      {R"({"host":"h","username":"u","auth":{"kind":"key_file"}})", false, ""},
      {R"({"host":"h","username":"u","auth":{"kind":"kerberos"}})", false, ""},
      {R"({"host":"h","username":"u","auth":{"kind":"agent","kind":"password"}})", false, ""},
      {R"({"host":"h","username":"u","port":65536})", false, ""},
      {R"({"host":"h","username":"u","port":-1})", false, ""},
      {R"(["h",22,"u",{"kind":"agent"},false,null])", false, ""},  // arrays only as a command argument
      {R"("h")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto jump = rec::parse(c.json);
    // The assertion ends the test on a mismatch, so the dereference below is reached only when a
    // record was parsed.
    ASSERT_EQ(jump.has_value(), c.ok) << (jump ? "" : jump.error());
    if (c.ok) {
      EXPECT_EQ(rec::to_json_text(*jump), c.written);
    }
  }
}

// With true as the second argument, parse() also takes an array whose positions give host, port,
// username, auth, remember_password and pin. The table above shows the same kind of array refused
// without that argument.
TEST(SshJumpRecord, TakesTheSixValuesAsACommandArgument) {
  auto jump = rec::parse(R"(["h",2200,"u",{"kind":"key_file","path":"/k"},true,"SHA256:p"])", true);
  ASSERT_TRUE(jump) << jump.error();
  EXPECT_EQ(jump->host, "h");
  EXPECT_EQ(jump->port, 2200);
  EXPECT_EQ(jump->auth, SshAuth::key_file("/k"));
  EXPECT_TRUE(jump->remember_password);
  EXPECT_EQ(jump->pinned_host_key_sha256, "SHA256:p");
  // The count must be exactly six: five values are refused although the absent one is the optional
  // pin, which has to be written as null, and so are seven.
  EXPECT_FALSE(rec::parse(R"(["h",22,"u",{"kind":"agent"},false])", true));
  EXPECT_FALSE(rec::parse(R"(["h",22,"u",{"kind":"agent"},false,null,1])", true));
}

TEST(SshJumpRecord, ValidateTable) {
  const auto make = [](std::string host, std::uint16_t port, std::string user, SshAuth auth) {
    SshJump j;
    j.host = std::move(host);
    j.port = port;
    j.username = std::move(user);
    j.auth = std::move(auth);
    return j;
  };
  struct Case {
    SshJump jump;
    bool ok;
  };
  // Blank means nothing but whitespace: " u " and " /k " pass, "   " does not. Newline, carriage
  // return and NUL are refused, and a leading dash is refused in the host but accepted in the
  // username. The NUL row passes its length, 3, because a plain literal would end at the NUL and
  // become the valid name "u".
  const std::vector<Case> cases = {
      {make("jump.example", 22, "u", SshAuth::agent()), true},
      {make("10.0.0.5", 22, "u", SshAuth::password()), true},
      {make("::1", 22, "-oProxyCommand=x", SshAuth::password()), true},  // stays safe: `-l` takes it whole
      {make("h", 22, " u ", SshAuth::key_file(" /k ")), true},
      {make("h", 0, "u", SshAuth::agent()), false},
      {make("h", 22, "   ", SshAuth::agent()), false},
      {make("h", 22, "u", SshAuth::key_file("   ")), false},
      {make("h", 22, "u\n", SshAuth::agent()), false},
      {make("h", 22, std::string("u\0v", 3), SshAuth::agent()), false},
      {make("h\r", 22, "u", SshAuth::agent()), false},
      {make("-oProxyCommand=x", 22, "u", SshAuth::agent()), false},
      {make("", 22, "u", SshAuth::agent()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.jump.host + "/" + c.jump.username);
    auto r = c.jump.validate();
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().message(), kIncomplete);
    }
  }
  SshJump pinned = make("h", 22, "u", SshAuth::agent());
  pinned.pinned_host_key_sha256 = "not a fingerprint";  // not looked at
  EXPECT_TRUE(pinned.validate());
}

// The account is "ssh|", the argument, "|user@host:port|" and the auth method, joined without
// escaping. The username a|b@c keeps its separators and fe80::1 gets no brackets, unlike in
// policy::forwarding. A change of user, host, port or auth method therefore gives a different
// account.
TEST(SshJumpRecord, CredentialAccountInsertsFieldsAsStored) {
  SshJump j;
  j.host = "fe80::1";
  j.port = 2222;
  j.username = "a|b@c";
  EXPECT_EQ(j.credential_account("p1"), "ssh|p1|a|b@c@fe80::1:2222|agent");
  j.auth = SshAuth::password();
  EXPECT_EQ(j.credential_account("p1"), "ssh|p1|a|b@c@fe80::1:2222|password");
  j.auth = SshAuth::key_file(" /home/u/.ssh/id ");
  // The space after "key:" belongs to the path itself, which is inserted untrimmed at both ends.
  EXPECT_EQ(j.credential_account("p1"), "ssh|p1|a|b@c@fe80::1:2222|key: /home/u/.ssh/id ");
}

// Only the unknown-key message here carries data, the fingerprint to compare; the other two are
// fixed by their kind.
TEST(TunnelErrorText, IsTheUserText) {
  EXPECT_EQ(TunnelError::unknown_host_key("SHA256:abc").message(),
            "Check the SSH host fingerprint before connecting: SHA256:abc");
  EXPECT_EQ(TunnelError{TunnelErrorKind::Cancelled}.message(), "The SSH tunnel was cancelled. Connect again to retry.");
  EXPECT_EQ(TunnelError{TunnelErrorKind::ForwardFailed}.message(),
            "The SSH host could not forward to the RDP computer.");
}

TEST(ClientPolicy, CheckVersionTable) {
  // The lowest version accepted here is 8.4, and 8.3 is refused. 10.0 passes because the major
  // number is compared as a number, not as text. A minor number is required, so "OpenSSH_9" fails.
  // Leading whitespace is skipped, but the name must then come first, which refuses
  // "SSH-2.0-OpenSSH_9.0". The eleven-digit major does not fit 32 bits and is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"OpenSSH_9.9p2, LibreSSL 3.3.6", true},
      {"OpenSSH_8.4p1", true},
      {"OpenSSH_10.0", true},
      {"OpenSSH_for_Windows_9.5p1", true},
      {"  OpenSSH_9.2p1 Debian-2+deb12u10, OpenSSL 3.0.19 27 Jan 2026\n", true},
      {"OpenSSH_+9.0", true},
      {"OpenSSH_8.3p1", false},
      {"OpenSSH_7.9", false},
      {"OpenSSH_9", false},
      {"SSH-2.0-OpenSSH_9.0", false},
      {"OpenSSH_.5", false},
      {"OpenSSH_9.p1", false},
      {"OpenSSH_99999999999.1", false},
      {"OpenSSH_-9.1", false},
      {"", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    auto r = policy::check_version(text);
    EXPECT_EQ(r.has_value(), ok);
    if (!r) {
      // Text that cannot be read as a version gives the same kind as a version that is too old.
      EXPECT_EQ(r.error().kind, TunnelErrorKind::ClientTooOld);
    }
  }
}

TEST(ClientPolicy, CryptoOptionsTable) {
  const std::string ciphers = "Ciphers=aes256-gcm@openssh.com,aes128-gcm@openssh.com";
  // Pins the literal's length: 8 for "Ciphers=", 22 for each of the two names and 1 for the comma.
  EXPECT_EQ(ciphers.size(), 53u);
  struct Case {
    std::string kex;
    std::string option;  // empty: NoSecureKex
  };
  // The input is a list of algorithms, one a line, and the result follows a fixed preference, not
  // the input order: the second row lists its three in reverse. Lines are trimmed and then
  // compared whole, so a name that merely contains curve25519-sha256 does not count.
  const std::vector<Case> cases = {
      {"diffie-hellman-group14-sha256\ncurve25519-sha256\n", "KexAlgorithms=curve25519-sha256"},
      {"curve25519-sha256\r\nsntrup761x25519-sha512\r\nmlkem768x25519-sha256\r\n",
       "KexAlgorithms=mlkem768x25519-sha256,sntrup761x25519-sha512,curve25519-sha256"},
      {"  curve25519-sha256  \n", "KexAlgorithms=curve25519-sha256"},
      {"curve25519-sha256@libssh.org\nxcurve25519-sha256\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kex);
    auto r = policy::crypto_options(c.kex);
    if (c.option.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, TunnelErrorKind::NoSecureKex);
    } else {
      ASSERT_TRUE(r);
      // The whole vector is compared, so the key exchange option must come first, the ciphers
      // second, and nothing else may follow.
      EXPECT_EQ(*r, (std::vector<std::string>{c.option, ciphers}));
    }
  }
}

// An IPv6 address needs the brackets because its own colons would otherwise run into the one
// before the port: fe80::1:3389 is itself a valid address.
TEST(ClientPolicy, ForwardingBracketsIpv6) {
  EXPECT_EQ(policy::forwarding("fe80::1", 3389), (std::vector<std::string>{"-W", "[fe80::1]:3389"}));
  EXPECT_EQ(policy::forwarding("h", 3389), (std::vector<std::string>{"-W", "h:3389"}));
}

TEST(ClientPolicy, ValidHostTable) {
  const std::string label63(63, 'a');
  std::string name254;
  while (name254.size() < 254) name254 += "a.";
  // The loop adds two characters at a time and stops at exactly 254. Turning the last dot into a
  // letter leaves length as the only fault, since one trailing dot is accepted in a name and could
  // otherwise be left out of the count.
  name254.resize(254);
  name254.back() = 'a';
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.0.0.5", true},       {"::1", true},          {"a-b.c", true},         {"host.example.", true},
      {"fe80::1", true},        {"A1.Example", true},   {label63 + ".b", true},  {"1.2.3", false},
      {"-a.b", false},          {"a..b", false},        {"a_b", false},          {name254, false},
      {label63 + "a.b", false}, {"a-.b", false},        {"", false},             {".", false},
      {"[::1]", false},         {"caf\xc3\xa9.b", false}, {"a.b..", false},      {"1.2.3.4.", false},
  };
  for (const auto& [host, ok] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(policy::valid_host(host), ok);
  }
}

// The keys in these tests are plain text in base64; parse_keys() accepts them, so it does not look
// inside the decoded bytes.
std::string b64(const std::string& bytes) {
  return corvane_core::base64::encode(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(HostKeys, ParseKeepsOnlyWellFormedLines) {
  const std::string ed = b64("ed25519 key bytes");
  const std::string rsa = b64("rsa key bytes....");
  const std::string ec = b64("ecdsa key bytes!!");
  // 8196 is still a multiple of 4, so the length limit alone refuses this key.
  const std::string long_key = std::string(8192 + 4, 'A');  // valid base64, too long
  const std::string output = "# 127.0.0.1:22 SSH-2.0-OpenSSH_9.2p1\n"
                             "127.0.0.1 ssh-rsa " + rsa + "\r\n"
                             "127.0.0.1 ssh-dss " + ed + "\n"
                             "127.0.0.1 ssh-ed25519 " + ed + " comment\n"
                             "127.0.0.1 ecdsa-sha2-nistp256 " + ec + "\n"
                             "127.0.0.1 ssh-ed25519 " + ed.substr(0, ed.size() - 1) + "\n"  // padding missing
                             "127.0.0.1 ssh-ed25519 " + long_key + "\n"
                             "127.0.0.1\tssh-ed25519   " + ed + "\n"
                             "127.0.0.1 ssh-ed25519\n";
  const auto keys = keyscan::parse_keys(output);
  // Three of the eight host lines remain, in input order. The ssh-dss line, the line with a
  // trailing comment, the unpadded key, the long key and the line without a key are dropped.
  // Carriage returns, tabs and repeated spaces do no harm.
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].algorithm, "ssh-rsa");
  EXPECT_EQ(keys[0].key, rsa);
  EXPECT_EQ(keys[1].algorithm, "ecdsa-sha2-nistp256");
  EXPECT_EQ(keys[2].algorithm, "ssh-ed25519");
  for (const auto& k : keys) {
    EXPECT_TRUE(k.fingerprint.starts_with("SHA256:"));
    // A SHA-256 digest has 32 bytes, which is 44 base64 characters with one "=" of padding;
    // without it 43 remain after the 7 of "SHA256:".
    EXPECT_EQ(k.fingerprint.size(), 7u + 43u);
  }
  // A key of exactly 8192 characters is read.
  const std::string max_key = std::string(8188, 'A') + "AA==";
  EXPECT_EQ(keyscan::parse_keys("h ssh-rsa " + max_key + "\n").size(), 1u);
  EXPECT_TRUE(keyscan::parse_keys("\xff\xfe garbage\n\n").empty());
}

TEST(HostKeys, SelectAndVerifyTable) {
  const keyscan::PublicHostKey rsa{"ssh-rsa", "r", "SHA256:rsa"};
  const keyscan::PublicHostKey ec1{"ecdsa-sha2-nistp384", "e1", "SHA256:ec1"};
  const keyscan::PublicHostKey ec2{"ecdsa-sha2-nistp256", "e2", "SHA256:ec2"};
  const keyscan::PublicHostKey ed{"ssh-ed25519", "d", "SHA256:ed"};
  struct Case {
    std::vector<keyscan::PublicHostKey> keys;
    std::optional<std::string> pin;
    std::optional<std::string> chosen;  // fingerprint, or the error's kind below
    TunnelErrorKind error = TunnelErrorKind::Unreachable;
  };
  // Without a pin, ed25519 is preferred to ecdsa and ecdsa to rsa, and the first listed wins
  // between two ecdsa keys. With a pin only an exact, case-sensitive fingerprint match counts, so
  // the pinned rsa key is chosen over ed25519. An empty list is Unreachable without a pin but
  // HostKeyChanged with one.
  const std::vector<Case> cases = {
      {{rsa, ec2, ed}, std::nullopt, "SHA256:ed"},
      {{rsa, ec1, ec2}, std::nullopt, "SHA256:ec1"},
      {{rsa}, std::nullopt, "SHA256:rsa"},
      {{rsa, ec2, ed}, "SHA256:rsa", "SHA256:rsa"},
      {{rsa, ec2, ed}, "sha256:ED", std::nullopt, TunnelErrorKind::HostKeyChanged},
      {{rsa, ec2, ed}, "SHA256:other", std::nullopt, TunnelErrorKind::HostKeyChanged},
      {{}, std::nullopt, std::nullopt, TunnelErrorKind::Unreachable},
      {{}, "SHA256:ed", std::nullopt, TunnelErrorKind::HostKeyChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pin.value_or("(no pin)"));
    auto r = keyscan::select_key(c.keys, c.pin);
    if (c.chosen) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->fingerprint, *c.chosen);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, c.error);
    }
  }
  EXPECT_EQ(TunnelError{TunnelErrorKind::Unreachable}.message(), "Could not reach or verify the SSH host.");
  EXPECT_TRUE(verify_pin(std::string("SHA256:a"), "SHA256:a"));
  EXPECT_EQ(verify_pin(std::string("SHA256:A"), "SHA256:a").error().kind, TunnelErrorKind::HostKeyChanged);
  // With no pin the error carries the fingerprint seen, so that it can be shown for checking.
  EXPECT_EQ(verify_pin(std::nullopt, "SHA256:a").error(), TunnelError::unknown_host_key("SHA256:a"));
}

}  // namespace
