/*
 * Creates a certificate authority and a server certificate signed by it, and writes them as PEM
 * files for TLS tests. The constructor makes the CA first, because the leaf takes its issuer name
 * and signature from it. Each certificate gets its fields and extensions before signing, as the
 * signature covers them. The CA's private key is freed without being written, so no further
 * certificates can be issued later. A separate guard sets an environment variable and restores the
 * old state on destruction.
 */
#include "corvane_testkit/test_ca.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvane_testkit {
namespace {

// One deleter serves the key, certificate and file pointers; the overload is chosen by pointer
// type.
struct Deleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(std::FILE* p) const { std::fclose(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

KeyPtr new_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("key generation");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context gives access to both certificates, from which values such as hash and keyid are
  // worked out. The subject must therefore have its public key set before this runs.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail("extension " + std::string(value));
  // X509_add_ext stores a copy, so ext still has to be freed here.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

CertPtr new_cert(EVP_PKEY* key, const std::string& cn, long serial) {
  CertPtr cert(X509_new());
  if (!cert) fail("X509_new");
  // Versions count from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Validity starts an hour in the past, so a clock that runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return cert;
}

// Null arguments are skipped. The order matters for a server chain file: the leaf goes first and
// its issuer second.
void write_pem(const std::filesystem::path& path, X509* first, X509* second, EVP_PKEY* key) {
  std::unique_ptr<std::FILE, Deleter> f(std::fopen(path.c_str(), "w"));
  if (!f) fail("cannot write " + path.string());
  if (first != nullptr && PEM_write_X509(f.get(), first) != 1) fail("PEM_write_X509");
  if (second != nullptr && PEM_write_X509(f.get(), second) != 1) fail("PEM_write_X509");
  if (key != nullptr && PEM_write_PrivateKey(f.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("PEM_write_PrivateKey");
  }
}

}  // namespace

TestCa::TestCa(const std::filesystem::path& dir, const std::string& name)
    : ca_file_(dir / "ca.pem"), cert_file_(dir / "server.pem"), key_file_(dir / "server-key.pem") {
  KeyPtr ca_key = new_key();
  CertPtr ca = new_cert(ca_key.get(), name, 1);
  // With the issuer equal to the subject and a signature by its own key, this certificate is a
  // self-signed root.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaf's keyid extension is taken from this one, so the CA must have it first.
  add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  if (X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the CA");

  KeyPtr leaf_key = new_key();
  CertPtr leaf = new_cert(leaf_key.get(), "127.0.0.1", 2);
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca.get()));
  add_ext(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  add_ext(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_ext(leaf.get(), ca.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  add_ext(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid");
  if (X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) == 0) fail("signing the server certificate");

  write_pem(ca_file_, ca.get(), nullptr, nullptr);
  write_pem(cert_file_, leaf.get(), ca.get(), nullptr);
  write_pem(key_file_, nullptr, nullptr, leaf_key.get());
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* prev = std::getenv(name_.c_str()); prev != nullptr) {
    // Tells a variable that was set but empty from one that was not set, so that each is restored
    // as it was.
    had_ = true;
    previous_ = prev;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace corvane_testkit
