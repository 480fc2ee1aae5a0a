/*
 * Reads and writes message bodies as msgpack arrays and turns single values into C++ types. A
 * decoder takes the elements from read_body and passes them to the v_ helpers, which return
 * nullopt for an unsuitable kind.
 */
#include "corvane_proto/codec.h"

#include "corvane_core/text.h"

namespace corvane_proto {

std::optional<std::vector<Value>> read_body(ByteView body) {
  auto read = msgpack::read_value(body, msgpack::kDepthBudget);
  if (!read) return std::nullopt;
  if (read->value.kind() != msgpack::Kind::Array) return std::nullopt;
  return std::move(read->value).take_items();
}

Bytes write_body(std::span<const Value> elements) {
  // Array header size: 1 byte up to 15 elements, 3 up to 65535, then 5.
  std::size_t size = elements.size() <= 15 ? 1 : elements.size() <= 0xffff ? 3 : 5;
  for (const auto& e : elements) size += msgpack::encoded_size(e);
  msgpack::Writer w(size);
  w.array_header(static_cast<std::uint32_t>(elements.size()));
  for (const auto& e : elements) w.value(e);
  return std::move(w).take();
}

// Integers are accepted as numbers too; beyond 2^53 the conversion may round.
std::optional<double> v_f64(const Value& v) noexcept {
  switch (v.kind()) {
    case msgpack::Kind::F64: return v.f64_bits();
    case msgpack::Kind::F32: return static_cast<double>(v.f32_bits());
    case msgpack::Kind::UInt: return static_cast<double>(*v.as_u64());
    case msgpack::Kind::NegInt: return static_cast<double>(*v.as_i64());
    default: return std::nullopt;
  }
}

// Refuses invalid UTF-8, so callers can rely on the encoding of what they get.
std::optional<std::string> v_string(const Value& v) {
  const auto raw = v.as_raw_str();
  if (!raw || !corvane_core::text::is_valid_utf8(*raw)) return std::nullopt;
  return std::string(*raw);
}

std::optional<bool> v_bool(const Value& v) noexcept { return v.as_bool(); }

std::optional<Bytes> v_bin(const Value& v) {
  const auto b = v.as_bin();
  if (!b) return std::nullopt;
  return Bytes(b->begin(), b->end());
}

// Accepts binary, valid UTF-8 text or an array of integers as bytes.
std::optional<Bytes> v_bytes_lenient(const Value& v) {
  switch (v.kind()) {
    case msgpack::Kind::Bin:
      return v_bin(v);
    case msgpack::Kind::Str: {
      auto t = v_string(v);
      if (!t) return std::nullopt;
      return Bytes(t->begin(), t->end());
    }
    case msgpack::Kind::Array: {
      const auto* items = v.as_array();
      Bytes out;
      out.reserve(items->size());
      for (const Value& e : *items) {
        const auto u = e.as_u64();
        if (!u) return std::nullopt;
        // Only the low 8 bits are kept, so 300 becomes 44.
        out.push_back(static_cast<std::uint8_t>(*u & 0xff));
      }
      return out;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace corvane_proto
