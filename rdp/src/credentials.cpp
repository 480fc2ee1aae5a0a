#include "corvane_rdp/credentials.h"

#include "corvane_core/noise.h"

namespace corvane_rdp::credentials {

Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  // The whole capacity: a shorter text may have replaced a longer one.
  text_.resize(text_.capacity());
  corvane_core::noise::wipe(text_.data(), text_.size());
  text_.clear();
}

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
