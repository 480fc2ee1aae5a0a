// Certificate facts against certificates made by openssl and its own
// fingerprint.
#include <gtest/gtest.h>

#include "corvane_core/hash.h"
#include "corvane_core/text.h"
#include "corvane_rdp/pin.h"
#include "corvane_testkit/child_process.h"
#include "corvane_testkit/temp_dir.h"

namespace {

using corvane_rdp::pin::facts_of;

// Hands back what the child wrote to standard output. A non-zero exit fails the running test with
// the child's error text but does not stop it, so the caller goes on with whatever output there
// was.
std::string run_ok(const std::vector<std::string>& argv) {
  auto result = corvane_testkit::run_child(argv);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return result.out;
}

// A self-signed certificate with the subject given to openssl -subj, as DER.
std::vector<std::uint8_t> make_certificate(const std::filesystem::path& dir, const std::string& subject) {
  const auto key = (dir / "key.pem").string();
  const auto der = (dir / "cert.der").string();
  // Without -nodes openssl would ask for a passphrase for the key. The key file is never read
  // again; the certificate goes through cert.der, a name the fingerprint check also relies on.
  run_ok({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-subj", subject,
          "-days", "1", "-outform", "DER", "-out", der});
  const auto text = corvane_testkit::read_file(der);
  return {text.begin(), text.end()};
}

TEST(RdpPin, FactsOfAnOpensslCertificate) {
  corvane_testkit::TempDir dir;
  const auto der = make_certificate(dir.path(), "/O=Example/CN=host");
  auto facts = facts_of(der);
  // The names come out in reverse of the order given to -subj, and in a self-signed certificate
  // the issuer equals the subject.
  EXPECT_EQ(facts.subject, "CN=host,O=Example");
  EXPECT_EQ(facts.issuer, "CN=host,O=Example");

  // openssl's own SHA-256 fingerprint: colon-separated upper-case hex.
  auto fingerprint = run_ok({"/usr/bin/openssl", "x509", "-inform", "DER", "-in", (dir.path() / "cert.der").string(),
                             "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  // Skips the label up to the equals sign and drops colons and the line end, so "...=AB:CD"
  // becomes "abcd".
  for (char c : fingerprint.substr(fingerprint.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(facts.sha256_hex(), hex);
  EXPECT_EQ(facts.sha256_hex().size(), 64u);

  // One changed byte near the end (inside the signature) changes the digest.
  auto changed = der;
  // The signature is the last field of a certificate, so the flipped bit leaves the structure and
  // names readable.
  changed[changed.size() - 5] ^= 0x01;
  auto other = facts_of(changed);
  EXPECT_NE(other.sha256, facts.sha256);
  EXPECT_EQ(other.subject, facts.subject);
}

TEST(RdpPin, BytesThatAreNoCertificateGetThePlaceholdersAndTheirDigest) {
  const std::vector<std::vector<std::uint8_t>> inputs = {{}, {0x30}, {'g', 'a', 'r', 'b', 'a', 'g', 'e'},
                                                         {0x30, 0x82, 0xff, 0xff, 0x00}};
  for (const auto& bytes : inputs) {
    auto facts = facts_of(bytes);
    EXPECT_EQ(facts.subject, "<unparseable subject>");
    EXPECT_EQ(facts.issuer, "<unparseable issuer>");
    // The digest covers the raw input, so it does not depend on whether parsing succeeded.
    EXPECT_EQ(facts.sha256, corvane_core::hash::sha256(bytes));
  }
  EXPECT_EQ(facts_of({}).sha256_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
