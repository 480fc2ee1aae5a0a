/*
 * Reads and writes MessagePack. Reader walks the input once, turning each marker byte and its
 * payload into a Value, and read_value wraps it for callers. Writer goes the other way, choosing
 * the shortest header for each integer, length or count; its value method recurses through a whole
 * tree. Arrays and maps both keep their children in one flat list, where a map alternates key and
 * value. encoded_size repeats Writer's size choices without producing bytes, so the two must be
 * changed together.
 */
#include "corvane_proto/msgpack.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace corvane_proto::msgpack {

std::optional<bool> Value::as_bool() const noexcept {
  if (kind_ != Kind::Bool) return std::nullopt;
  return scalar_.b;
}

std::optional<std::uint64_t> Value::as_u64() const noexcept {
  if (kind_ != Kind::UInt) return std::nullopt;
  return scalar_.u;
}

// Non-negative numbers are kept as UInt, so they are accepted here up to the int64 maximum;
// anything larger gives nullopt instead of turning negative.
std::optional<std::int64_t> Value::as_i64() const noexcept {
  if (kind_ == Kind::NegInt) return scalar_.i;
  if (kind_ == Kind::UInt && scalar_.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(scalar_.u);
  }
  return std::nullopt;
}

// Gives the raw content of all three byte-carrying kinds; an Ext's type code is not part of it.
std::optional<ByteView> Value::as_bytes() const noexcept {
  if (kind_ != Kind::Str && kind_ != Kind::Bin && kind_ != Kind::Ext) return std::nullopt;
  return bytes_;
}

// The bytes are not checked for valid UTF-8, so callers that need text must check it themselves.
std::optional<std::string_view> Value::as_raw_str() const noexcept {
  if (kind_ != Kind::Str) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
}

std::optional<ByteView> Value::as_bin() const noexcept {
  if (kind_ != Kind::Bin) return std::nullopt;
  return bytes_;
}

const std::vector<Value>* Value::as_array() const noexcept { return kind_ == Kind::Array ? &items_ : nullptr; }
// The list is flat: key, value, key, value. A map of two pairs has four items, and the pointer
// lives only as long as this Value.
const std::vector<Value>* Value::as_map() const noexcept { return kind_ == Kind::Map ? &items_ : nullptr; }

// Kinds must match first, so an F32 1.0 never equals an F64 1.0. Maps compare item by item in
// stored order, which makes the same pairs in another order unequal.
bool operator==(const Value& a, const Value& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Nil: return true;
    case Kind::Bool: return a.scalar_.b == b.scalar_.b;
    case Kind::UInt: return a.scalar_.u == b.scalar_.u;
    case Kind::NegInt: return a.scalar_.i == b.scalar_.i;
    // Bit patterns, so that NaN equals itself and 0.0 differs from -0.0.
    case Kind::F64: return std::bit_cast<std::uint64_t>(a.scalar_.d) == std::bit_cast<std::uint64_t>(b.scalar_.d);
    case Kind::F32: return std::bit_cast<std::uint32_t>(a.scalar_.f) == std::bit_cast<std::uint32_t>(b.scalar_.f);
    case Kind::Ext:
      if (a.scalar_.ext_type != b.scalar_.ext_type) return false;
      [[fallthrough]];
    case Kind::Str:
    case Kind::Bin: return std::ranges::equal(a.bytes_, b.bytes_);
    case Kind::Array:
    case Kind::Map: return a.items_ == b.items_;
  }
  return false;
}

// ---------------------------------------------------------------- reading

namespace {

// Cursor over the input. pos_ only moves forward and never passes the end, so in_.size() - pos_
// cannot wrap. After a failed read, pos_ may sit in the middle of a value, and the Reader should
// be dropped.
class Reader {
 public:
  explicit Reader(ByteView in) : in_(in) {}

  std::size_t pos() const noexcept { return pos_; }

  // Reads one value, recursing through container. A scalar costs one unit of budget and each
  // container level two, one here and one in container: [1] needs 3 and [[1]] needs 5. This bounds
  // the recursion depth whatever the input says.
  bool read(Value& out, std::uint32_t budget) {
    if (budget == 0) return false;
    --budget;
    std::uint8_t m;
    if (!byte(m)) return false;

    if (m <= 0x7f) return set(out, Value::uint(m));
    // Markers 0xe0 to 0xff are the number itself as a signed byte: 0xe0 is -32 and 0xff is -1.
    if (m >= 0xe0) return set(out, Value::sint(static_cast<std::int8_t>(m)));
    // The three short forms keep the count or length in the marker's low bits, so 0x93 is an array
    // of three and 0xa5 a five-byte string. What remains for the switch is 0xc0 to 0xdf.
    if ((m & 0xf0) == 0x80) return container(out, Kind::Map, m & 0x0f, budget);
    if ((m & 0xf0) == 0x90) return container(out, Kind::Array, m & 0x0f, budget);
    if ((m & 0xe0) == 0xa0) return payload(out, Kind::Str, m & 0x1f);

    std::uint64_t n;
    switch (m) {
      case 0xc0: return set(out, Value::nil());
      case 0xc2: return set(out, Value::boolean(false));
      case 0xc3: return set(out, Value::boolean(true));
      case 0xc4: return be(n, 1) && payload(out, Kind::Bin, n);
      case 0xc5: return be(n, 2) && payload(out, Kind::Bin, n);
      case 0xc6: return be(n, 4) && payload(out, Kind::Bin, n);
      case 0xc7: return be(n, 1) && ext(out, n);
      case 0xc8: return be(n, 2) && ext(out, n);
      case 0xc9: return be(n, 4) && ext(out, n);
      case 0xca: {
        if (!be(n, 4)) return false;
        return set(out, Value::f32(std::bit_cast<float>(static_cast<std::uint32_t>(n))));
      }
      case 0xcb: {
        if (!be(n, 8)) return false;
        return set(out, Value::f64(std::bit_cast<double>(n)));
      }
      case 0xcc: return be(n, 1) && set(out, Value::uint(n));
      case 0xcd: return be(n, 2) && set(out, Value::uint(n));
      case 0xce: return be(n, 4) && set(out, Value::uint(n));
      case 0xcf: return be(n, 8) && set(out, Value::uint(n));
      // be fills n without sign extension, so the cast to the exact width restores the sign: 0xd1
      // 0xff 0x38 gives n = 0xff38, which as int16 is -200.
      case 0xd0: return be(n, 1) && set(out, Value::sint(static_cast<std::int8_t>(n)));
      case 0xd1: return be(n, 2) && set(out, Value::sint(static_cast<std::int16_t>(n)));
      case 0xd2: return be(n, 4) && set(out, Value::sint(static_cast<std::int32_t>(n)));
      case 0xd3: return be(n, 8) && set(out, Value::sint(static_cast<std::int64_t>(n)));
      case 0xd4: return ext(out, 1);
      case 0xd5: return ext(out, 2);
      case 0xd6: return ext(out, 4);
      case 0xd7: return ext(out, 8);
      case 0xd8: return ext(out, 16);
      case 0xd9: return be(n, 1) && payload(out, Kind::Str, n);
      case 0xda: return be(n, 2) && payload(out, Kind::Str, n);
      case 0xdb: return be(n, 4) && payload(out, Kind::Str, n);
      case 0xdc: return be(n, 2) && container(out, Kind::Array, n, budget);
      case 0xdd: return be(n, 4) && container(out, Kind::Array, n, budget);
      case 0xde: return be(n, 2) && container(out, Kind::Map, n, budget);
      case 0xdf: return be(n, 4) && container(out, Kind::Map, n, budget);
      default: return false;  // 0xc1 is never used
    }
  }

 private:
  static bool set(Value& out, Value v) {
    out = std::move(v);
    return true;
  }

  bool byte(std::uint8_t& b) {
    if (pos_ >= in_.size()) return false;
    b = in_[pos_++];
    return true;
  }

  // Checks the full width before reading, so a number cut short consumes nothing.
  bool be(std::uint64_t& v, int width) {
    if (in_.size() - pos_ < static_cast<std::size_t>(width)) return false;
    v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | in_[pos_++];
    return true;
  }

  bool take(ByteView& view, std::uint64_t n) {
    // Compares against the bytes left instead of adding n to pos_, so a huge length from the input
    // cannot overflow the sum.
    if (in_.size() - pos_ < n) return false;
    view = in_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // Any kind other than Str becomes Bin; the callers pass only these two.
  bool payload(Value& out, Kind kind, std::uint64_t n) {
    ByteView view;
    if (!take(view, n)) return false;
    out = kind == Kind::Str ? Value::str(std::string_view(reinterpret_cast<const char*>(view.data()), view.size()))
                            : Value::bin(view);
    return true;
  }

  bool ext(Value& out, std::uint64_t n) {
    std::uint8_t type;
    ByteView view;
    // The type byte sits between the length and the data and is not counted in n.
    if (!byte(type) || !take(view, n)) return false;
    out = Value::ext(static_cast<std::int8_t>(type), view);
    return true;
  }

  // `count` comes from the input: elements are appended as they are read,
  // never reserved up front.
  bool container(Value& out, Kind kind, std::uint64_t count, std::uint32_t budget) {
    if (budget == 0) return false;
    --budget;
    // A map header counts pairs, so twice as many values follow. The count has at most 32 bits, so
    // doubling it fits in 64.
    const std::uint64_t items = kind == Kind::Map ? count * 2 : count;
    std::vector<Value> list;
    for (std::uint64_t i = 0; i < items; ++i) {
      // Every element takes at least one byte; stop before growing the list
      // past what the input could possibly hold.
      if (pos_ >= in_.size()) return false;
      Value item;
      if (!read(item, budget)) return false;
      list.push_back(std::move(item));
    }
    out = kind == Kind::Map ? Value::map(std::move(list)) : Value::array(std::move(list));
    return true;
  }

  ByteView in_;
  std::size_t pos_ = 0;
};

}  // namespace

// Succeeds even if bytes remain after the value; a caller expecting exactly one value must compare
// consumed with the input size. Empty input or a zero budget gives nullopt.
std::optional<ReadResult> read_value(ByteView input, std::uint32_t depth_budget) {
  Reader r(input);
  ReadResult result;
  if (!r.read(result.value, depth_budget)) return std::nullopt;
  result.consumed = r.pos();
  return result;
}

// ---------------------------------------------------------------- writing

void Writer::put_be(std::uint64_t v, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) put(static_cast<std::uint8_t>(v >> shift));
}

Writer& Writer::nil() {
  put(0xc0);
  return *this;
}

Writer& Writer::boolean(bool b) {
  put(b ? 0xc3 : 0xc2);
  return *this;
}

// Picks the smallest form that fits: 100 is the single byte 0x64, 200 becomes 0xcc 0xc8 and 300
// becomes 0xcd 0x01 0x2c.
Writer& Writer::uint(std::uint64_t u) {
  if (u <= 0x7f) {
    put(static_cast<std::uint8_t>(u));
  } else if (u <= 0xff) {
    put(0xcc), put_be(u, 1);
  } else if (u <= 0xffff) {
    put(0xcd), put_be(u, 2);
  } else if (u <= 0xffffffffULL) {
    put(0xce), put_be(u, 4);
  } else {
    put(0xcf), put_be(u, 8);
  }
  return *this;
}

Writer& Writer::sint(std::int64_t i) {
  // Non-negative values share the unsigned forms, so a number has one encoding whichever method
  // writes it.
  if (i >= 0) return uint(static_cast<std::uint64_t>(i));
  const auto bits = static_cast<std::uint64_t>(i);
  if (i >= -32) {
    // The low byte of -32 to -1 is already its own marker, 0xe0 to 0xff. From -33 on, a width
    // marker is needed: 0xd0 0xdf.
    put(static_cast<std::uint8_t>(bits));
  } else if (i >= std::numeric_limits<std::int8_t>::min()) {
    put(0xd0), put_be(bits, 1);
  } else if (i >= std::numeric_limits<std::int16_t>::min()) {
    put(0xd1), put_be(bits, 2);
  } else if (i >= std::numeric_limits<std::int32_t>::min()) {
    put(0xd2), put_be(bits, 4);
  } else {
    put(0xd3), put_be(bits, 8);
  }
  return *this;
}

Writer& Writer::f64(double d) {
  put(0xcb);
  put_be(std::bit_cast<std::uint64_t>(d), 8);
  return *this;
}

Writer& Writer::f32(float f) {
  put(0xca);
  put_be(std::bit_cast<std::uint32_t>(f), 4);
  return *this;
}

void Writer::str_header(std::size_t n) {
  if (n <= 31) {
    put(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put(0xd9), put_be(n, 1);
  } else if (n <= 0xffff) {
    put(0xda), put_be(n, 2);
  } else {
    put(0xdb), put_be(n, 4);
  }
}

// Unlike strings, binary data has no one-byte header; even an empty one takes two bytes, 0xc4
// 0x00.
void Writer::bin_header(std::size_t n) {
  if (n <= 0xff) {
    put(0xc4), put_be(n, 1);
  } else if (n <= 0xffff) {
    put(0xc5), put_be(n, 2);
  } else {
    put(0xc6), put_be(n, 4);
  }
}

Writer& Writer::str(std::string_view s) {
  str_header(s.size());
  raw(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  return *this;
}

Writer& Writer::bin(ByteView b) {
  bin_header(b.size());
  raw(b);
  return *this;
}

// Writes only the header; the caller must follow it with exactly count values, or later data will
// be read as elements.
Writer& Writer::array_header(std::uint32_t count) {
  if (count <= 15) {
    put(static_cast<std::uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    put(0xdc), put_be(count, 2);
  } else {
    put(0xdd), put_be(count, 4);
  }
  return *this;
}

// count is the number of pairs, so twice that many values must follow, each key before its value.
Writer& Writer::map_header(std::uint32_t count) {
  if (count <= 15) {
    put(static_cast<std::uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    put(0xde), put_be(count, 2);
  } else {
    put(0xdf), put_be(count, 4);
  }
  return *this;
}

Writer& Writer::ext(std::int8_t type, ByteView data) {
  const std::size_t n = data.size();
  // Only these five sizes have a marker that implies the length. Others, zero included, spell it
  // out: three bytes of data start with 0xc7 0x03 and then the type.
  switch (n) {
    case 1: put(0xd4); break;
    case 2: put(0xd5); break;
    case 4: put(0xd6); break;
    case 8: put(0xd7); break;
    case 16: put(0xd8); break;
    default:
      if (n <= 0xff) {
        put(0xc7), put_be(n, 1);
      } else if (n <= 0xffff) {
        put(0xc8), put_be(n, 2);
      } else {
        put(0xc9), put_be(n, 4);
      }
  }
  put(static_cast<std::uint8_t>(type));
  raw(data);
  return *this;
}

// The dereferences below rely on the switch, since each accessor is called only for the kind it
// accepts.
Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return nil();
    case Kind::Bool: return boolean(*v.as_bool());
    case Kind::UInt: return uint(*v.as_u64());
    case Kind::NegInt: return sint(*v.as_i64());
    case Kind::F64: return f64(v.f64_bits());
    case Kind::F32: return f32(v.f32_bits());
    case Kind::Str: return str(*v.as_raw_str());
    case Kind::Bin: return bin(*v.as_bin());
    case Kind::Ext: return ext(v.ext_type(), *v.as_bytes());
    case Kind::Array: {
      const auto& items = *v.as_array();
      array_header(static_cast<std::uint32_t>(items.size()));
      for (const auto& item : items) value(item);
      return *this;
    }
    case Kind::Map: {
      const auto& items = *v.as_map();
      // The flat list holds keys and values, so half its size is the pair count the header wants.
      map_header(static_cast<std::uint32_t>(items.size() / 2));
      for (const auto& item : items) value(item);
      return *this;
    }
  }
  return *this;
}

namespace {

std::size_t uint_size(std::uint64_t u) noexcept {
  if (u <= 0x7f) return 1;
  if (u <= 0xff) return 2;
  if (u <= 0xffff) return 3;
  if (u <= 0xffffffffULL) return 5;
  return 9;
}

std::size_t sint_size(std::int64_t i) noexcept {
  if (i >= 0) return uint_size(static_cast<std::uint64_t>(i));
  if (i >= -32) return 1;
  if (i >= std::numeric_limits<std::int8_t>::min()) return 2;
  if (i >= std::numeric_limits<std::int16_t>::min()) return 3;
  if (i >= std::numeric_limits<std::int32_t>::min()) return 5;
  return 9;
}

// Shared by arrays and maps, whose headers have the same three sizes; n is elements for the former
// and pairs for the latter.
std::size_t count_header_size(std::size_t n) noexcept { return n <= 15 ? 1 : n <= 0xffff ? 3 : 5; }

}  // namespace

// Adds up what Writer::value would emit. The array [1, 300] takes 1 for the header, 1 for the
// first number and 3 for the second, 5 in total.
std::size_t encoded_size(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Nil:
    case Kind::Bool: return 1;
    case Kind::UInt: return uint_size(*v.as_u64());
    case Kind::NegInt: return sint_size(*v.as_i64());
    case Kind::F64: return 9;
    case Kind::F32: return 5;
    case Kind::Str: {
      const std::size_t n = v.as_raw_str()->size();
      return n + (n <= 31 ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5);
    }
    case Kind::Bin: {
      const std::size_t n = v.as_bin()->size();
      return n + (n <= 0xff ? 2 : n <= 0xffff ? 3 : 5);
    }
    case Kind::Ext: {
      const std::size_t n = v.as_bytes()->size();
      const bool fixed = n == 1 || n == 2 || n == 4 || n == 8 || n == 16;
      // The extra 1 is the type byte; three bytes of data give 3 + 1 + 2 = 6.
      return n + 1 + (fixed ? 1 : n <= 0xff ? 2 : n <= 0xffff ? 3 : 5);
    }
    case Kind::Array:
    case Kind::Map: {
      const auto& items = v.kind() == Kind::Array ? *v.as_array() : *v.as_map();
      std::size_t total = count_header_size(v.kind() == Kind::Array ? items.size() : items.size() / 2);
      for (const auto& item : items) total += encoded_size(item);
      return total;
    }
  }
  return 0;
}

// For people to read, not for parsing back: binary and ext data show only their length, and string
// content is inserted without escaping.
std::string debug_string(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil: return "nil";
    case Kind::Bool: return *v.as_bool() ? "true" : "false";
    case Kind::UInt: return fmt::format("{}", *v.as_u64());
    case Kind::NegInt: return fmt::format("{}", *v.as_i64());
    case Kind::F64: return fmt::format("{}", v.f64_bits());
    case Kind::F32: return fmt::format("{}f", v.f32_bits());
    case Kind::Str: return fmt::format("\"{}\"", *v.as_raw_str());
    case Kind::Bin: return fmt::format("bin({})", v.as_bin()->size());
    case Kind::Ext: return fmt::format("ext({}, {})", v.ext_type(), v.as_bytes()->size());
    case Kind::Array:
    case Kind::Map: {
      const bool is_map = v.kind() == Kind::Map;
      const auto& items = is_map ? *v.as_map() : *v.as_array();
      std::string out = is_map ? "{" : "[";
      for (std::size_t i = 0; i < items.size(); ++i) {
        // In a map, odd positions are values and follow a colon, while later keys follow a comma:
        // a, 1, b, 2 prints as {"a": 1, "b": 2}.
        if (i > 0) out += is_map && i % 2 == 1 ? ": " : ", ";
        out += debug_string(items[i]);
      }
      out += is_map ? "}" : "]";
      return out;
    }
  }
  return "?";
}

}  // namespace corvane_proto::msgpack
