// File lists announced by a server: the input is split at NUL bytes into
// names with sizes taken from a length byte. A list is valid only when every
// name is safe and no two differ only in ASCII case.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "corvane_core/text.h"
#include "corvane_rdp/clipboard_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvane_rdp::clipboard_payload;
  Files files;
  std::string current;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      const std::size_t length = i + 1 < size ? data[++i] : 0;
      files.files.push_back({current, Bytes(length, 0)});
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (!current.empty()) files.files.push_back({current, {}});
  const bool valid = ClipboardPayload{files}.valid();
  bool all_safe = !files.files.empty() && files.files.size() <= MAX_FILES;
  for (std::size_t i = 0; i < files.files.size(); ++i) {
    const auto& name = files.files[i].name;
    const bool safe = safe_name(name);
    if (safe && (!corvane_core::text::is_valid_utf8(name) || name.find('/') != std::string::npos ||
                 name.find('\\') != std::string::npos || name == "." || name == "..")) {
      std::abort();
    }
    all_safe = all_safe && safe;
    for (std::size_t j = 0; j < i; ++j) {
      if (corvane_core::text::eq_ignore_ascii_case(name, files.files[j].name)) all_safe = false;
    }
  }
  if (valid != all_safe) std::abort();
  return 0;
}
