// A password held in memory only as long as needed.
#pragma once

#include <string>
#include <string_view>

namespace corvane_rdp::credentials {

// Overwrites every byte of `text`'s buffer (its whole capacity, so the
// bytes of a longer text it held before go too) and leaves it empty.
void wipe(std::string& text) noexcept;

// A password text: the one type that carries a password from where it was
// typed or stored to FreeRDP's settings. It is moved, never copied, and its
// bytes are overwritten with zeros when it is destroyed, moved from or
// replaced.
class Secret {
 public:
  Secret() = default;
  // Takes the text: the bytes are copied into the secret's own buffer and
  // `text` is wiped (a string moved from would keep a short text's bytes in
  // its inline buffer).
  explicit Secret(std::string&& text);
  // A copy of bytes whose owner wipes them itself (a keyring's buffer).
  static Secret copy_of(std::string_view text);
  ~Secret() { wipe(); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view expose() const noexcept { return text_; }
  // For a C interface that copies the text (FreeRDP's settings).
  const char* c_str() const noexcept { return text_.c_str(); }
  bool empty() const noexcept { return text_.empty(); }
  // Zeroes the bytes and leaves the secret empty.
  void wipe() noexcept;

 private:
  std::string text_;
};

}  // namespace corvane_rdp::credentials

#include <expected>
#include <string>

#include "corvane_rdp/error.h"
#include "corvane_rdp/pin.h"

namespace corvane_rdp::credentials {

// The owner's decision on a server certificate; may block as long as it
// needs. Called once per connection, after the Certificate event.
class CertificateReview {
 public:
  virtual ~CertificateReview() = default;
  virtual std::expected<void, error::RdpError> review(const pin::CertificateFacts& facts) = 0;
};

// Where the password comes from; called once, after a successful review.
class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual std::expected<Secret, std::string> acquire() = 0;
  virtual std::string label() const = 0;
};

// The review first, then the password: the review's error as it is, the
// source's error text as Other, an empty password as Other "empty password".
std::expected<Secret, error::RdpError> gate(const pin::CertificateFacts& facts, CertificateReview& review,
                                            CredentialSource& source);

}  // namespace corvane_rdp::credentials
