/*
 * Gives the relay a TLS identity of its own: a private certificate authority kept as PEM files in
 * a directory, and a server certificate signed by it for this machine's names and addresses.
 * machine_names gathers such a list; ensure_private_ca takes one, reuses what the directory holds
 * if it still serves, and makes and writes anew what does not. The CA is settled first, because
 * the server certificate is judged against it and signed with its key.
 */
#include "corvane_relay/io/tls_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "corvane_core/files.h"
#include "corvane_core/ip_address.h"

namespace corvane_relay::io {
namespace fs = std::filesystem;

namespace {

constexpr long CA_DAYS = 3650;
constexpr long SERVER_DAYS = 730;
// A server certificate made for 730 days counts as due from day 700 on, so the next
// ensure_private_ca call after that replaces it.
constexpr long RENEW_BEFORE_DAYS = 30;

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

std::unexpected<std::string> failure(const std::string& what) { return std::unexpected("TLS identity: " + what); }

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  return buf;
}

// The PEM text of what `write` puts into a memory BIO.
template <class Write>
std::optional<std::string> pem(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before `bio` is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Runs a PEM reader over a whole file and returns a raw pointer the caller must own. A missing
// file and one that does not parse come back alike as null, which ensure_private_ca takes as a
// reason to make a new one.
template <class Read>
auto read_pem(const fs::path& path, Read read) -> decltype(read(static_cast<BIO*>(nullptr))) {
  auto text = corvane_core::files::read_whole_file(path);
  if (!text) return nullptr;
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  return bio ? read(bio.get()) : nullptr;
}

Cert read_cert(const fs::path& path) {
  return Cert(read_pem(path, [](BIO* b) { return PEM_read_bio_X509(b, nullptr, nullptr, nullptr); }));
}
Key read_key(const fs::path& path) {
  return Key(read_pem(path, [](BIO* b) { return PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr); }));
}

// Adds one extension written in OpenSSL's configuration syntax. The context needs both
// certificates: "hash" is worked out from the certificate's own public key, and "keyid" is taken
// from the issuer's subject key identifier, so both must be set before the call.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A certificate with serial, validity, subject and public key, but neither issuer nor signature:
// the caller sets the issuer, adds the extensions and signs last. The certificate takes its own
// reference to the key, which stays the caller's.
Cert blank_cert(EVP_PKEY* key, const std::string& common_name, long days) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  if (bn == nullptr) return nullptr;
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starts an hour in the past, so that a client whose clock runs slow does not find it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

std::expected<void, std::string> write_private(const fs::path& path, const std::string& text) {
  auto done = corvane_core::files::write_file_durably(path, text);
  if (!done) return failure("write " + path.string() + ": " + done.error().to_string());
  return {};
}

// The names and addresses a certificate's subjectAltName holds.
ServerNames names_of(X509* cert) {
  ServerNames out;
  std::unique_ptr<GENERAL_NAMES, Free> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!sans) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
    if (g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (g->type == GEN_IPADD) {
      const auto* s = g->d.iPAddress;
      const int n = ASN1_STRING_length(s);
      const auto* p = ASN1_STRING_get0_data(s);
      if (n == 4) {
        out.ips.push_back(corvane_core::ip::Address::v4({p[0], p[1], p[2], p[3]}).to_string());
      } else if (n == 16) {
        corvane_core::ip::Address::V6Bytes b{};
        std::copy(p, p + 16, b.begin());
        out.ips.push_back(corvane_core::ip::Address::v6(b).to_string());
      }
    }
  }
  return out;
}

// True if the certificate holds at least the wanted names. Surplus ones do not matter, so a
// machine that lost an address keeps its certificate, while a new address calls for another.
// Strings are compared as they stand, so both sides must spell an address alike.
bool covers(X509* cert, const ServerNames& wanted) {
  const ServerNames has = names_of(cert);
  auto all_in = [](const std::vector<std::string>& want, const std::vector<std::string>& got) {
    return std::all_of(want.begin(), want.end(),
                       [&](const std::string& w) { return std::find(got.begin(), got.end(), w) != got.end(); });
  };
  return all_in(wanted.dns, has.dns) && all_in(wanted.ips, has.ips);
}

bool expires_soon(X509* cert) {
  // X509_cmp_time returns 0 on an error and ASN1_TIME_compare returns -2, so a date that cannot be
  // read counts as expiring.
  return X509_cmp_time(X509_get0_notAfter(cert), nullptr) <= 0 ||
         [&] {
           ASN1_TIME* soon = X509_gmtime_adj(nullptr, RENEW_BEFORE_DAYS * 24 * 3600);
           const bool before = ASN1_TIME_compare(X509_get0_notAfter(cert), soon) <= 0;
           ASN1_TIME_free(soon);
           return before;
         }();
}

}  // namespace

// Collects names without duplicates, in the order found. The host name comes first because
// ensure_private_ca takes the first DNS name as the certificate's common name.
ServerNames machine_names(const std::vector<std::string>& extra) {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  auto add = [](std::vector<std::string>& v, const std::string& s) {
    if (!s.empty() && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
  };
  const std::string name = host_name();
  add(dns, name);
  if (name.find('.') == std::string::npos) add(dns, name + ".local");
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) == 0) {
    if (res != nullptr && res->ai_canonname != nullptr) add(dns, res->ai_canonname);
    ::freeaddrinfo(res);
  }
  add(dns, "localhost");
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (i->ifa_addr->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        const auto* a = &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
        // A link-local address needs an interface zone beside it, which a certificate's address
        // entry has no room for.
        if (IN6_IS_ADDR_LINKLOCAL(a)) continue;
        ::inet_ntop(AF_INET6, a, text, sizeof text);
      } else {
        continue;
      }
      add(ips, text);
    }
    ::freeifaddrs(ifs);
  }
  add(ips, "127.0.0.1");
  for (const auto& e : extra) {
    // Text that parses as an address is respelled by Address::to_string, the call names_of uses
    // too, so covers can match the two. The rest is taken as a DNS name.
    if (auto a = corvane_core::ip::Address::parse(e)) {
      add(ips, a->to_string());
    } else {
      add(dns, e);
    }
  }
  return {dns, ips};
}

std::expected<TlsIdentity, std::string> ensure_private_ca(const fs::path& dir, const ServerNames& names) {
  TlsIdentity id{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
  const fs::path ca_key_file = dir / "ca-key.pem";

  Cert ca = read_cert(id.ca_file);
  Key ca_key = read_key(ca_key_file);
  // A missing half, or a key that does not belong to the certificate, replaces the whole CA.
  // Clients that trust the old ca.pem then need the new one.
  if (!ca || !ca_key || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ca_key.reset(EVP_EC_gen("P-256"));
    if (!ca_key) return failure("CA key generation");
    ca = blank_cert(ca_key.get(), "Corvane relay CA (" + host_name() + ")", CA_DAYS);
    if (!ca) return failure("CA certificate");
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    if (!add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
        !add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
        !add_ext(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
        X509_sign(ca.get(), ca_key.get(), EVP_sha256()) == 0) {
      return failure("signing the CA");
    }
    auto key_pem = pem([&](BIO* b) {
      return PEM_write_bio_PrivateKey(b, ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    auto cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
    if (!key_pem || !cert_pem) return failure("encoding the CA");
    // The key goes first: if the second write fails, the new key does not match the old or absent
    // certificate, and the next call starts over.
    if (auto w = write_private(ca_key_file, *key_pem); !w) return std::unexpected(w.error());
    if (auto w = write_private(id.ca_file, *cert_pem); !w) return std::unexpected(w.error());
    id.ca_made = true;
  }

  Cert server = read_cert(id.cert_file);
  Key server_key = read_key(id.key_file);
  // A certificate from a former CA is no use, so ca_made rules it out at once. After an
  // interrupted run the authority key identifier does so, as the new CA may bear the same name.
  const bool usable = server && server_key && !id.ca_made && X509_check_private_key(server.get(), server_key.get()) == 1 &&
                      X509_check_issued(ca.get(), server.get()) == X509_V_OK && !expires_soon(server.get()) &&
                      covers(server.get(), names);
  if (usable) return id;

  server_key.reset(EVP_EC_gen("P-256"));
  if (!server_key) return failure("server key generation");
  const std::string cn = names.dns.empty() ? host_name() : names.dns.front();
  server = blank_cert(server_key.get(), cn, SERVER_DAYS);
  if (!server) return failure("server certificate");
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  std::string san;
  for (const auto& d : names.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : names.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!add_ext(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") ||
      !add_ext(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(server.get(), ca.get(), NID_subject_alt_name, san) ||
      !add_ext(server.get(), ca.get(), NID_authority_key_identifier, "keyid") ||
      X509_sign(server.get(), ca_key.get(), EVP_sha256()) == 0) {
    return failure("signing the server certificate");
  }
  auto key_pem = pem([&](BIO* b) {
    return PEM_write_bio_PrivateKey(b, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  // Server certificate first, then the CA: a TLS server sends its chain in that order, and
  // read_cert takes the first certificate in the file.
  auto chain_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()) == 1 ? PEM_write_bio_X509(b, ca.get()) : 0; });
  if (!key_pem || !chain_pem) return failure("encoding the server certificate");
  if (auto w = write_private(id.key_file, *key_pem); !w) return std::unexpected(w.error());
  if (auto w = write_private(id.cert_file, *chain_pem); !w) return std::unexpected(w.error());
  id.cert_made = true;
  return id;
}

}  // namespace corvane_relay::io
