// A password held in memory only as long as needed.
#pragma once

#include <string>
#include <string_view>

namespace corvane_rdp::credentials {

// A password text whose bytes are overwritten with zeros when it is
// destroyed, moved from or replaced.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  ~Secret() { wipe(); }
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  std::string_view expose() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  // Zeroes the bytes and leaves the secret empty.
  void wipe() noexcept;

 private:
  std::string text_;
};

}  // namespace corvane_rdp::credentials
