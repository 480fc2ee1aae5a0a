// MessagePack values, a reader and a writer for message bodies.
//
// The reader is written for bytes that come from a peer:
//  - it never sizes storage from a count declared in the input (arrays and
//    maps grow one element at a time, str/bin/ext payloads are views), so a
//    short input that declares a huge count fails when the bytes run out;
//  - nesting is bounded by a depth budget (see `read_value`);
//  - it never throws; every failure is an absent result.
//
// Decoded str, bin and ext payloads are views into the input buffer: a Value
// read from a buffer must not outlive it. The writer takes views as well, so
// a Value can be built around caller-owned bytes without copying them.
//
// The writer emits integers in their shortest form, f64 always as 0xcb and
// f32 as 0xca; str for text and bin for byte strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane_proto::msgpack {

using ByteView = std::span<const std::uint8_t>;

enum class Kind : std::uint8_t {
  Nil,
  Bool,
  UInt,    // any integer >= 0, whatever form carried it
  NegInt,  // any integer < 0
  F32,
  F64,
  Str,     // bytes as sent; not checked for UTF-8 (see corvane_proto::v_string)
  Bin,
  Array,
  Map,     // items hold key, value, key, value, ...
  Ext,
};

class Value {
 public:
  Value() = default;  // nil

  static Value nil() { return Value(); }
  static Value boolean(bool b) {
    Value v(Kind::Bool);
    v.scalar_.b = b;
    return v;
  }
  static Value uint(std::uint64_t u) {
    Value v(Kind::UInt);
    v.scalar_.u = u;
    return v;
  }
  // Signed integers: non-negative values become UInt, as on the wire.
  static Value sint(std::int64_t i) {
    if (i >= 0) return uint(static_cast<std::uint64_t>(i));
    Value v(Kind::NegInt);
    v.scalar_.i = i;
    return v;
  }
  static Value f64(double d) {
    Value v(Kind::F64);
    v.scalar_.d = d;
    return v;
  }
  static Value f32(float f) {
    Value v(Kind::F32);
    v.scalar_.f = f;
    return v;
  }
  // The text's bytes are borrowed, not copied.
  static Value str(std::string_view s) {
    Value v(Kind::Str);
    v.bytes_ = ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    return v;
  }
  static Value bin(ByteView b) {
    Value v(Kind::Bin);
    v.bytes_ = b;
    return v;
  }
  static Value array(std::vector<Value> items) {
    Value v(Kind::Array);
    v.items_ = std::move(items);
    return v;
  }
  // `items` alternate key, value; an odd count is a programming error.
  static Value map(std::vector<Value> items) {
    Value v(Kind::Map);
    v.items_ = std::move(items);
    return v;
  }
  static Value ext(std::int8_t type, ByteView data) {
    Value v(Kind::Ext);
    v.scalar_.ext_type = type;
    v.bytes_ = data;
    return v;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_nil() const noexcept { return kind_ == Kind::Nil; }
  bool is_int() const noexcept { return kind_ == Kind::UInt || kind_ == Kind::NegInt; }

  // Accessors return nothing when the kind differs.
  std::optional<bool> as_bool() const noexcept;
  std::optional<std::uint64_t> as_u64() const noexcept;  // UInt only
  std::optional<std::int64_t> as_i64() const noexcept;   // UInt up to INT64_MAX, NegInt
  // The raw bytes of a str (unchecked), bin or ext.
  std::optional<ByteView> as_bytes() const noexcept;
  std::optional<std::string_view> as_raw_str() const noexcept;  // str only, unchecked UTF-8
  std::optional<ByteView> as_bin() const noexcept;               // bin only
  const std::vector<Value>* as_array() const noexcept;           // array only
  const std::vector<Value>* as_map() const noexcept;             // map only (key, value, ...)
  // Moves the elements out of an array or map (empty for other kinds).
  std::vector<Value> take_items() && noexcept { return std::move(items_); }
  std::int8_t ext_type() const noexcept { return kind_ == Kind::Ext ? scalar_.ext_type : 0; }
  double f64_bits() const noexcept { return scalar_.d; }  // valid for F64
  float f32_bits() const noexcept { return scalar_.f; }   // valid for F32

  // Deep structural equality (bytes compared by content).
  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  explicit Value(Kind k) : kind_(k) {}

  Kind kind_ = Kind::Nil;
  union {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double d;
    float f;
    std::int8_t ext_type;
  } scalar_{.u = 0};
  ByteView bytes_;
  std::vector<Value> items_;
};

// The nesting budget of a body read. Every value read costs one unit and the
// contents of an array or map one more, and a read that finds the budget at
// 0 fails, so values sit at most 512 levels deep (the outermost value is
// level 1).
inline constexpr std::uint32_t kDepthBudget = 1024;

struct ReadResult {
  Value value;
  std::size_t consumed = 0;  // bytes taken by the value
};

// Reads one value from the start of `input`. Bytes after it are not looked
// at. Absent on truncated input, an unused marker (0xc1) or an exhausted
// budget.
std::optional<ReadResult> read_value(ByteView input, std::uint32_t depth_budget = kDepthBudget);
// The result would borrow from a buffer that dies with the call.
std::optional<ReadResult> read_value(std::vector<std::uint8_t>&& input, std::uint32_t depth_budget = kDepthBudget) =
    delete;

// Appends MessagePack to a byte vector it owns. Writing into memory cannot
// fail; callers that build arrays by hand are responsible for writing as
// many elements as the header declared.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  Writer& nil();
  Writer& boolean(bool b);
  Writer& uint(std::uint64_t u);
  Writer& sint(std::int64_t i);
  Writer& f64(double d);
  Writer& f32(float f);
  Writer& str(std::string_view s);
  Writer& bin(ByteView b);
  Writer& array_header(std::uint32_t count);
  Writer& map_header(std::uint32_t count);
  Writer& ext(std::int8_t type, ByteView data);
  Writer& value(const Value& v);
  // Bytes appended as they are, not as a MessagePack value (a frame header
  // written in front of a body).
  Writer& append_raw(ByteView b) {
    raw(b);
    return *this;
  }

  const std::vector<std::uint8_t>& bytes() const& noexcept { return out_; }
  std::vector<std::uint8_t> take() && noexcept { return std::move(out_); }
  std::size_t size() const noexcept { return out_.size(); }

 private:
  void put(std::uint8_t b) { out_.push_back(b); }
  void put_be(std::uint64_t v, int width);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void str_header(std::size_t n);
  void bin_header(std::size_t n);

  std::vector<std::uint8_t> out_;
};

// Number of bytes `Writer::value` would emit for `v` (for size budgets).
std::size_t encoded_size(const Value& v) noexcept;

// A readable rendering for test failure output, e.g. [1, "a", bin(3)].
std::string debug_string(const Value& v);

}  // namespace corvane_proto::msgpack
