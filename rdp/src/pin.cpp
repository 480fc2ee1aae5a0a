/*
 * Turns certificate bytes into a SHA-256 digest and printable subject and issuer names. The digest
 * is taken over the raw input before any parsing, so bytes OpenSSL cannot read still get one, with
 * placeholder text for the names.
 */
#include "corvane_rdp/pin.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include "corvane_core/hash.h"
#include "corvane_core/text.h"

namespace corvane_rdp::pin {

namespace {

std::optional<std::string> rfc4514(const X509_NAME* name) {
  if (name == nullptr) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return std::nullopt;
  if (X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return std::nullopt;
  // The memory BIO keeps ownership of this buffer. The string copies it by length before bio is
  // freed on return.
  BUF_MEM* mem = nullptr;
  BIO_get_mem_ptr(bio.get(), &mem);
  if (mem == nullptr) return std::nullopt;
  return std::string(mem->data, mem->length);
}

}  // namespace

std::string CertificateFacts::sha256_hex() const { return corvane_core::text::to_hex(sha256); }

CertificateFacts facts_of(std::span<const std::uint8_t> der) {
  CertificateFacts facts;
  facts.sha256 = corvane_core::hash::sha256(der);
  std::optional<std::string> subject;
  std::optional<std::string> issuer;
  // d2i_X509 takes a long length; more than that cannot be one certificate.
  if (!der.empty() && der.size() <= static_cast<std::size_t>(LONG_MAX)) {
    // d2i_X509 moves the pointer it is given, so it works on a separate cursor.
    const unsigned char* cursor = der.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())),
                                                      X509_free);
    if (cert) {
      subject = rfc4514(X509_get_subject_name(cert.get()));
      issuer = rfc4514(X509_get_issuer_name(cert.get()));
    }
  }
  // A name that fails to print gets its placeholder on its own, even when the certificate parsed.
  facts.subject = subject.value_or("<unparseable subject>");
  facts.issuer = issuer.value_or("<unparseable issuer>");
  return facts;
}

}  // namespace corvane_rdp::pin
