// The library's invariant checks: a broken one names itself and aborts in
// the builds that check, and costs nothing, not even its condition's
// evaluation, in those that do not.
#include <gtest/gtest.h>

#include "base/check.h"

namespace vorlisk::detail {
namespace {

TEST(CheckDeathTest, BrokenInvariantIsNamed) {
  EXPECT_DEATH(FailInvariant("the test's invariant", "here.cpp", 7),
               "invariant broken: the test's invariant \\(here.cpp:7\\)");
}

TEST(CheckDeathTest, AssertionFollowsTheBuild) {
  int evaluated = 0;
  const auto holds = [&evaluated](bool value) {
    ++evaluated;
    return value;
  };
  VORLISK_ASSERT(holds(true), "a condition that holds");
  if (VORLISK_ASSERTIONS) {
    EXPECT_EQ(evaluated, 1);
    EXPECT_DEATH(VORLISK_ASSERT(holds(false), "a condition that fails"),
                 "invariant broken: a condition that fails");
  } else {
    EXPECT_EQ(evaluated, 0);
    VORLISK_ASSERT(holds(false), "a condition that fails");
    EXPECT_EQ(evaluated, 0);
  }
}

}  // namespace
}  // namespace vorlisk::detail
