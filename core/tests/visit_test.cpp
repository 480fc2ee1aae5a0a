// visit_each: each alternative reaches its own handler, an ignored one
// reaches none, and a handler may take its alternative apart (it gets a
// mutable lvalue). The compile-time refusals are checked by CTest from
// compile_checks/visit_each_new_alternative.cpp.
#include "corvane_core/visit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace visit_test {
namespace {

struct Text {
  std::string value;
};
struct Number {
  int value = 0;
};
struct Noise {};

using Item = std::variant<Text, Number, Noise>;

TEST(VisitEach, EachAlternativeReachesItsHandlerAndIgnoredOnesNone) {
  std::vector<std::string> seen;
  std::vector<Item> items{Text{"a"}, Noise{}, Number{7}, Text{"b"}};
  for (auto& item : items) {
    corvane_core::visit_each(item, corvane_core::Ignoring<Noise>{},
                             corvane_core::Overloaded{
                                 [&](Text& t) { seen.push_back("text " + std::move(t.value)); },
                                 [&](const Number& n) { seen.push_back("number " + std::to_string(n.value)); },
                             });
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"text a", "number 7", "text b"}));
  // The handler moved the text out of the item it was given.
  EXPECT_TRUE(std::get<Text>(items[0]).value.empty());
}

}  // namespace
}  // namespace visit_test
