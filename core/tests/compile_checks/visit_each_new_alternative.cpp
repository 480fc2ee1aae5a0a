// Built by CTest, not linked into any program: a visit over a variant that
// has gained an alternative (C) nobody handles must not compile. With
// -DVISIT_COMPLETE the same visit handles C and compiles, which shows the
// failure comes from the missing handler and nothing else.
#include "corvane_core/visit.h"

namespace {

struct A {};
struct B {};
struct C {};
struct Quiet {};

int visit_once(std::variant<A, B, C, Quiet>& v) {
  int seen = 0;
  corvane_core::visit_each(v, corvane_core::Ignoring<Quiet>{},
                           corvane_core::Overloaded{
                               [&](A&) { seen = 1; },
                               [&](B&) { seen = 2; },
#ifdef VISIT_COMPLETE
                               [&](C&) { seen = 3; },
#endif
                           });
  return seen;
}

}  // namespace

int main() {
  std::variant<A, B, C, Quiet> v{B{}};
  return visit_once(v) == 2 ? 0 : 1;
}
