// The watcher's decisions, from snapshots of what it sees to what it does:
// a table of cases with a clock of their own, so nothing here waits or
// depends on timing.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>

#include "platform.h"
#include "tuning.h"
#include "watch_policy.h"

namespace vorlisk::detail {
namespace {

using namespace std::chrono_literals;
using Action = WatchDecision::Action;
using Queue = WatchSnapshot::Queue;
using Verdict = CoreJudge::Verdict;

// Any bound will do: the policy takes it as given.
constexpr std::chrono::microseconds kBound{100};
constexpr std::chrono::milliseconds kIdle{5000};
const Clock::time_point kNow = Clock::time_point{} + 1h;

// Tasks wait while every worker is busy, the latest handler having started
// `sinceStart` ago.
WatchSnapshot Waiting(Clock::duration sinceStart) {
  WatchSnapshot snapshot;
  snapshot.now = kNow;
  snapshot.armed = true;
  snapshot.queue = Queue::kWaiting;
  snapshot.latestStart = kNow - sinceStart;
  snapshot.bound = kBound;
  snapshot.idleBound = kIdle;
  snapshot.completions = 7;
  snapshot.workers = 3;
  return snapshot;
}

// Overdue by `late` past the bound, with the core judge's verdict if probed.
WatchSnapshot Overdue(Clock::duration late, std::optional<Verdict> cores) {
  WatchSnapshot snapshot = Waiting(kBound + late);
  snapshot.cores = cores;
  return snapshot;
}

WatchSnapshot Quiet(bool armed, std::size_t workers) {
  WatchSnapshot snapshot = Waiting(1s);
  snapshot.armed = armed;
  snapshot.queue = Queue::kNone;
  snapshot.workers = workers;
  return snapshot;
}

template <typename Value, typename Change>
Value With(Value value, Change change) {
  change(value);
  return value;
}

WatchMemory Remembering(std::size_t lastRound, std::uint64_t completionsAtRound,
                        bool lookedAgain = false) {
  WatchMemory memory;
  memory.lastRound = lastRound;
  memory.completionsAtRound = completionsAtRound;
  memory.lookedAgain = lookedAgain;
  memory.disarmedAt = kNow - 1s;
  return memory;
}

struct Expected {
  Action action;
  Clock::duration sleepFor{};
  std::size_t toStart = 0;
  bool heldBack = false;
  bool disarm = false;
  bool freeRing = false;
  std::size_t lastRound = 0;
  bool lookedAgain = false;
};

struct WatchCase {
  const char* name;
  WatchMemory memory;
  WatchSnapshot snapshot;
  Expected expected;
};

class WatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(WatchTest, Decides) {
  const WatchCase& row = GetParam();
  const WatchDecision decision = DecideWatch(row.memory, row.snapshot);
  EXPECT_EQ(decision.action, row.expected.action);
  if (row.expected.action == Action::kSleep) {
    EXPECT_EQ(decision.sleepFor, row.expected.sleepFor);
  }
  if (row.expected.action == Action::kStart || row.expected.action == Action::kProbe) {
    EXPECT_EQ(decision.toStart, row.expected.toStart);
  }
  EXPECT_EQ(decision.heldBack, row.expected.heldBack);
  EXPECT_EQ(decision.disarm, row.expected.disarm);
  EXPECT_EQ(decision.freeRing, row.expected.freeRing);
  EXPECT_EQ(decision.memory.lastRound, row.expected.lastRound);
  EXPECT_EQ(decision.memory.lookedAgain, row.expected.lookedAgain);
  // Only a round of starts changes these.
  EXPECT_EQ(decision.memory.completionsAtRound, row.memory.completionsAtRound);
  EXPECT_EQ(decision.memory.retryAt, row.memory.retryAt);
}

const WatchCase kCases[] = {
    // Quiet: nothing waits, or no one asked the watcher to look.
    {"NotArmedSleepsTheIdleBound",
     Remembering(4, 7, true),
     Quiet(false, 3),
     {.action = Action::kSleep, .sleepFor = kIdle}},
    {"NotArmedIgnoresTheQueue",
     Remembering(0, 0),
     With(Quiet(false, 3), [](WatchSnapshot& s) { s.queue = Queue::kWaiting; }),
     {.action = Action::kSleep, .sleepFor = kIdle}},
    {"DrainedDisarmsAndKeepsTheRing",
     Remembering(4, 7),
     Quiet(true, 3),
     {.action = Action::kSleep, .sleepFor = kIdle, .disarm = true}},
    {"QuietForTheIdleBoundFreesTheRing",
     Remembering(0, 0),
     With(Quiet(false, 3), [](WatchSnapshot& s) { s.now += kIdle; }),
     {.action = Action::kSleep, .sleepFor = kIdle, .freeRing = true}},
    {"NoWorkerLeftEnds", Remembering(0, 0), Quiet(false, 0), {.action = Action::kEnd}},
    {"NoWorkerLeftEndsOnceDisarmed",
     Remembering(0, 0),
     Quiet(true, 0),
     {.action = Action::kEnd, .disarm = true}},
    // Tasks wait, but a worker still counts as one that will come free.
    {"HandedOutLooksAgainAfterABound",
     Remembering(2, 7, true),
     With(Waiting(1s), [](WatchSnapshot& s) { s.queue = Queue::kHandedOut; }),
     {.action = Action::kSleep, .sleepFor = kBound, .lastRound = 2}},
    {"WithinTheBoundSleepsUntilItEnds",
     Remembering(0, 0),
     Waiting(30us),
     {.action = Action::kSleep, .sleepFor = kBound - 30us}},
    {"NearTheBoundSleepsAnEighthOfIt",
     Remembering(0, 0),
     Waiting(kBound - 1us),
     {.action = Action::kSleep, .sleepFor = kBound / tuning::kWatchSleepFloorPerBound}},
    {"WakesInFlightDeferTheStarts",
     Remembering(1, 7, true),
     With(Waiting(1s), [](WatchSnapshot& s) { s.wakesInFlight = true; }),
     {.action = Action::kSleep,
      .sleepFor = kBound / tuning::kWatchSleepFloorPerBound,
      .lastRound = 1}},
    {"FailedStartsWaitForTheRetry",
     With(Remembering(1, 7), [](WatchMemory& m) { m.retryAt = kNow + 300us; }),
     Waiting(1s),
     {.action = Action::kSleep, .sleepFor = 300us, .lastRound = 1}},
    // Overdue: every busy worker has run past the bound.
    {"OverdueProbesTheCoresFirst",
     Remembering(0, 0),
     Overdue(1us, std::nullopt),
     {.action = Action::kProbe, .toStart = 1}},
    {"FreeCoreStartsOne",
     Remembering(0, 0),
     Overdue(1us, Verdict::kFree),
     {.action = Action::kStart, .toStart = 1}},
    {"NoneCameFreeDoublesTheRound",
     Remembering(4, 7),
     Overdue(1us, Verdict::kFree),
     {.action = Action::kStart, .toStart = 8, .lastRound = 4}},
    {"OneCameFreeStartsOneAgain",
     Remembering(4, 6),
     Overdue(1us, Verdict::kFree),
     {.action = Action::kStart, .toStart = 1, .lastRound = 4}},
    {"DoublingStopsAtTheLargestRound",
     Remembering(tuning::kMaxRound - 1, 7),
     Overdue(1us, Verdict::kFree),
     {.action = Action::kStart, .toStart = tuning::kMaxRound, .lastRound = tuning::kMaxRound - 1}},
    {"FullCoresHoldBackForABound",
     Remembering(2, 7),
     Overdue(1us, Verdict::kFull),
     {.action = Action::kSleep, .sleepFor = kBound, .heldBack = true, .lastRound = 2}},
    {"UnseenThreadsAreLookedAtAgain",
     Remembering(0, 0),
     Overdue(1us, Verdict::kLookAgain),
     {.action = Action::kSleep,
      .sleepFor = kBound / tuning::kLookAgainPerBound,
      .heldBack = true,
      .lookedAgain = true}},
    {"OnlyOneLookAgainPerSpell",
     Remembering(0, 0, true),
     Overdue(1us, Verdict::kLookAgain),
     {.action = Action::kStart, .toStart = 1, .lookedAgain = true}},
    {"FullCoresKeepTheLookAgain",
     Remembering(0, 0, true),
     Overdue(1us, Verdict::kFull),
     {.action = Action::kSleep, .sleepFor = kBound, .heldBack = true, .lookedAgain = true}},
    {"LongOverdueStartsWithoutProbing",
     Remembering(0, 0),
     Overdue(tuning::kSaturatedWait, std::nullopt),
     {.action = Action::kStart, .toStart = 1}},
    {"LongOverdueIgnoresFullCores",
     Remembering(0, 0),
     Overdue(tuning::kSaturatedWait, Verdict::kFull),
     {.action = Action::kStart, .toStart = 1}},
    {"JustShortOfTheSpellStillProbes",
     Remembering(0, 0),
     Overdue(tuning::kSaturatedWait - 1ns, std::nullopt),
     {.action = Action::kProbe, .toStart = 1}},
};

INSTANTIATE_TEST_SUITE_P(P, WatchTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<WatchCase>& param) {
                           return std::string(param.param.name);
                         });

struct RoundCase {
  const char* name;
  std::size_t asked;
  std::size_t started;
  std::size_t lastRound;
  bool retries;
};

class WatchRoundTest : public ::testing::TestWithParam<RoundCase> {};

TEST_P(WatchRoundTest, Remembers) {
  const RoundCase& row = GetParam();
  WatchMemory before = Remembering(3, 2, true);
  before.retryAt = kNow - 1s;
  const WatchMemory after = AfterRound(before, row.asked, row.started, kNow, 11);
  EXPECT_EQ(after.lastRound, row.lastRound);
  EXPECT_EQ(after.completionsAtRound, 11U);
  EXPECT_EQ(after.retryAt, row.retries ? kNow + tuning::kStartRetry : before.retryAt);
  EXPECT_EQ(after.lookedAgain, before.lookedAgain);
  EXPECT_EQ(after.disarmedAt, before.disarmedAt);
}

INSTANTIATE_TEST_SUITE_P(Watcher, WatchRoundTest,
                         ::testing::Values(RoundCase{"AllStarted", 4, 4, 4, false},
                                           RoundCase{"SomeFailed", 4, 1, 1, true},
                                           // A round counts as one, so the next may double.
                                           RoundCase{"NoneStarted", 2, 0, 1, true}),
                         [](const ::testing::TestParamInfo<RoundCase>& param) {
                           return std::string(param.param.name);
                         });

// The decision after a round feeds the next: a spell of overdue tasks with
// no worker coming free grows 1, 2, 4, ... and starts again from one once a
// worker comes free.
TEST(WatchSequenceTest, RoundsDoubleUntilAWorkerComesFree) {
  WatchMemory memory;
  std::uint64_t completions = 7;
  const std::size_t expected[] = {1, 2, 4, 1, 2};
  for (std::size_t round = 0; round < std::size(expected); ++round) {
    SCOPED_TRACE(round);
    WatchSnapshot snapshot = Overdue(1us, Verdict::kFree);
    snapshot.completions = completions;
    const WatchDecision decision = DecideWatch(memory, snapshot);
    ASSERT_EQ(decision.action, Action::kStart);
    EXPECT_EQ(decision.toStart, expected[round]);
    memory = AfterRound(decision.memory, decision.toStart, decision.toStart, kNow, completions);
    if (round == 2) {
      ++completions;  // a worker came free after the third round
    }
  }
}

// Short bounds pair looks over the floor, long ones over a few bounds.
TEST(WatchFreshnessTest, LooksPairAcrossALateWakeUp) {
  const auto shortBound = std::chrono::duration_cast<std::chrono::microseconds>(
      tuning::kLookFreshnessFloor / (2 * tuning::kLookFreshnessBounds));
  EXPECT_EQ(LookFreshness(shortBound), Clock::duration(tuning::kLookFreshnessFloor));
  const std::chrono::microseconds longBound = 2 * tuning::kLookFreshnessFloor;
  EXPECT_EQ(LookFreshness(longBound), Clock::duration(tuning::kLookFreshnessBounds * longBound));
}

}  // namespace
}  // namespace vorlisk::detail
