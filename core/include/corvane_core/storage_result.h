// What a state-store operation answers: its value or the I/O error. Apart
// from the store itself so that engines may name it in the interfaces they
// are handed.
#pragma once

#include <expected>

#include "corvane_core/error.h"

namespace corvane_core::storage {

template <class T>
using Result = std::expected<T, IoError>;

}  // namespace corvane_core::storage
