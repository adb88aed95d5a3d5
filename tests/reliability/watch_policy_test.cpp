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

#include "platform/platform.h"
#include "runner/tuning.h"
#include "runner/watch_policy.h"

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
  before.phase = BacklogPhase::kSettling;
  const WatchMemory after = AfterRound(before, row.asked, row.started, kNow, 11);
  EXPECT_EQ(after.lastRound, row.lastRound);
  EXPECT_EQ(after.completionsAtRound, 11U);
  EXPECT_EQ(after.retryAt, row.retries ? kNow + tuning::kStartRetry : before.retryAt);
  EXPECT_EQ(after.lookedAgain, before.lookedAgain);
  EXPECT_EQ(after.disarmedAt, before.disarmedAt);
  // A backlog's round that started no thread has none to judge.
  EXPECT_EQ(after.phase, row.started > 0 ? BacklogPhase::kSettling : BacklogPhase::kWatching);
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

// Workers keep coming free while tasks pile up behind them: the queue's
// positions and the tasks finished move with the clock, as the watcher
// would see them look after look.
class BacklogTest : public ::testing::Test {
 protected:
  // One look, `after` past the previous, with the watcher carrying out the
  // decision as it would (a probe answered with `cores`).
  WatchDecision Look(Clock::duration after, std::uint64_t finished, std::uint64_t pushed,
                     std::uint64_t taken, Verdict cores = Verdict::kFree) {
    now += after;
    completions += finished;
    WatchSnapshot snapshot = Waiting(1us);
    snapshot.now = now;
    snapshot.latestStart = now - 1us;
    snapshot.completions = completions;
    pushedSoFar += pushed;
    snapshot.queueEnd = pushedSoFar;
    snapshot.queueTaken = taken;
    snapshot.busy = busy;
    snapshot.allowedCores = allowedCores;
    WatchDecision decision = DecideWatch(memory, snapshot);
    if (decision.action == Action::kProbe) {
      snapshot.cores = cores;
      decision = DecideWatch(memory, snapshot);
    }
    memory = decision.memory;
    if (decision.action == Action::kStart) {
      busy += decision.toStart;
    }
    return decision;
  }

  Clock::time_point now = kNow;
  std::uint64_t completions = 100;
  std::size_t busy = 1;
  std::size_t allowedCores = 8;
  std::uint64_t pushedSoFar = 0;
  WatchMemory memory;
};

// 5 us handlers: the tasks of a mark still wait a bound later, so one
// thread starts per round while each adds its share. One that adds nothing
// is tried again after a longer pause each time, and after the last retry
// none starts until the backlog drains.
TEST_F(BacklogTest, AWorkerARoundWhileEachAddsItsShare) {
  // Each worker finishes this many tasks a bound: 5 us handlers.
  constexpr std::uint64_t kShare = 20;
  const auto judged = tuning::kBacklogJudgeBounds * kBound;
  const std::uint64_t judgedShare = kShare * tuning::kBacklogJudgeBounds;
  std::uint64_t taken = 0;
  const auto look = [&](Clock::duration after, std::uint64_t finished) {
    taken += finished;
    return Look(after, finished, 100000, taken).action;
  };
  EXPECT_EQ(look(0us, 0), Action::kSleep);  // marks the queue
  ASSERT_EQ(look(kBound, kShare), Action::kStart);
  EXPECT_EQ(busy, 2U);
  // The new thread is given a bound to start, then judged over a few.
  EXPECT_EQ(look(kBound, kShare), Action::kSleep);
  ASSERT_EQ(look(judged, 2 * judgedShare), Action::kStart);  // twice the rate
  EXPECT_EQ(busy, 3U);
  EXPECT_EQ(look(kBound, 2 * kShare), Action::kSleep);
  // Three workers finish no more than two did: no fourth for a pause that
  // doubles with each such verdict, then one more try, which adds nothing
  // either.
  constexpr std::uint64_t kStuck = 2 * kShare;
  EXPECT_EQ(look(judged, kStuck * tuning::kBacklogJudgeBounds), Action::kSleep);
  for (int retry = 1; retry <= tuning::kBacklogRetries; ++retry) {
    SCOPED_TRACE(retry);
    EXPECT_FALSE(BacklogStalled(memory));
    const int pause = tuning::kBacklogJudgeBounds << retry;
    EXPECT_EQ(look((pause - 1) * kBound, kStuck * static_cast<std::uint64_t>(pause - 1)),
              Action::kSleep);
    ASSERT_EQ(look(kBound, kStuck), Action::kStart);
    EXPECT_EQ(look(kBound, kStuck), Action::kSleep);
    EXPECT_EQ(look(judged, kStuck * tuning::kBacklogJudgeBounds), Action::kSleep);
  }
  // Past the last retry the backlog holds, however long it waits.
  EXPECT_TRUE(BacklogStalled(memory));
  const std::size_t held = busy;
  EXPECT_EQ(look(100 * kBound, kStuck), Action::kSleep);
  EXPECT_EQ(look(kBound, kStuck), Action::kSleep);
  EXPECT_EQ(busy, held);
  // Once a mark has drained, a backlog after it starts afresh.
  EXPECT_EQ(Look(kBound, 40, 0, pushedSoFar).action, Action::kSleep);
  EXPECT_FALSE(BacklogStalled(memory));
  EXPECT_EQ(memory.stalls, 0);
  EXPECT_EQ(Look(0us, 0, 1000, pushedSoFar).action, Action::kSleep);
  EXPECT_EQ(Look(kBound, 30, 1000, pushedSoFar - 970).action, Action::kStart);
}

// The pause after a stall ends on full cores: held back from there as full
// cores hold any backlog, from the first step of the hold, and the next try
// comes once a core is free.
TEST_F(BacklogTest, APauseEndingOnFullCoresIsHeldBack) {
  constexpr std::uint64_t kShare = 20;
  std::uint64_t taken = 0;
  const auto look = [&](Clock::duration after, std::uint64_t finished,
                        Verdict cores = Verdict::kFree) {
    taken += finished;
    return Look(after, finished, 100000, taken, cores);
  };
  look(0us, 0);
  ASSERT_EQ(look(kBound, kShare).action, Action::kStart);
  look(kBound, kShare);
  // Two workers finish what one did: a stall, and a pause.
  EXPECT_EQ(look(tuning::kBacklogJudgeBounds * kBound, tuning::kBacklogJudgeBounds * kShare).action,
            Action::kSleep);
  ASSERT_EQ(memory.stalls, 1);
  const int pause = tuning::kBacklogJudgeBounds << 1;
  EXPECT_EQ(memory.phase, BacklogPhase::kPaused);
  EXPECT_EQ(memory.phaseBounds, pause);
  EXPECT_EQ(look((pause - 1) * kBound, kShare).action, Action::kSleep);
  const WatchDecision full = look(kBound, kShare, Verdict::kFull);
  EXPECT_TRUE(full.heldBack);
  EXPECT_EQ(memory.phase, BacklogPhase::kHeldBack);
  EXPECT_EQ(memory.phaseBounds, tuning::kBacklogJudgeBounds);
  EXPECT_EQ(look((tuning::kBacklogJudgeBounds - 1) * kBound, kShare).action, Action::kSleep);
  EXPECT_EQ(look(kBound, kShare).action, Action::kStart);
  EXPECT_EQ(busy, 3U);
}

// A backlog never forces a thread: not while the cores are full, nor for
// handlers so short that only the queue's lock paces them. Held back, it
// looks again less and less often, but never past the overdue rule's look.
TEST_F(BacklogTest, NoWorkerForFullCoresOrShortHandlers) {
  std::uint64_t taken = 0;
  const auto look = [&](Clock::duration after, std::uint64_t finished, Verdict cores) {
    taken += finished;
    return Look(after, finished, 1000, taken, cores);
  };
  look(0us, 0, Verdict::kFree);
  const WatchDecision full = look(kBound, 20, Verdict::kFull);
  EXPECT_EQ(full.action, Action::kSleep);
  EXPECT_TRUE(full.heldBack);
  // The latest handler started 1 us ago: its bound ends sooner than this
  // look's own bound would.
  EXPECT_EQ(full.sleepFor, Clock::duration(kBound - 1us));
  // Not due again for a few bounds: a free core now draws nothing.
  EXPECT_EQ(look(kBound, 20, Verdict::kFree).action, Action::kSleep);
  const auto held = tuning::kBacklogJudgeBounds * kBound;
  EXPECT_TRUE(look(held, 20, Verdict::kFull).heldBack);
  EXPECT_EQ(memory.phase, BacklogPhase::kHeldBack);
  EXPECT_EQ(memory.phaseBounds, 2 * tuning::kBacklogJudgeBounds);
  // A thread the judge has not seen is looked at again soon, so that the
  // two looks pair.
  const WatchDecision unseen = look(2 * held, 20, Verdict::kLookAgain);
  EXPECT_TRUE(unseen.heldBack);
  EXPECT_EQ(unseen.sleepFor, Clock::duration(kBound / tuning::kLookAgainPerBound));
  // Even a free core draws none once there are as many busy workers as
  // cores: workers waiting for the queue's lock look blocked to the judge.
  allowedCores = 1;
  const WatchDecision asMany = look(kBound / tuning::kLookAgainPerBound, 20, Verdict::kFree);
  EXPECT_EQ(asMany.action, Action::kSleep);
  EXPECT_TRUE(asMany.heldBack);
  allowedCores = 8;
  EXPECT_EQ(busy, 1U);
  // 1 us handlers on one worker: they never draw a worker.
  const int bounds = memory.phaseBounds;
  const auto perTask = std::chrono::duration_cast<std::chrono::microseconds>(kBound) / 100;
  ASSERT_LT(perTask, tuning::kBacklogTask);
  EXPECT_EQ(look(bounds * kBound, 100 * static_cast<std::uint64_t>(bounds), Verdict::kFree).action,
            Action::kSleep);
  EXPECT_EQ(busy, 1U);
  // The tasks of the mark all gone to workers: no backlog, and no hold.
  EXPECT_EQ(Look(kBound, 20, 0, pushedSoFar).action, Action::kSleep);
  EXPECT_EQ(memory.phase, BacklogPhase::kWatching);
  EXPECT_EQ(busy, 1U);
}

// A caller whose emissions each have one task more than the idle workers:
// the task arms the watcher, and by its look a worker coming free has taken
// it and every worker is idle again.
class FanOutTest : public ::testing::Test {
 protected:
  WatchDecision Look(Clock::duration after) {
    now += after;
    WatchSnapshot snapshot = Quiet(armed, workers);
    snapshot.now = now;
    snapshot.busy = busy;
    snapshot.allowedCores = allowedCores;
    const WatchDecision decision = DecideWatch(memory, snapshot);
    memory = decision.memory;
    return decision;
  }
  // Looks `after` apart until one starts a worker; how many that took, or 0
  // when none did in twice the looks that should take.
  int LooksToStart(Clock::duration after) {
    for (int look = 1; look <= 2 * tuning::kFanOutLooks; ++look) {
      const WatchDecision decision = Look(after);
      EXPECT_TRUE(decision.disarm);
      if (decision.action == Action::kStart) {
        EXPECT_TRUE(decision.idleStart);
        EXPECT_EQ(decision.toStart, 1U);
        return look;
      }
      EXPECT_EQ(decision.action, Action::kSleep);
    }
    return 0;
  }

  Clock::time_point now = kNow;
  bool armed = true;
  std::size_t workers = 1;
  std::size_t busy = 0;
  std::size_t allowedCores = 8;
  WatchMemory memory;
};

TEST_F(FanOutTest, AnIdleWorkerAfterLooksCloseTogether) {
  const auto close = tuning::kFanOutGapBounds * kBound;
  EXPECT_EQ(LooksToStart(20us), tuning::kFanOutLooks);
  // The count starts again after a start, and after a gap.
  for (int look = 1; look < tuning::kFanOutLooks; ++look) {
    ASSERT_EQ(Look(close).action, Action::kSleep);
  }
  EXPECT_EQ(LooksToStart(close + 1us), 0);
  workers = 2;
  EXPECT_EQ(LooksToStart(close), tuning::kFanOutLooks - 1);
}

// Workers still busy at the look are a burst's, which more workers do not
// drain faster; and the count never passes the cores, nor starts one on a
// few cores, nor passes a failed start's retry, nor counts a look nobody
// asked for.
TEST_F(FanOutTest, NoneWhileBusyAtTheCoresOrUnasked) {
  busy = 1;
  EXPECT_EQ(LooksToStart(20us), 0);
  busy = 0;
  workers = allowedCores;
  EXPECT_EQ(LooksToStart(20us), 0);
  workers = 1;
  allowedCores = static_cast<std::size_t>(tuning::kFewCores);
  EXPECT_EQ(LooksToStart(20us), 0);
  allowedCores = 8;
  memory.retryAt = now + 1h;
  EXPECT_EQ(LooksToStart(20us), 0);
  memory.retryAt = {};
  armed = false;
  for (int look = 0; look < 2 * tuning::kFanOutLooks; ++look) {
    EXPECT_EQ(Look(20us).action, Action::kSleep);
  }
  armed = true;
  EXPECT_EQ(LooksToStart(20us), tuning::kFanOutLooks);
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
