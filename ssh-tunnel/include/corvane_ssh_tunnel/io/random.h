// Random bytes from the operating system's entropy source (getrandom).
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "corvane_core/error.h"

namespace corvane_ssh_tunnel::random {

std::expected<void, corvane_core::IoError> fill(std::span<std::uint8_t> out);

}  // namespace corvane_ssh_tunnel::random
