// Random operation sequences, played against the emitter and the model.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "model.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

std::uint64_t FromEnvironment(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

TEST(ModelTest, RandomSequencesAgreeWithTheModel) {
  // VORLISK_MODEL_SEQUENCES widens a run; VORLISK_MODEL_SEED replays a failure.
  const std::uint64_t count = FromEnvironment("VORLISK_MODEL_SEQUENCES", testing::FixedWork(20000));
  const std::uint64_t firstSeed = FromEnvironment("VORLISK_MODEL_SEED", 1);
  constexpr std::size_t kMaxOps = 40;
  for (std::uint64_t seed = firstSeed; seed < firstSeed + count; ++seed) {
    const std::vector<Op> ops = Generate(seed, kMaxOps);
    if (const auto mismatch = FindMismatch(ops)) {
      const auto fails = [](const std::vector<Op>& candidate) {
        return FindMismatch(candidate).has_value();
      };
      const std::vector<Op> shortest = Shrink(ops, fails);
      FAIL() << "seed " << seed << " (VORLISK_MODEL_SEED=" << seed
             << " VORLISK_MODEL_SEQUENCES=1 replays it)\nshortest failing sequence:\n"
             << Describe(shortest) << *FindMismatch(shortest);
    }
  }
}

// Sequences over the pool must take both maps past the size up to which they
// are scanned, and back.
TEST(ModelTest, NamePoolOutgrowsTheScannedMaps) {
  EXPECT_GE(EventNames().size(), 4 * detail::kScanLimit);
}

// A failure report is only as useful as its shrinking: with a stand-in failure
// that one operation causes, nothing else may be left.
TEST(ModelTest, ShrinkerKeepsOnlyWhatTheFailureNeeds) {
  const std::vector<Op> ops = Generate(7, 40);
  ASSERT_GT(ops.size(), 3U);
  // A stand-in failure: "contains an EmitSync of the empty name".
  const auto fails = [](const std::vector<Op>& candidate) {
    for (const Op& op : candidate) {
      if (op.kind == OpKind::kEmitSync && EventNames()[op.event].empty()) {
        return true;
      }
    }
    return false;
  };
  std::vector<Op> seeded = ops;
  Op emptyEmit;
  emptyEmit.kind = OpKind::kEmitSync;
  emptyEmit.event = 0;
  seeded.push_back(emptyEmit);
  const std::vector<Op> shortest = Shrink(seeded, fails);
  ASSERT_EQ(shortest.size(), 1U);
  EXPECT_EQ(shortest[0].kind, OpKind::kEmitSync);
  EXPECT_TRUE(EventNames()[shortest[0].event].empty());
}

// Hand-picked sequences whose expected traces are known, so that model and
// emitter agreeing cannot hide a model that is wrong in the same way.
TEST(ModelTest, ModelFollowsTheRulesOnKnownSequences) {
  const auto op = [](OpKind kind, std::uint8_t event, int tag, Behavior behavior) {
    Op made;
    made.kind = kind;
    made.event = event;
    made.tag = tag;
    made.behavior = behavior;
    return made;
  };
  using K = Record::Kind;
  const Record ok{K::kEnd, 0, 0, Outcome::kOk};
  // On A, On B, Once C, Once D(throws), EmitSync, EmitSync, EmitSync on "a".
  const std::vector<Op> ops = {
      op(OpKind::kOn, 1, 0, Behavior::kRecord),
      op(OpKind::kOn, 1, 1, Behavior::kRecord),
      op(OpKind::kOnce, 1, 2, Behavior::kRecord),
      op(OpKind::kOnce, 1, 3, Behavior::kThrow),
      op(OpKind::kEmitSync, 1, 4, Behavior::kRecord),
      op(OpKind::kEmitSync, 1, 5, Behavior::kRecord),
      op(OpKind::kEmitSync, 2, 6, Behavior::kRecord),
  };
  const Trace expected = {
      ok,
      ok,
      ok,
      ok,
      // First emission: A, B, C; D throws; C is used up, D stays.
      {K::kRun, 0, -1, Outcome::kOk},
      {K::kRun, 1, -1, Outcome::kOk},
      {K::kRun, 2, -1, Outcome::kOk},
      {K::kRun, 3, -1, Outcome::kOk},
      {K::kEnd, 3, 0, Outcome::kHandlerFailure},
      // Second: A, B, D again, which throws again.
      {K::kRun, 0, -1, Outcome::kOk},
      {K::kRun, 1, -1, Outcome::kOk},
      {K::kRun, 3, -1, Outcome::kOk},
      {K::kEnd, 3, 0, Outcome::kHandlerFailure},
      // "A" is another event: nothing runs.
      ok,
  };
  EXPECT_EQ(RunModel(ops), expected);
  EXPECT_EQ(RunEmitter(ops), expected);
}

}  // namespace
}  // namespace vorlisk::reliability
