// Internal to the library: the runner's tuning, each figure named once with
// the reason for its value. Tests take them from here; the measurements
// behind them are in bench/RESULTS.md, "The tuning's figures".
#ifndef VORLISK_SRC_RUNNER_TUNING_H_
#define VORLISK_SRC_RUNNER_TUNING_H_

#include <chrono>
#include <cstddef>

namespace vorlisk::detail::tuning {

// How long a handler may run before its worker no longer counts as one that
// will come free: a few times a thread's start, so that starting threads for
// overdue tasks costs little next to what they waited, and short handlers
// never start any.
inline constexpr std::chrono::microseconds kDefaultBound{50};
// How long an idle worker may spin at most: about the gap between the
// emissions of a busy caller; a longer spin burns a core for tasks that
// rarely come.
inline constexpr std::chrono::microseconds kDefaultSpin{50};
// A spinner never gives up sooner than this: back-to-back emissions are
// that close, and a missed one costs the caller a wake-up.
inline constexpr std::chrono::microseconds kMinSpin{5};
// An in-order sequence's task that has caught up with the emitting thread
// waits this long after the next emission arrives before it takes what
// waits: in a burst, each take hands the sequence's lock and ring between
// two cores, which costs more than the wait. A run in a burst starts at
// most this much later. Measured in bench/RESULTS.md, "The tuning's figures".
inline constexpr std::chrono::microseconds kInOrderGather{2};
// A worker's idle times count at most this much in its average, so that one
// long pause does not outweigh a run of short ones.
inline constexpr std::chrono::microseconds kIdleAverageCap = 4 * kDefaultSpin;
// Idle this long, a worker retires, all but the last: long enough that a
// caller's pauses between bursts cost no thread starts, short enough that an
// idle process gives its threads back.
inline constexpr std::chrono::milliseconds kDefaultIdle{5000};

// A process with this many allowed cores or fewer has none to spare: a
// spinner yields its core to the emitting thread whenever that wants it.
inline constexpr int kFewCores = 2;
// Idle workers that may spin at once, one fewer than the allowed cores,
// within these: at least two, so that a caller's back-to-back emissions
// both find one; at most eight, since more spinners burn cores for tasks
// that the first few already catch.
inline constexpr int kMinSpinners = 2;
inline constexpr int kMaxSpinners = 8;

// Sleepers an arriving worker wakes at most while tasks still wait (a caller
// of Emit wakes one): a fan-out reaches many sleepers in a few rounds, and
// the batch of wakes fits in a fixed array.
inline constexpr std::size_t kWakesPerArrival = 2;
// A sleeper is taken from among the last this many to park, the one that
// has slept longest: the very last is most often one woken to help that
// could not run at once.
inline constexpr std::size_t kSleeperChoice = 2;
// Rounds of a spinner between looks at the clock (and, on few cores,
// yields): reading the clock costs more than a round.
inline constexpr unsigned kSpinRoundsPerCheck = 32;
// How often a child's run of an in-order sequence looks again whether the
// run a fork carried into the child has returned; it is also woken then.
inline constexpr std::chrono::milliseconds kForkedRunRecheck{10};
// Tries of a contended runner lock before it sleeps (none on one allowed
// core): its critical sections are a few list operations, so the holder is
// usually gone by then.
inline constexpr int kLockRetries = 64;

// The watcher's timer slack: its deadlines are a few tens of microseconds,
// and the kernel's default slack would add up to 50 more.
inline constexpr unsigned long kWatcherTimerSlackNanos = 1000;
// While a worker still counts as one that will come free, the watcher looks
// again when the bound ends, but sleeps at least this fraction of it, so
// that a late look does not turn into a busy loop.
inline constexpr int kWatchSleepFloorPerBound = 8;
// The core judge's two looks: after an unseen runnable worker, the second
// comes this fraction of a bound later.
inline constexpr int kLookAgainPerBound = 2;
// The judge's previous look pairs with the next when at most this many
// bounds old, or kLookFreshnessFloor, whichever is longer, so that a late
// wake-up of the watcher still pairs them.
inline constexpr int kLookFreshnessBounds = 4;
inline constexpr std::chrono::milliseconds kLookFreshnessFloor{1};

// Tasks the lock-free way in holds before emitting threads queue under the
// lock again: more than the workers drain between two of their holds of it
// at twelve producers, and small enough (64 bytes a slot) to be made with
// the runner.
inline constexpr std::size_t kIngressSlots = 256;
// The oldest waiting tasks that workers coming free take without the lock
// (ReadyRing): one hold of the lock moves this many from the queue while
// every worker is busy, so a deep queue costs a worker one hold per this
// many tasks rather than one per task.
inline constexpr std::size_t kReadySlots = 32;
// Looks at the ready ring of a worker that finishes while the runner's lock
// is held, between tries of the lock, before it waits for the lock: at a
// dozen busy workers, most of those that met there slept in the kernel
// while one refilled the ring, and took one task each after it. The 256
// rounds take 6 to 8 microseconds where nothing else touches the lock's
// line, longer where it is contended; 64 rounds left a tenth of twelve
// producers' rate on the table (bench/RESULTS.md, "A finishing worker and
// the ready ring"). Not on kFewCores or fewer, where too few workers meet
// to fill the ring.
inline constexpr int kFinishRounds = 256;
// Fewer busy workers than this meet at the lock too seldom for the ring to
// pay for the extra move of each task.
inline constexpr std::size_t kReadyFromWorkers = 4;

// The queue's ring starts with room for this many tasks and doubles.
inline constexpr std::size_t kFirstSlots = 64;
// A ring that grew past this during a burst is freed once drained and quiet
// for the idle bound; smaller rings are kept, so bursts cost no allocation.
inline constexpr std::size_t kKeptSlots = 4096;

// While thread starts fail, the watcher tries again this often: soon enough
// that a waiting task gets its thread shortly after starts work again.
inline constexpr std::chrono::milliseconds kStartRetry{1};
// Threads the watcher starts in one round at most; the count doubles from
// one while no worker comes free, so a long blocking fan-out is served in a
// few rounds without a storm of starts at once.
inline constexpr std::size_t kMaxRound = 64;
// How long past the bound the watcher holds back new threads while every
// core is busy: a worker that waits for a core can wait a few scheduler
// slices (3 ms each by default), and a new thread would wait as long.
inline constexpr std::chrono::milliseconds kSaturatedWait{10};
// How long a worker blocked outside its handler counts as one that fills a
// core (see CoreJudge): a lock's holder preempted on a full core gets it
// back within a few slices, as above; one blocked longer is blocked in its
// own work.
inline constexpr std::chrono::milliseconds kPastHandlerHold = kSaturatedWait;

// Tasks that wait in the queue past the bound while workers do come free
// get another worker only when the handlers take at least this long on
// average, the wait for the queue's lock included: trivial handlers, paced
// by that lock, drain no faster with more workers.
inline constexpr std::chrono::microseconds kBacklogTask{3};
// A worker started for a backlog is judged by the tasks finished over this
// many bounds after its start: long enough that its thread's start and
// the scheduler's jitter do not hide its share, short enough that it
// reaches the ten workers it may need within a few milliseconds. It must
// add a quarter of a worker's share: trivial handlers, paced by the queue's
// lock, add none.
inline constexpr int kBacklogJudgeBounds = 8;
// A judgement that finds the new worker short of its share is tried again
// this many times, after kBacklogJudgeBounds times 2, then 4, bounds, before
// the backlog gets no more threads: a judgement over a few bounds is noisy
// (a thread placed on a far core, the scheduler's jitter), and one false
// verdict can hold a backlog back for its whole length. Each retry costs at
// most one thread that adds nothing.
inline constexpr int kBacklogRetries = 2;
// While full cores hold a backlog back, the watcher looks again after
// kBacklogJudgeBounds, then twice as long each time, up to this many bounds:
// each look probes every busy worker, which costs most when the cores are
// full, and a few milliseconds is still soon next to the backlog itself.
inline constexpr int kBacklogHoldBounds = 64;

// A caller whose emissions have more tasks than there are idle workers
// wakes the watcher for each (a system call of several microseconds), only
// for the tasks to be taken by workers coming free. After this many such
// wake-ups, each within kFanOutGapBounds bounds of the one before, with every
// worker idle again at each, the watcher starts one more worker: a handful
// is a pattern, not a coincidence, and two hundred microseconds between
// them is a caller emitting faster than its workers go to sleep. Not on
// kFewCores or fewer, where the new spinner competes with the caller.
inline constexpr int kFanOutLooks = 8;
inline constexpr int kFanOutGapBounds = 4;

// Busy workers the watcher probes per allowed core: enough to find a core's
// worth of runnable workers when most compute, few enough that reading
// their states stays cheap when most block.
inline constexpr std::size_t kProbedPerCore = 2;

}  // namespace vorlisk::detail::tuning

#endif  // VORLISK_SRC_RUNNER_TUNING_H_
