/*
 * Holds secret text and scrubs it with OPENSSL_cleanse before letting go; a move copies the text,
 * then wipes the source.
 */
#include "corvane_desktop/rdp/secret.h"

#include <openssl/crypto.h>

namespace corvane_desktop::rdp::secret {


Secret::Secret(Secret&& other) noexcept : text_(other.text_) { other.wipe(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  // Without this check, a self-move would wipe the text.
  if (this != &other) {
    wipe();
    text_ = other.text_;
    other.wipe();
  }
  return *this;
}

void Secret::wipe() noexcept {
  if (!text_.empty()) OPENSSL_cleanse(text_.data(), text_.size());
  text_.clear();
}

}  // namespace corvane_desktop::rdp::secret
