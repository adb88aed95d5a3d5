#include "runner/watch_policy.h"

#include <algorithm>

#include "runner/tuning.h"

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

// Armed by a task that found no idle worker, the watcher finds it taken and
// every worker idle: the emission's tasks outnumbered the idle workers. A
// caller that emits so again and again wakes the watcher each time, which
// costs it a system call per emission; one more worker ends that.
bool FanOutWantsWorker(WatchMemory& memory, const WatchSnapshot& snapshot) {
  // On two cores, another spinner beside a running caller is a third
  // runnable thread: measured, it cost about 40 us of CPU per emission at a
  // 100 us pace for the 4 us it saved the caller at 20 us.
  if (snapshot.allowedCores <= static_cast<std::size_t>(tuning::kFewCores) || !snapshot.armed ||
      snapshot.queue != WatchSnapshot::Queue::kNone || snapshot.busy > 0 || snapshot.workers == 0 ||
      snapshot.workers >= snapshot.allowedCores || snapshot.now < memory.retryAt) {
    return false;
  }
  const bool close =
      snapshot.now - memory.lastFanOutLook <= tuning::kFanOutGapBounds * snapshot.bound;
  memory.fanOutLooks = close ? memory.fanOutLooks + 1 : 1;
  memory.lastFanOutLook = snapshot.now;
  if (memory.fanOutLooks < tuning::kFanOutLooks) {
    return false;
  }
  memory.fanOutLooks = 0;
  return true;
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
  decision.memory.phase = BacklogPhase::kNone;
  // A ring grown by a burst is kept for the next one, and freed once the
  // runner has been quiet for the idle bound.
  decision.freeRing = snapshot.now - decision.memory.disarmedAt >= snapshot.idleBound;
  if (FanOutWantsWorker(decision.memory, snapshot)) {
    decision.action = Action::kStart;
    decision.toStart = 1;
    decision.idleStart = true;
    return decision;
  }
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

void Mark(WatchMemory& memory, const WatchSnapshot& snapshot) {
  memory.markEnd = snapshot.queueEnd;
  memory.markedAt = snapshot.now;
  memory.completionsAtMark = snapshot.completions;
}

// Tasks finished per second since the mark.
double RateSinceMark(const WatchMemory& memory, const WatchSnapshot& snapshot) {
  const std::chrono::duration<double> elapsed = snapshot.now - memory.markedAt;
  if (elapsed.count() <= 0) {
    return 0;  // a zero bound: judged at the mark itself
  }
  return static_cast<double>(snapshot.completions - memory.completionsAtMark) / elapsed.count();
}

// The handlers' average run since the mark, from the busy workers' time and
// the tasks they finished in it, is at least tuning::kBacklogTask.
bool HandlersRunLong(const WatchMemory& memory, const WatchSnapshot& snapshot) {
  const std::uint64_t finished = snapshot.completions - memory.completionsAtMark;
  const auto busyTime = static_cast<Clock::rep>(snapshot.busy) * (snapshot.now - memory.markedAt);
  return finished == 0 ||
         busyTime / static_cast<Clock::rep>(finished) >= Clock::duration(tuning::kBacklogTask);
}

void Enter(WatchMemory& memory, BacklogPhase phase, int bounds) {
  memory.phase = phase;
  memory.phaseBounds = bounds;
}

// The newest worker added less than its share. One judgement is noisy, so
// growth pauses for a longer spell each time and is tried again; true while
// retries are left, after which the backlog gets no more threads.
bool PausedAfterStall(WatchMemory& memory) {
  ++memory.stalls;
  if (BacklogStalled(memory)) {
    return false;
  }
  Enter(memory, BacklogPhase::kPaused, tuning::kBacklogJudgeBounds << memory.stalls);
  return true;
}

// Workers come free, but tasks may still pile up behind them faster than
// they drain: the queue is marked, and a task of the mark still waiting a
// bound later gets a thread while fewer workers are busy than there are
// cores and the core judge finds one free. Each new thread is given a bound
// to start and judged over the next few; another follows at once while each
// adds at least a quarter of a worker's share to the tasks finished, and
// after a pause when one did not, up to tuning::kBacklogRetries times. Short
// handlers are drained as fast as the queue's lock passes between threads,
// and a worker more would only make it pass more often. With every core
// busy, more threads would only share them, so none is ever forced: the
// backlog's tasks do run, only later.
WatchDecision Backlog(WatchDecision decision, const WatchSnapshot& snapshot,
                      Clock::duration sleepFor) {
  WatchMemory& memory = decision.memory;
  const Clock::duration floor = snapshot.bound / tuning::kWatchSleepFloorPerBound;
  // Never past the latest handler's bound: the overdue rule looks then.
  const Clock::duration nextLook = std::min<Clock::duration>(sleepFor, snapshot.bound);
  if (memory.phase == BacklogPhase::kNone || snapshot.queueTaken >= memory.markEnd) {
    // Every task of the mark has gone to a worker: the backlog, if any, is
    // over.
    Mark(memory, snapshot);
    Enter(memory, BacklogPhase::kWatching, 1);
    memory.stalls = 0;
    return Unhurried(decision, nextLook);
  }
  // A new worker is judged over a few bounds, from a mark made once its
  // thread has had a bound to start: the start alone takes a good part of
  // one. Held back by full cores, the backlog looks again less and less
  // often, since each look probes every busy worker.
  const Clock::time_point due = memory.markedAt + memory.phaseBounds * snapshot.bound;
  if (snapshot.now < due) {
    return Unhurried(decision, std::max(std::min(sleepFor, due - snapshot.now), floor));
  }
  if (memory.phase == BacklogPhase::kSettling) {
    Enter(memory, BacklogPhase::kJudging, tuning::kBacklogJudgeBounds);
    Mark(memory, snapshot);
    return Unhurried(decision, nextLook);
  }
  const double rate = RateSinceMark(memory, snapshot);
  if (memory.phase == BacklogPhase::kJudging &&
      rate - memory.rateBefore < memory.perWorkerBefore / 4 && PausedAfterStall(memory)) {
    Mark(memory, snapshot);
    return Unhurried(decision, nextLook);
  }
  if (memory.phase != BacklogPhase::kHeldBack) {
    Enter(memory, BacklogPhase::kWatching, 1);
  }
  if (BacklogStalled(memory) || !HandlersRunLong(memory, snapshot)) {
    Mark(memory, snapshot);
    return Unhurried(decision, nextLook);
  }
  if (snapshot.now < memory.retryAt) {
    // Thread starts failed: retried as the overdue rule retries them.
    return Unhurried(decision, std::max(std::min(nextLook, memory.retryAt - snapshot.now), floor));
  }
  decision.toStart = 1;
  // As many busy workers as cores is as many as can run: workers that
  // contend for the queue's lock look blocked to the core judge, and would
  // otherwise draw threads that only share the cores.
  const bool coresTaken = snapshot.busy >= snapshot.allowedCores;
  if (!coresTaken && !snapshot.cores) {
    decision.action = Action::kProbe;
    return decision;
  }
  if (!coresTaken && *snapshot.cores == CoreJudge::Verdict::kLookAgain) {
    // A thread the judge has not seen yet, such as the one just started:
    // the second look comes soon, so that the two pair.
    decision.heldBack = true;
    return Unhurried(decision,
                     std::max<Clock::duration>(snapshot.bound / tuning::kLookAgainPerBound, floor));
  }
  if (coresTaken || *snapshot.cores == CoreJudge::Verdict::kFull) {
    decision.heldBack = true;
    Enter(memory, BacklogPhase::kHeldBack,
          memory.phase == BacklogPhase::kHeldBack
              ? std::min(2 * memory.phaseBounds, tuning::kBacklogHoldBounds)
              : tuning::kBacklogJudgeBounds);
    Mark(memory, snapshot);
    return Unhurried(decision, nextLook);
  }
  decision.action = Action::kStart;
  Enter(memory, BacklogPhase::kSettling, 1);
  memory.rateBefore = rate;
  memory.perWorkerBefore = rate / static_cast<double>(std::max<std::size_t>(snapshot.busy, 1));
  // The new thread takes the oldest task; what waits now is the next mark.
  Mark(memory, snapshot);
  return decision;
}

}  // namespace

bool BacklogStalled(const WatchMemory& memory) { return memory.stalls > tuning::kBacklogRetries; }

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
    const Clock::duration sleepFor = std::max<Clock::duration>(
        due - snapshot.now, snapshot.bound / tuning::kWatchSleepFloorPerBound);
    if (snapshot.wakesInFlight) {
      return Unhurried(decision, sleepFor);
    }
    return Backlog(decision, snapshot, sleepFor);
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
  if (started == 0) {
    // No new worker to judge: a backlog's round is retried, not judged.
    if (next.phase == BacklogPhase::kSettling || next.phase == BacklogPhase::kJudging) {
      Enter(next, BacklogPhase::kWatching, 1);
    }
  }
  return next;
}

Clock::duration LookFreshness(std::chrono::microseconds bound) {
  return std::max<Clock::duration>(tuning::kLookFreshnessFloor,
                                   tuning::kLookFreshnessBounds * bound);
}

}  // namespace vorlisk::detail
