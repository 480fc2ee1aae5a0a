// A closed set of alternatives held in a member `value` (a std::variant):
// the shape of the items and causes that cross the transports' planes.
//
//   struct Item : corvane_core::VariantAccess<Item> {
//     struct A { ... };
//     struct B { ... };
//     std::variant<A, B> value;
//     template <corvane_core::AlternativeOf<decltype(value)> T>
//     Item(T v) : value(std::move(v)) {}
//   };
//
// The constructor takes the alternatives only: an open template would also
// be tried with wrappers of the item (std::expected<Item, E>), whose
// constructibility checks then depend on themselves.
#pragma once

#include <type_traits>
#include <variant>

namespace corvane_core {

template <class T, class Variant>
inline constexpr bool IS_ALTERNATIVE_OF = false;
template <class T, class... Ts>
inline constexpr bool IS_ALTERNATIVE_OF<T, std::variant<Ts...>> = (std::is_same_v<T, Ts> || ...);

// T is one of the alternatives of Variant (a std::variant).
template <class T, class Variant>
concept AlternativeOf = IS_ALTERNATIVE_OF<T, Variant>;

template <class Derived>
struct VariantAccess {
  // The alternative T when it is the one held, else null.
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&static_cast<const Derived&>(*this).value);
  }
  // Whether the alternative T is the one held.
  template <class T>
  bool is() const noexcept {
    return std::holds_alternative<T>(static_cast<const Derived&>(*this).value);
  }

  friend bool operator==(const VariantAccess&, const VariantAccess&) = default;
};

}  // namespace corvane_core
