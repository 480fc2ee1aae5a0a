// The helpers every body codec is built on.
//
// A body is one MessagePack value; control messages use a positional array.
// Decoders call `read_body` and take elements by position with the `v_*`
// readers below, which answer nothing for a value of the wrong kind or range.
// A missing or wrongly typed optional element then takes its default; a
// missing required one makes the message malformed.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvane_core/instant.h"
#include "corvane_proto/msgpack.h"

namespace corvane_proto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using msgpack::Value;

// The elements of the array at the start of `body` (bytes after it are
// ignored), read with a depth budget of 1024. Absent for any read error and
// for a top-level value that is not an array. The values borrow str and bin
// bytes from `body`.
std::optional<std::vector<Value>> read_body(ByteView body);
std::optional<std::vector<Value>> read_body(Bytes&& body) = delete;  // the values would dangle

// The elements as one MessagePack array.
Bytes write_body(std::span<const Value> elements);
inline Bytes write_body(std::initializer_list<Value> elements) {
  return write_body(std::span<const Value>(elements.begin(), elements.size()));
}

// A 64-bit float as is, a 32-bit float widened, any integer converted;
// anything else absent.
std::optional<double> v_f64(const Value& v) noexcept;

// A copy of a str holding valid UTF-8; anything else absent.
std::optional<std::string> v_string(const Value& v);

// An integer that fits in T; anything else (a float, a value out of T's
// range) absent.
template <std::integral T>
std::optional<T> v_int(const Value& v) noexcept {
  if constexpr (std::same_as<T, bool>) {
    return std::nullopt;
  } else if constexpr (std::is_unsigned_v<T>) {
    const auto u = v.as_u64();
    if (!u || *u > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*u);
  } else {
    const auto i = v.as_i64();
    if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(*i);
  }
}

std::optional<bool> v_bool(const Value& v) noexcept;

// A copy of a bin value's bytes.
std::optional<Bytes> v_bin(const Value& v);

// Bytes from a bin, from a str holding valid UTF-8 (its bytes), or from an
// array of non-negative integers (each gives its low 8 bits: 300 becomes
// 44), as peers send keys and payloads in any of these forms. Any other
// value, or an array holding anything else, gives nothing.
std::optional<Bytes> v_bytes_lenient(const Value& v);

// The element at `index`, or nullptr past the end (for optional trailing
// elements).
inline const Value* element(std::span<const Value> items, std::size_t index) noexcept {
  return index < items.size() ? &items[index] : nullptr;
}

// Whole seconds of a wall-clock reading since 1970-01-01 00:00:00 UTC; 0
// before it (core's clock values, named here beside the body helpers).
using corvane_core::clock::unix_secs_at;

}  // namespace corvane_proto
