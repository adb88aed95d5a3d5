// The demonstration's line and join rules.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "text.h"

namespace {

using vorlisk::ValueList;

// Each row gives one value list and its text under two rules: JoinLine separates all neighbours
// with a space, JoinText only neighbours that are both not strings. So "x", 1, 2, "y", true
// becomes "x 1 2 y true" and "x1 2ytrue".
struct RuleCase {
  const char* label;
  ValueList values;
  std::string line;  // line rule
  std::string join;  // join rule
};

class DemoTextTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(DemoTextTest, LineAndJoinRules) {
  const RuleCase& rule = GetParam();
  EXPECT_EQ(JoinLine(rule.values), rule.line);
  EXPECT_EQ(JoinText(rule.values), rule.join);
}

// These enter the list without passing through an emitter, so JoinText has to recognise a C string
// and a view as strings by itself.
const char* const kCString = "c";
const std::string_view kView = "view";

INSTANTIATE_TEST_SUITE_P(
    Cases, DemoTextTest,
    ::testing::Values(
        RuleCase{"empty", {}, "", ""},
        RuleCase{"oneString", {std::string("hello")}, "hello", "hello"},
        RuleCase{
            "strings", {std::string("hello"), std::string("world")}, "hello world", "helloworld"},
        RuleCase{"stringKinds", {std::string("a"), kCString, kView}, "a c view", "acview"},
        RuleCase{"emptyStrings", {std::string(), std::string()}, " ", ""},
        RuleCase{"spacesKept", {std::string(" a "), std::string("b")}, " a  b", " a b"},
        RuleCase{"numbers", {1, 2.5, -3L}, "1 2.5 -3", "1 2.5 -3"},
        RuleCase{
            "mixed", {std::string("x"), 1, 2, std::string("y"), true}, "x 1 2 y true", "x1 2ytrue"},
        RuleCase{"bools", {true, false}, "true false", "true false"}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(DemoTextTest, UnknownKindsNameTheirType) {
  struct Opaque {};
  // The demangled name, as each standard library spells its own types.
#if defined(_LIBCPP_VERSION)
  EXPECT_EQ(TextForm(vorlisk::Value(std::vector<int>{1})),
            "<std::__1::vector<int, std::__1::allocator<int> >>");
#else
  EXPECT_EQ(TextForm(vorlisk::Value(std::vector<int>{1})),
            "<std::vector<int, std::allocator<int> >>");
#endif
  // Only part of the name is compared, because a type local to a function is demangled together
  // with its enclosing scope.
  EXPECT_NE(TextForm(vorlisk::Value(Opaque{})).find("Opaque"), std::string::npos);
  // An empty value has no type to name, so it gets a fixed text.
  EXPECT_EQ(TextForm(vorlisk::Value()), "<empty>");
  EXPECT_FALSE(IsString(vorlisk::Value(Opaque{})));
}

}  // namespace
