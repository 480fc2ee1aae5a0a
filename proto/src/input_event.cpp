/*
 * Writes key and mouse events as MessagePack and reads them back with a precise error when a
 * record does not fit. Reading is driven by a schema per record: read_record looks at the first
 * byte and accepts an array, a map or a byte string, and whichever reader it picks hands values to
 * the schema's setter by field index. The setter checks kind and range before storing. The first
 * error ends the read and is returned in place of the record.
 */
#include "corvane_proto/input_event.h"

#include <array>
#include <bitset>
#include <span>

#include <fmt/format.h>

#include "corvane_core/text.h"

namespace corvane_proto {

namespace {

using msgpack::Kind;

// A record may nest 1024 levels deep, the record itself being level 1. The
// value reader spends two units per level, so a field value (level 2) starts
// with 2 * 1023 units: a scalar at level 1024 still reads, level 1025 fails.
constexpr std::uint32_t kFieldBudget = 2 * 1023;

// Peer text in an error message: escaped and cut short.
std::string quoted(std::string_view text) {
  // The limit counts bytes, not characters, and keeps error messages short whatever length of text
  // the peer sends.
  return corvane_core::text::debug_quote(text.size() > 64 ? text.substr(0, 64) : text);
}

// The result is a view of the same bytes, valid only while their owner lives.
std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What a value is, for "invalid type" messages.
std::string describe(const Value& v) {
  // Each accessor is dereferenced unchecked, which holds only because the case has already fixed
  // the kind.
  switch (v.kind()) {
    case Kind::Nil: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", *v.as_bool());
    case Kind::UInt: return fmt::format("integer `{}`", *v.as_u64());
    case Kind::NegInt: return fmt::format("integer `{}`", *v.as_i64());
    case Kind::F32: return fmt::format("floating point `{}`", v.f32_bits());
    case Kind::F64: return fmt::format("floating point `{}`", v.f64_bits());
    case Kind::Str: {
      const auto raw = *v.as_raw_str();
      // A text that is not valid UTF-8 is reported as bytes, so its content never reaches the
      // message.
      if (!corvane_core::text::is_valid_utf8(raw)) return "byte array";
      return "string " + quoted(raw);
    }
    case Kind::Bin: return "byte array";
    case Kind::Array: return "sequence";
    case Kind::Map: return "map";
    case Kind::Ext: return "extension";
  }
  return "value";
}

InputError invalid_type(const Value& v, std::string_view expected) {
  return {InputErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

// Separates two failures. A value that is no integer is InvalidType; an integer outside T is
// InvalidValue. For a u16 key code, 70000 gives "invalid value: integer `70000`, expected u16".
template <class T>
std::expected<T, InputError> int_field(const Value& v, std::string_view type_name) {
  if (!v.is_int()) return std::unexpected(invalid_type(v, type_name));
  if (const auto n = v_int<T>(v)) return *n;
  return std::unexpected(InputError{InputErrorKind::InvalidValue,
                                    fmt::format("invalid value: {}, expected {}", describe(v), type_name)});
}

std::expected<double, InputError> f64_field(const Value& v) {
  if (const auto d = v_f64(v)) return *d;
  return std::unexpected(invalid_type(v, "f64"));
}

std::expected<bool, InputError> bool_field(const Value& v) {
  if (const auto b = v.as_bool()) return *b;
  return std::unexpected(invalid_type(v, "a boolean"));
}

// A name's position is the numeric value of its MouseEventType, since both lookups below cast
// between the two. Keep the order in step with the enum, and the list in the unknown-variant
// message in step with this one.
constexpr std::array<std::string_view, 7> kMouseEventTypeNames = {"Move",      "LeftDown", "LeftUp", "LeftDragged",
                                                                  "RightDown", "RightUp",  "Scroll"};

// The type travels as its name, in a string or in binary holding valid UTF-8. A number is
// InvalidType even if it matches an enum value, while a readable but unlisted name is
// UnknownVariant.
std::expected<MouseEventType, InputError> event_type_field(const Value& v) {
  const auto bytes = v.kind() == Kind::Str || v.kind() == Kind::Bin ? v.as_bytes() : std::nullopt;
  if (!bytes || !corvane_core::text::is_valid_utf8(as_text(*bytes))) {
    return std::unexpected(invalid_type(v, "enum MouseEventType"));
  }
  const auto name = as_text(*bytes);
  if (const auto t = mouse_event_type_from_name(name)) return *t;
  return std::unexpected(InputError{
      InputErrorKind::UnknownVariant,
      fmt::format("unknown variant {}, expected one of `Move`, `LeftDown`, `LeftUp`, `LeftDragged`, `RightDown`, "
                  "`RightUp`, `Scroll`",
                  quoted(name))});
}

// A record schema: its name, its field names in order, and a setter that
// checks one field's value and stores it.
template <class R, std::size_t N>
struct Schema {
  std::string_view name;
  std::array<std::string_view, N> fields;
  // Returns nullopt on success. It is a plain function pointer, so a schema's lambda cannot
  // capture anything.
  std::optional<InputError> (*set)(R& record, std::size_t index, const Value& v);
};

// Walks the input without owning it. The position never passes the end, which keeps `in_.size() -
// pos_` from wrapping, and a read that fails leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(ByteView in) : in_(in) {}

  bool at_end() const noexcept { return pos_ >= in_.size(); }
  // Has no bounds check; callers test at_end first.
  std::uint8_t peek() const noexcept { return in_[pos_]; }

  // A big-endian unsigned of `width` bytes; false when the bytes run out.
  bool be(std::uint64_t& out, std::size_t width) noexcept {
    // Compares against what remains instead of adding to the position, a sum that could overflow
    // for a large length taken from the input.
    if (in_.size() - pos_ < width) return false;
    out = 0;
    for (std::size_t i = 0; i < width; ++i) out = (out << 8) | in_[pos_ + i];
    pos_ += width;
    return true;
  }
  bool skip(std::size_t n) noexcept {
    if (in_.size() - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  std::optional<ByteView> take(std::size_t n) noexcept {
    if (in_.size() - pos_ < n) return std::nullopt;
    const auto out = in_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  // One whole value at the cursor.
  std::optional<Value> value(std::uint32_t budget) {
    auto r = msgpack::read_value(in_.subspan(pos_), budget);
    if (!r) return std::nullopt;
    pos_ += r->consumed;
    return std::move(r->value);
  }

 private:
  ByteView in_;
  std::size_t pos_ = 0;
};

InputError malformed() { return {InputErrorKind::Malformed, "unreadable MessagePack"}; }

template <class R, std::size_t N>
std::optional<InputError> length_error(const Schema<R, N>& s, std::uint64_t n) {
  return InputError{InputErrorKind::InvalidLength,
                    fmt::format("invalid length {}, expected struct {} with {} elements", n, s.name, N)};
}

// Reads at most N values, however large the announced count. Field errors win over a wrong count:
// a KeyEvent array of four has its first three elements checked and stored, and only then fails
// with InvalidLength.
template <class R, std::size_t N>
std::optional<InputError> read_fields(const Schema<R, N>& s, R& out, Cursor& in, std::uint64_t count) {
  const std::uint64_t known = count < N ? count : N;
  for (std::size_t i = 0; i < known; ++i) {
    auto v = in.value(kFieldBudget);
    if (!v) return malformed();
    if (auto err = s.set(out, i, *v)) return err;
  }
  if (count != N) return length_error(s, count);
  return std::nullopt;
}

// Treats a byte string as a list of small unsigned integers, one per field. The setters' kind
// checks still apply, so a MouseEvent in this form always ends in an error, as its event type
// refuses a number.
template <class R, std::size_t N>
std::optional<InputError> read_bytes_as_fields(const Schema<R, N>& s, R& out, ByteView bytes) {
  const std::size_t known = bytes.size() < N ? bytes.size() : N;
  for (std::size_t i = 0; i < known; ++i) {
    if (auto err = s.set(out, i, Value::uint(bytes[i]))) return err;
  }
  if (bytes.size() != N) return length_error(s, bytes.size());
  return std::nullopt;
}

// Takes entries in any order, with each key being either a field's index or its name. Unknown keys
// are tolerated; repeated and missing fields are errors.
template <class R, std::size_t N>
std::optional<InputError> read_map(const Schema<R, N>& s, R& out, Cursor& in, std::uint64_t count) {
  std::bitset<N> seen;
  for (std::uint64_t entry = 0; entry < count; ++entry) {
    // The count comes from the input and may promise more entries than there are bytes, so this
    // has to be tested before each peek.
    if (in.at_end()) return malformed();
    // Kept from before the key is read, because the test below depends on how the integer was
    // written and not just on its value. The bytes d0 01 are a signed 1 and are refused as a key,
    // while a plain 01 selects field 1.
    const std::uint8_t marker = in.peek();
    auto key = in.value(kFieldBudget);
    if (!key) return malformed();

    std::optional<std::size_t> field;
    const bool unsigned_form = marker <= 0x7f || (marker >= 0xcc && marker <= 0xcf);
    if (unsigned_form) {
      const std::uint64_t index = *key->as_u64();
      // An index past the last field is treated like an unknown name: `field` stays empty and the
      // entry is skipped.
      if (index < N) field = static_cast<std::size_t>(index);
    } else if (key->kind() == Kind::Str || key->kind() == Kind::Bin) {
      const auto name = as_text(*key->as_bytes());
      for (std::size_t i = 0; i < N; ++i) {
        if (s.fields[i] == name) field = i;
      }
    } else {
      return invalid_type(*key, "field identifier");
    }

    // Index 0 and the name "key_code" lead to the same slot, so using both in one KeyEvent map is
    // a duplicate. The test precedes reading the value, so the duplicate is reported even if that
    // value is unreadable.
    if (field && seen.test(*field)) {
      return InputError{InputErrorKind::DuplicateField, fmt::format("duplicate field `{}`", s.fields[*field])};
    }
    // The value is read even for an unknown key, since that is what moves the cursor to the next
    // key.
    auto v = in.value(kFieldBudget);
    if (!v) return malformed();
    if (!field) continue;  // a key that names no field: skipped with its value
    if (auto err = s.set(out, *field, *v)) return err;
    seen.set(*field);
  }
  // With several fields missing, the first in schema order is the one named.
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen.test(i)) return InputError{InputErrorKind::MissingField, fmt::format("missing field `{}`", s.fields[i])};
  }
  return std::nullopt;
}

// Picks a reader from the record's first byte. Fields may already be stored when an error turns
// up, but the partly filled record is dropped and only the error is returned.
template <class R, std::size_t N>
std::expected<R, InputError> read_record(const Schema<R, N>& s, ByteView body) {
  Cursor in(body);
  if (in.at_end()) return std::unexpected(malformed());
  const std::uint8_t m = in.peek();
  R out{};
  std::optional<InputError> err;
  std::uint64_t n = 0;
  if (m >= 0x90 && m <= 0x9f) {
    in.skip(1);
    // Short arrays carry their count in the low four bits: 0x93 holds three elements. Short maps
    // below work the same way.
    err = read_fields(s, out, in, m & 0x0f);
  } else if (m == 0xdc || m == 0xdd) {
    in.skip(1);
    // The longer headers put the count in the next 2 or 4 bytes, big-endian.
    if (!in.be(n, m == 0xdc ? 2 : 4)) return std::unexpected(malformed());
    err = read_fields(s, out, in, n);
  } else if (m >= 0x80 && m <= 0x8f) {
    in.skip(1);
    err = read_map(s, out, in, m & 0x0f);
  } else if (m == 0xde || m == 0xdf) {
    in.skip(1);
    if (!in.be(n, m == 0xde ? 2 : 4)) return std::unexpected(malformed());
    err = read_map(s, out, in, n);
  } else if (m >= 0xc4 && m <= 0xc6) {
    in.skip(1);
    // The marker gives the width of the length: 0xc4, 0xc5 and 0xc6 shift 1 by 0, 1 and 2, giving
    // 1, 2 and 4 bytes.
    if (!in.be(n, std::size_t{1} << (m - 0xc4))) return std::unexpected(malformed());
    const auto bytes = in.take(n);
    if (!bytes) return std::unexpected(malformed());
    err = read_bytes_as_fields(s, out, *bytes);
  } else {
    // The value is read only to describe it in the error. It stands at level 1, not 2, so it gets
    // one more level of budget: 2 * 1024 units.
    auto v = in.value(kFieldBudget + 2);
    if (!v) return std::unexpected(malformed());
    err = invalid_type(*v, fmt::format("struct {}", s.name));
  }
  if (err) return std::unexpected(std::move(*err));
  return out;
}

// Joins a field check to the setter's result: an error is passed on and the field keeps its old
// value.
template <class T, class E>
std::optional<InputError> store(T& field, std::expected<T, E> v) {
  if (!v) return std::move(v.error());
  field = *v;
  return std::nullopt;
}

// Field order is the order of the array form and must match both the switch and KeyEvent::encode;
// the names are the map keys. The default case is the last field, which relies on the readers
// passing only indexes below N.
const Schema<KeyEvent, 3> kKeyEventSchema{
    "KeyEvent",
    {"key_code", "pressed", "modifiers"},
    [](KeyEvent& e, std::size_t index, const Value& v) -> std::optional<InputError> {
      switch (index) {
        case 0: return store(e.key_code, int_field<std::uint16_t>(v, "u16"));
        case 1: return store(e.pressed, bool_field(v));
        default: return store(e.modifiers, int_field<std::uint8_t>(v, "u8"));
      }
    },
};

const Schema<MouseEvent, 6> kMouseEventSchema{
    "MouseEvent",
    {"x", "y", "event_type", "button", "scroll_delta_x", "scroll_delta_y"},
    [](MouseEvent& e, std::size_t index, const Value& v) -> std::optional<InputError> {
      switch (index) {
        case 0: return store(e.x, f64_field(v));
        case 1: return store(e.y, f64_field(v));
        case 2: return store(e.event_type, event_type_field(v));
        case 3: return store(e.button, int_field<std::uint8_t>(v, "u8"));
        case 4: return store(e.scroll_delta_x, f64_field(v));
        default: return store(e.scroll_delta_y, f64_field(v));
      }
    },
};

}  // namespace

// A value outside the enum's names is written as "Move", so encoding always yields a name that
// decode accepts.
std::string_view mouse_event_type_name(MouseEventType type) noexcept {
  const auto i = static_cast<std::size_t>(type);
  return i < kMouseEventTypeNames.size() ? kMouseEventTypeNames[i] : "Move";
}

// The match is exact, including case.
std::optional<MouseEventType> mouse_event_type_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kMouseEventTypeNames.size(); ++i) {
    if (kMouseEventTypeNames[i] == name) return static_cast<MouseEventType>(i);
  }
  return std::nullopt;
}

Bytes KeyEvent::encode() const {
  return write_body({Value::uint(key_code), Value::boolean(pressed), Value::uint(modifiers)});
}

std::expected<KeyEvent, InputError> KeyEvent::decode(ByteView body) { return read_record(kKeyEventSchema, body); }

// Writes the array form in schema order, with the event type as its name because event_type_field
// takes nothing else.
Bytes MouseEvent::encode() const {
  return write_body({Value::f64(x), Value::f64(y), Value::str(mouse_event_type_name(event_type)), Value::uint(button),
                     Value::f64(scroll_delta_x), Value::f64(scroll_delta_y)});
}

std::expected<MouseEvent, InputError> MouseEvent::decode(ByteView body) {
  return read_record(kMouseEventSchema, body);
}

}  // namespace corvane_proto
