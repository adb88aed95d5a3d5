// Internal to the library: what the runner's watcher does next, decided
// from what it sees, with no clock, lock or probe of its own.
#ifndef VORLISK_SRC_RUNNER_WATCH_POLICY_H_
#define VORLISK_SRC_RUNNER_WATCH_POLICY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/clock.h"
#include "runner/core_judge.h"

namespace vorlisk::detail {

// The runner as the watcher sees it at one look, under the runner's lock.
struct WatchSnapshot {
  enum class Queue {
    kNone,
    // The watcher's own dispatch just gave every waiting task to a worker.
    kHandedOut,
    kWaiting,
  };

  Clock::time_point now{};
  // Set when tasks waited while every worker was busy; the watcher looks at
  // the queue only then.
  bool armed = false;
  Queue queue = Queue::kNone;
  // When the latest handler started (or the latest threads were started).
  Clock::time_point latestStart{};
  std::chrono::microseconds bound{};
  std::chrono::milliseconds idleBound{};
  // Sleepers woken that have not arrived yet: each may still take a task.
  bool wakesInFlight = false;
  std::uint64_t completions = 0;
  // The queue's positions (TaskQueue::Taken and End).
  std::uint64_t queueTaken = 0;
  std::uint64_t queueEnd = 0;
  std::size_t workers = 0;
  // Of those, running a handler or about to: neither spinning nor asleep.
  std::size_t busy = 0;
  // The cores the process may run on.
  std::size_t allowedCores = 1;
  // The core judge's verdict on the busy workers, once they were probed.
  std::optional<CoreJudge::Verdict> cores;
};

// Where a backlog stands, from one look of the watcher to the next. Each
// phase waits `phaseBounds` bounds from the latest mark before its next
// step, and moves only in Backlog (and AfterRound, for a start that failed):
//   from          to            when
//   any           kWatching     no mark yet, or every task of the mark has
//                               gone to a worker (a fresh backlog: no stalls)
//   kWatching     kSettling     a task of the mark still waits, handlers run
//                               long, a core is free: one worker starts
//   kWatching     kHeldBack     the same, but the cores are full (8 bounds)
//   kSettling     kJudging      a bound after the start, marked afresh (8)
//   kSettling,    kWatching     a round started no thread (AfterRound)
//   kJudging
//   kJudging      kPaused       the new worker added less than a quarter of
//                               a worker's share, retries left (8 << stalls)
//   kJudging      kSettling     it added its share, and the next starts
//   kJudging      kWatching     it added its share but handlers are short
//                               now, or it fell short on the last retry
//                               (stalled: no start until the mark drains)
//   kPaused       (kWatching's) at the pause's end, on as from kWatching in
//                               the same look
//   kHeldBack     kHeldBack     the cores are full again (bounds double, up
//                               to tuning::kBacklogHoldBounds)
//   kHeldBack     kSettling     a core is free: one worker starts
// The watcher going quiet (nothing waits) leaves kNone behind it.
enum class BacklogPhase : std::uint8_t {
  kNone,
  kWatching,
  kSettling,
  kJudging,
  kPaused,
  kHeldBack,
};

// What the watcher remembers from one look to the next.
struct WatchMemory {
  // Threads started in the latest round of starts; zero once nothing waits.
  std::size_t lastRound = 0;
  std::uint64_t completionsAtRound = 0;
  // While thread starts fail, no round begins before this.
  Clock::time_point retryAt{};
  Clock::time_point disarmedAt{};
  // One more look at the cores per spell of overdue tasks at most, so that
  // slow looks never hold a thread back for good.
  bool lookedAgain = false;
  // A mark on the queue while handlers keep coming free: the tasks that
  // waited at `markedAt` are those before `markEnd`. One of them still
  // waiting a bound later is a backlog, which more workers would drain.
  std::uint64_t markEnd = 0;
  Clock::time_point markedAt{};
  std::uint64_t completionsAtMark = 0;
  // The backlog's phase (BacklogPhase), and how many bounds from the mark
  // it waits. A worker started for the backlog is judged by the next mark
  // against the tasks finished per busy worker and second before it
  // (`rateBefore`, `perWorkerBefore`). Once one did not add its share,
  // growth pauses and is tried again (tuning::kBacklogRetries); after the
  // last try the backlog gets no more threads until a mark drains.
  BacklogPhase phase = BacklogPhase::kNone;
  int phaseBounds = 1;
  // Judgements in this backlog that found the new worker short of its share;
  // past tuning::kBacklogRetries the backlog is stalled (BacklogStalled).
  int stalls = 0;
  double rateBefore = 0;
  double perWorkerBefore = 0;
  // Looks, each close after the one before, at which the task that armed
  // the watcher had been taken and every worker was idle again: an
  // emission's tasks outnumbered the idle workers only for a moment.
  int fanOutLooks = 0;
  Clock::time_point lastFanOutLook{};
};

// The backlog's growth has stopped until a mark drains: its last retry found
// the new worker short of its share too.
bool BacklogStalled(const WatchMemory& memory);

struct WatchDecision {
  enum class Action {
    kSleep,
    // Probe the busy workers, then decide again with the verdict.
    kProbe,
    kStart,
    // No worker is left: the watcher ends.
    kEnd,
  };

  Action action = Action::kSleep;
  // For kSleep: how long, unless woken.
  Clock::duration sleepFor{};
  // For kStart, and for kProbe the threads it would start.
  std::size_t toStart = 0;
  // Sleeping while threads would be due, because no core is free.
  bool heldBack = false;
  // Nothing waits any more: the runner is to arm the watcher afresh.
  bool disarm = false;
  // The queue's ring, grown by a burst, is to be freed.
  bool freeRing = false;
  // For kStart: the thread starts idle, as one more worker for emissions
  // whose tasks outnumber the idle workers; no task waits for it.
  bool idleStart = false;
  WatchMemory memory;
};

// Sleeps until the latest handler start plus the bound while tasks wait; if
// by then no worker has come free, starts threads for the waiting tasks,
// doubling their number each round while none comes free, unless no core is
// free to the process (see CoreJudge), for up to tuning::kSaturatedWait.
// While workers do come free, a task that has waited in the queue past the
// bound gets a thread only while fewer workers are busy than there are
// cores, the core judge finds one free and the handlers are not short; each
// such thread is judged before the next, and one that adds less than a
// quarter of a worker's share pauses the growth; after the third such, it
// stops until the backlog drains. When emission after emission arms the
// watcher only for its tasks to be taken by workers that are all idle again
// by the look, one more worker starts idle, while fewer workers than cores
// exist.
WatchDecision DecideWatch(const WatchMemory& memory, const WatchSnapshot& snapshot);

// What the watcher remembers after a round that started `started` of
// `asked` threads, at `now`, with `completions` tasks finished so far.
WatchMemory AfterRound(const WatchMemory& memory, std::size_t asked, std::size_t started,
                       Clock::time_point now, std::uint64_t completions);

// How old the core judge's previous look may be for the next to pair with
// it (see tuning::kLookFreshnessBounds).
Clock::duration LookFreshness(std::chrono::microseconds bound);

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_WATCH_POLICY_H_
