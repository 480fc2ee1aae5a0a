// One password in memory: moved, never copied; wiped (every byte overwritten
// with zeros, then the length set to 0) before its memory is released.
#pragma once

#include <string>
#include <string_view>

namespace corvane_desktop::rdp::secret {

class Secret {
 public:
  explicit Secret(std::string_view text) : text_(text) {}
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  std::string_view text() const { return text_; }

 private:
  void wipe() noexcept;
  std::string text_;
};

}  // namespace corvane_desktop::rdp::secret
