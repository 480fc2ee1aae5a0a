// The general error value of the host engine and its platform traits: a
// text for logs and, when the producer attached one, a typed cause that a
// caller can look for (an injection refusal carries its InjectError).
#pragma once

#include <any>
#include <string>
#include <utility>

namespace corvane_host_core {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose cause is `cause`; the text is `message`.
  template <class Cause>
  static Error with_cause(Cause cause, std::string message) {
    Error e(std::move(message));
    e.cause_ = std::move(cause);
    return e;
  }

  const std::string& message() const noexcept { return message_; }

  // The attached cause of type Cause, or nullptr.
  template <class Cause>
  const Cause* cause() const noexcept {
    return std::any_cast<Cause>(&cause_);
  }

 private:
  std::string message_;
  std::any cause_;
};

}  // namespace corvane_host_core
