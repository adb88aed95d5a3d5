// Finding a name: the maps are scanned while small and hashed above that,
// and either way only the exact name, byte for byte, may match.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using detail::kScanLimit;

// Names a lookup could confuse: the empty one, case twins, names that differ
// only in length or only past a NUL, and names sharing a prefix, with their
// difference in the first, a middle or the last word compared.
const std::vector<std::string>& Names() {
  static const std::vector<std::string> names = {
      "",
      "a",
      "A",
      "ab",
      std::string("ab\0", 3),
      "abc",
      "abcd",
      "abcD",
      "abcdefg",
      "abcdefgh",
      "Abcdefgh",
      "abcdefgH",
      "abcdefghi",
      "abcdefghijklmnop",
      "abcdefghijklmnopq",
      "storage.replication.snapshot.complete",
      "storage.replication.snapshot.completE",
      "storage.replicatioN.snapshot.complete",
      "storage.replication.snapshot.complet",
  };
  return names;
}

// What each name's handlers ran, in order: "p" for persistent, "o" one-shot.
class Runs {
 public:
  Callback Handler(const std::string& name, char kind) {
    return [this, name, kind](const ValueList&) { ran[name].push_back(kind); };
  }
  // What `name` ran since the last Take, forgetting it; Empty then tells
  // whether any other name ran.
  std::string Take(const std::string& name) {
    const auto found = ran.find(name);
    if (found == ran.end()) {
      return "";
    }
    std::string taken = found->second;
    ran.erase(found);
    return taken;
  }
  bool Empty() const {
    for (const auto& [name, kinds] : ran) {
      if (!kinds.empty()) {
        return false;
      }
    }
    return true;
  }

 private:
  std::map<std::string, std::string> ran;
};

enum class Maps { kPersistent, kOnce, kBoth };

struct Case {
  const char* label;
  Maps maps;
  std::size_t names;
};

class NameLookupTest : public ::testing::TestWithParam<Case> {};

// Every run of `names` consecutive names of the pool, each name in turn the
// first, the last and in between; every name of the pool is fired.
TEST_P(NameLookupTest, ExactNameOnly) {
  const Case& param = GetParam();
  const std::vector<std::string>& pool = Names();
  for (std::size_t first = 0; first < pool.size(); ++first) {
    const auto emitter = NewEmitter();
    Runs runs;
    std::map<std::string, std::string> expected;
    for (std::size_t offset = 0; offset < param.names; ++offset) {
      const std::string& name = pool[(first + offset) % pool.size()];
      if (param.maps != Maps::kOnce) {
        emitter->On(name, runs.Handler(name, 'p'));
        expected[name] += 'p';
      }
      if (param.maps != Maps::kPersistent) {
        emitter->Once(name, runs.Handler(name, 'o'));
        expected[name] += 'o';
      }
    }
    for (const std::string& name : pool) {
      // A copy, so that no lookup can match by where the characters are.
      const std::string fired = name;
      emitter->EmitSync(fired);
      EXPECT_EQ(runs.Take(name), expected[name])
          << "first " << first << ", name \"" << name << "\" of length " << name.size();
      EXPECT_TRUE(runs.Empty()) << "first " << first << ", name \"" << name << "\"";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, NameLookupTest,
    ::testing::Values(Case{"PersistentBelow", Maps::kPersistent, kScanLimit - 1},
                      Case{"PersistentAt", Maps::kPersistent, kScanLimit},
                      Case{"PersistentAbove", Maps::kPersistent, kScanLimit + 1},
                      Case{"OnceBelow", Maps::kOnce, kScanLimit - 1},
                      Case{"OnceAt", Maps::kOnce, kScanLimit},
                      Case{"OnceAbove", Maps::kOnce, kScanLimit + 1},
                      Case{"BothBelow", Maps::kBoth, kScanLimit - 1},
                      Case{"BothAt", Maps::kBoth, kScanLimit},
                      Case{"BothAbove", Maps::kBoth, kScanLimit + 1},
                      Case{"AllNames", Maps::kBoth, Names().size()}),
    [](const ::testing::TestParamInfo<Case>& sizes) { return std::string(sizes.param.label); });

// The persistent map grows name by name past the scanned size, and in each
// round the one-shot map grows past it and shrinks back to nothing as the
// emissions consume it; after every registration every name is fired.
TEST(NameLookupGrowthTest, CrossingTheScannedSizeBothWays) {
  const std::vector<std::string>& pool = Names();
  const auto emitter = NewEmitter();
  Runs runs;
  for (std::size_t round = 0; round < pool.size(); ++round) {
    emitter->On(pool[round], runs.Handler(pool[round], 'p'));
    for (std::size_t once = 0; once <= round; ++once) {
      const std::string& name = pool[pool.size() - 1 - once];
      emitter->Once(name, runs.Handler(name, 'o'));
    }
    for (std::size_t index = 0; index < pool.size(); ++index) {
      const std::string& name = pool[index];
      std::string expected = index <= round ? "p" : "";
      if (index + round + 1 >= pool.size()) {
        expected += 'o';
      }
      emitter->EmitSync(name);
      EXPECT_EQ(runs.Take(name), expected) << "round " << round << ", name \"" << name << "\"";
      EXPECT_TRUE(runs.Empty());
    }
    // Consumed: a second pass runs the persistent handlers alone.
    for (std::size_t index = 0; index < pool.size(); ++index) {
      emitter->EmitSync(pool[index]);
      EXPECT_EQ(runs.Take(pool[index]), index <= round ? "p" : "") << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vorlisk
