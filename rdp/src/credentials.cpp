#include "corvane_rdp/credentials.h"

#include "corvane_core/noise.h"

namespace corvane_rdp::credentials {

void wipe(std::string& text) noexcept {
  // The whole capacity: a shorter text may have replaced a longer one.
  text.resize(text.capacity());
  corvane_core::noise::wipe(text.data(), text.size());
  text.clear();
}

// A string moved from keeps a short text's bytes in its inline buffer: that
// buffer is wiped after every move.
Secret::Secret(std::string&& text) : text_(std::move(text)) { credentials::wipe(text); }

Secret Secret::copy_of(std::string_view text) {
  Secret s;
  s.text_.assign(text.data(), text.size());
  return s;
}

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept { credentials::wipe(text_); }

}  // namespace corvane_rdp::credentials

namespace corvane_rdp::credentials {

std::expected<Secret, error::RdpError> gate(const pin::CertificateFacts& facts, CertificateReview& review,
                                            CredentialSource& source) {
  if (auto reviewed = review.review(facts); !reviewed) return std::unexpected(std::move(reviewed.error()));
  auto secret = source.acquire();
  if (!secret) return std::unexpected(error::RdpError::other(std::move(secret.error())));
  if (secret->empty()) {
    secret->wipe();
    return std::unexpected(error::RdpError::other("empty password"));
  }
  return std::move(*secret);
}

}  // namespace corvane_rdp::credentials
