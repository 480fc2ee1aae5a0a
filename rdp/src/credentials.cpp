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
