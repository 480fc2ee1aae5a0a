// Names for the operating system's threads.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane_core::thread_name {

// Linux keeps at most 15 bytes of a thread's name.
inline constexpr std::size_t MAX_LEN = 15;

// Names the calling thread. A longer name is cut to MAX_LEN bytes. True
// when the system took the name; a refusal changes nothing else, so a
// thread whose rename fails simply keeps running under its old name.
bool set_current(std::string_view name) noexcept;

// The calling thread's name as the system reports it (empty on failure).
std::string_view current(char (&buffer)[MAX_LEN + 1]) noexcept;

}  // namespace corvane_core::thread_name
