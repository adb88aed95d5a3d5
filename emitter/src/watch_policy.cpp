#include "watch_policy.h"

#include <algorithm>

#include "tuning.h"

namespace vorlisk::detail {
namespace {

using Action = WatchDecision::Action;

WatchDecision Sleep(WatchDecision decision, Clock::duration sleepFor) {
  decision.action = Action::kSleep;
  decision.sleepFor = sleepFor;
  return decision;
}

// No task is overdue: the spell of overdue tasks, if any, is over.
WatchDecision Unhurried(WatchDecision decision, Clock::duration sleepFor) {
  decision.memory.lookedAgain = false;
  return Sleep(decision, sleepFor);
}

// Nothing waits, or nothing asked the watcher to look.
WatchDecision Quiet(const WatchMemory& memory, const WatchSnapshot& snapshot) {
  WatchDecision decision;
  decision.memory = memory;
  if (snapshot.armed) {
    decision.disarm = true;
    decision.memory.disarmedAt = snapshot.now;
  }
  decision.memory.lastRound = 0;
  decision.memory.lookedAgain = false;
  // A ring grown by a burst is kept for the next one, and freed once the
  // runner has been quiet for the idle bound.
  decision.freeRing = snapshot.now - decision.memory.disarmedAt >= snapshot.idleBound;
  if (snapshot.workers == 0) {
    decision.action = Action::kEnd;
    return decision;
  }
  return Sleep(decision, snapshot.idleBound);
}

// Tasks are overdue: every worker has run past the bound. Workers that
// overran only because they wait for a core would gain nothing from more
// threads, so none starts while no core is free; workers blocked in the
// kernel never hold one back.
WatchDecision Overdue(WatchDecision decision, const WatchSnapshot& snapshot) {
  const WatchMemory& memory = decision.memory;
  // No worker has come free since the last round: double it.
  decision.toStart = (memory.lastRound > 0 && snapshot.completions == memory.completionsAtRound)
                         ? std::min(2 * memory.lastRound, tuning::kMaxRound)
                         : 1;
  decision.action = Action::kStart;
  const Clock::duration overdueFor = snapshot.now - snapshot.latestStart - snapshot.bound;
  if (overdueFor >= tuning::kSaturatedWait) {
    return decision;
  }
  if (!snapshot.cores) {
    decision.action = Action::kProbe;
    return decision;
  }
  switch (*snapshot.cores) {
    case CoreJudge::Verdict::kFree:
      return decision;
    case CoreJudge::Verdict::kFull:
      decision.heldBack = true;
      return Sleep(decision, snapshot.bound);
    case CoreJudge::Verdict::kLookAgain:
      if (memory.lookedAgain) {
        return decision;
      }
      decision.memory.lookedAgain = true;
      decision.heldBack = true;
      return Sleep(decision, snapshot.bound / tuning::kLookAgainPerBound);
  }
  return decision;
}

}  // namespace

WatchDecision DecideWatch(const WatchMemory& memory, const WatchSnapshot& snapshot) {
  if (!snapshot.armed || snapshot.queue == WatchSnapshot::Queue::kNone) {
    return Quiet(memory, snapshot);
  }
  WatchDecision decision;
  decision.memory = memory;
  const Clock::time_point due = snapshot.latestStart + snapshot.bound;
  if (snapshot.queue == WatchSnapshot::Queue::kHandedOut) {
    return Unhurried(decision, snapshot.bound);
  }
  if (snapshot.now < due || snapshot.wakesInFlight) {
    // A worker still counts as one that will come free.
    return Unhurried(decision,
                     std::max<Clock::duration>(due - snapshot.now,
                                               snapshot.bound / tuning::kWatchSleepFloorPerBound));
  }
  if (snapshot.now < memory.retryAt) {
    return Unhurried(decision, memory.retryAt - snapshot.now);
  }
  return Overdue(decision, snapshot);
}

WatchMemory AfterRound(const WatchMemory& memory, std::size_t asked, std::size_t started,
                       Clock::time_point now, std::uint64_t completions) {
  WatchMemory next = memory;
  if (started < asked) {
    next.retryAt = now + tuning::kStartRetry;
  }
  next.lastRound = std::max<std::size_t>(started, 1);
  next.completionsAtRound = completions;
  return next;
}

Clock::duration LookFreshness(std::chrono::microseconds bound) {
  return std::max<Clock::duration>(tuning::kLookFreshnessFloor,
                                   tuning::kLookFreshnessBounds * bound);
}

}  // namespace vorlisk::detail
