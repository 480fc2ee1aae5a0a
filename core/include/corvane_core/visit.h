// Visiting a closed set of alternatives where every alternative is either
// handled by name or listed as ignored, checked when the visit compiles:
//
//   corvane_core::visit_each(output, corvane_core::Ignoring<Ignore>{},
//                            corvane_core::Overloaded{
//                                [&](Video& v) { ... },
//                                [&](Audio& a) { ... },
//                            });
//
// A variant that gains an alternative stops compiling at each such visit
// until the new alternative gets a handler or joins the ignore list, so a
// new kind is never dropped without anyone deciding to:
//
//   error: static assertion failed: an alternative is neither handled nor
//   ignored — add a handler for it or list it in Ignoring<...>
//
// An alternative both handled and ignored fails too, and so does a visitor
// with a catch-all overload (a generic lambda), which would hide a new
// alternative the same way an if-constexpr chain does.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace corvane_core {

// The overload set of the given function objects.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The alternatives a visit drops on purpose.
template <class... Ts>
struct Ignoring {};

namespace visit_detail {

// A type no handler names: a visitor that takes it takes anything.
struct NoAlternative {};

template <class T, class... Ts>
inline constexpr bool ONE_OF = (std::is_same_v<T, Ts> || ...);

template <class Visitor, class T, bool Ignored>
constexpr bool check_alternative() {
  constexpr bool handled = std::is_invocable_v<Visitor&, T&>;
  static_assert(handled || Ignored,
                "an alternative is neither handled nor ignored \u2014 add a handler for it or list it in Ignoring<...>");
  static_assert(!(handled && Ignored), "an alternative is both handled and listed in Ignoring<...>");
  return true;
}

template <class Visitor, class Variant, class... Ignored>
struct Coverage;
template <class Visitor, class... Ts, class... Ignored>
struct Coverage<Visitor, std::variant<Ts...>, Ignored...> {
  static_assert(!std::is_invocable_v<Visitor&, NoAlternative&>,
                "the visitor takes any alternative (a catch-all overload): name each one instead");
  static_assert((ONE_OF<Ignored, Ts...> && ...), "Ignoring<...> lists a type that is no alternative");
  static constexpr bool value = (check_alternative<Visitor, Ts, ONE_OF<Ts, Ignored...>>() && ...);
};

}  // namespace visit_detail

// Calls `visitor` with the alternative `v` holds (as a mutable lvalue),
// nothing for an ignored one. See above for the checks.
template <class... Ts, class... Ignored, class Visitor>
void visit_each(std::variant<Ts...>& v, Ignoring<Ignored...>, Visitor&& visitor) {
  static_assert(visit_detail::Coverage<std::remove_reference_t<Visitor>, std::variant<Ts...>, Ignored...>::value);
  std::visit(
      [&](auto& alternative) {
        using T = std::remove_cvref_t<decltype(alternative)>;
        if constexpr (!visit_detail::ONE_OF<T, Ignored...>) visitor(alternative);
      },
      v);
}

}  // namespace corvane_core
