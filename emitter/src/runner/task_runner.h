// Internal to the library: the runner that starts the tasks of Emit.
#ifndef VORLISK_SRC_RUNNER_TASK_RUNNER_H_
#define VORLISK_SRC_RUNNER_TASK_RUNNER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/fork.h"
#include "base/library_mutex.h"
#include "platform/platform.h"
#include "runner/core_judge.h"
#include "runner/ingress.h"
#include "runner/ready_ring.h"
#include "runner/task_queue.h"
#include "runner/tuning.h"
#include "runner/watch_policy.h"
#include "runner/worker_host.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

class Worker;

// Runs each task of Emit on a worker thread, by these rules:
//  1. A task goes to an idle worker at once when there is one. The caller
//     wakes at most one sleeping worker per emission; a worker woken with a
//     task wakes a few more sleepers (tuning::kWakesPerArrival), if tasks
//     are still waiting, before it runs its own; whoever is free first takes
//     a waiting task. A sleeper that parked at once after its last task is
//     woken before one that parked late (see TakeSleeper), so that a caller
//     that keeps computing after Emit does not hold its own handlers back.
//     A task that finds no idle worker arms the watcher, which the caller
//     wakes. When emission after emission arms it, only for a worker coming
//     free to take the task, the watcher starts one more idle worker (up to
//     the cores, and only on more than two), so the caller stops paying the
//     wake-up.
//  2. Otherwise the task waits for a worker to come free. A worker whose
//     handler has run longer than the bound (tuning::kDefaultBound, whether
//     blocked, sleeping or computing) no longer counts as one that will come free;
//     when none that counts is left, the watcher gives waiting tasks threads
//     of their own, doubling the number each round while no worker comes
//     free. So no task waits behind a handler that has run past the bound,
//     plus a thread start, and a burst of short handlers starts no threads
//     beyond the workers it keeps busy. While no core is free to the process
//     (CoreJudge: enough busy workers runnable to fill its cores, or one
//     runnable that got less than half a core since the last look), the
//     watcher holds back for up to tuning::kSaturatedWait more: a worker that
//     only waits for a core gains nothing from a new thread. Workers blocked
//     in the kernel never hold one back.
//     While workers do come free but tasks still wait in the queue past the
//     bound (a producer faster than the workers drain), the watcher starts
//     threads one at a time, each judged before the next, while fewer
//     workers are busy than there are cores, a core is free, the handlers
//     are not trivial and each new worker adds its share, trying again after
//     a pause when one did not (see DecideWatch).
//  3. Tasks are dispatched first in, first out, across emissions; while a
//     new task needs no wake, the emitting threads put it in without the
//     lock, and it is queued in that order by the next holder (`ingress`).
//  4. When a thread cannot be started, a waiting task stays queued; the
//     watcher retries every tuning::kStartRetry while starts fail. With no
//     worker at all, Start throws instead, so nothing is silently lost.
// Idle workers spin only while the pace seen makes it pay, then sleep, and
// end after the idle bound, all but the last: it and the watcher sleep on,
// waking once per idle bound, so that an Emit after a quiet spell wakes a
// worker rather than starting threads under the emitter's lock.
//
// Ownership of threads: each worker thread is started detached and owns its
// Worker object; it deletes it and ends when it has been idle past the bound
// (the last one only once the test setting lets it), or, in a child forked
// from one of its handlers, once that handler returns. The watcher thread is
// started detached with the first worker and ends when the last worker has
// ended, or with the process. The runner itself is made once and never
// destroyed, so a thread still running while the process exits never touches
// a dead runner, and no thread is ever joined.
//
// References to a worker: under the mutex, any thread may use a worker found
// in the idle lists. The only pointers kept past the mutex are the wakes of a
// Batch (a caller's, an arriving worker's or the watcher's), each one a wake
// claim (see Worker::State). The watcher is woken through the runner, which
// outlives every thread.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): on purpose, see inOrderWaiting
class TaskRunner {
 public:
  static TaskRunner& Instance();

  // The sleepers to wake after a batch, each holding a wake claim, and the
  // watcher.
  class WakeList {
   public:
    [[nodiscard]] bool Full() const noexcept { return count == workers.size(); }
    // Under the runner's lock, on a sleeper just moved out of kSleeping.
    void Add(Worker& sleeper);
    [[nodiscard]] std::span<Worker* const> Workers() const noexcept {
      return std::span(workers).first(count);
    }
    // Under the runner's lock, when no wake is in flight: every sleeper
    // listed has arrived, so its wake is spent and its room is free again.
    void ForgetArrived() noexcept;
    bool watcher = false;

   private:
    std::array<Worker*, tuning::kWakesPerArrival> workers{};
    std::size_t count = 0;
  };

  // The starts of one emission. Sleeping workers are woken when the batch
  // ends, after the caller's locks are gone.
  class Batch {
   public:
    explicit Batch(TaskRunner& owner) noexcept : runner(owner) {}
    ~Batch() { runner.WakeAfterBatch(wakes); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch(Batch&&) = delete;
    Batch& operator=(Batch&&) = delete;

    // Starts `handler(emission->values)` on a task of its own and returns without
    // waiting. `handler` is moved from only when the task was taken; when no
    // thread can be started and no worker exists, throws std::system_error
    // and leaves `handler` as it was. `oneShot` is for a failure hook.
    void Start(Callback&& handler, const std::shared_ptr<const Emission>& emission, bool oneShot) {
      runner.Start(handler, emission, oneShot, wakes);
    }

   private:
    friend class TaskRunner;
    TaskRunner& runner;
    WakeList wakes;
  };

  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  TaskRunner(TaskRunner&&) = delete;
  TaskRunner& operator=(TaskRunner&&) = delete;

  // Settings for tests and check programs; they apply to waits that begin
  // after the call. `spin` caps how long an idle worker spins (zero: never).
  void SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound);
  // While set, every attempt to start a thread fails as if the process were
  // out of threads.
  void SetFailThreadStarts(bool fail);
  // While set (the default), the last worker stays past the idle bound.
  void SetKeepOneWorker(bool keep);
  std::size_t WorkerCount();
  std::size_t IdleCount();
  // Idle workers asleep: a task given to one now needs a wake.
  std::size_t AsleepCount();
  bool WatcherRunning();
  // What ReadRunnerStats reports, in one hold of the lock.
  RunnerStats Stats();
  // An in-order run is left waiting behind the run before it, or a batch of
  // such runs has been run. Kept outside the lock: an in-order burst would
  // otherwise take it once more per emission.
  void InOrderWaits() noexcept { inOrderWaiting.fetch_add(1, std::memory_order_relaxed); }
  void InOrderRan(std::size_t runs) noexcept {
    inOrderWaiting.fetch_sub(runs, std::memory_order_relaxed);
  }

  // How long a handler may run before its worker no longer counts as one
  // that will come free; tuning::kDefaultBound unless set.
  void SetBound(std::chrono::microseconds bound);

  // Called by workers, through WorkerHost; see there.
  bool Finish(Worker& worker, bool& spinning);
  void Arrived(Worker& worker);
  bool TakeAfterKick(Worker& worker, bool& spinning);
  bool StopSpinning(Worker& worker);
  bool RetireIfStillIdle(Worker& worker);
  bool TakeReady(Worker& worker) noexcept;

 private:
  TaskRunner();
  explicit TaskRunner(int cores);
  ~TaskRunner() = default;

  // In the child after fork(), with the lock held by ForkHold: the child's
  // runner starts afresh. The analysis cannot follow a lock held from one
  // fork handler to another, hence its exemption.
  static void AfterForkInChild(void* runner) noexcept VORLISK_NO_THREAD_SAFETY_ANALYSIS;
  void StartAfreshInChild() VORLISK_REQUIRES(mutex);

  void Start(Callback& handler, const std::shared_ptr<const Emission>& emission, bool oneShot,
             WakeList& wakes);
  // Start's part under the lock, once the run is counted.
  void Take(Callback& handler, const std::shared_ptr<const Emission>& emission, bool oneShot,
            WakeList& wakes);
  // A task put in the ingress found it closed when it looked again: its
  // closer may have drained before the task was in, so it is seen to here.
  void DispatchPushed(WakeList& wakes) noexcept;
  // With no worker at all: starts the watcher if need be, then a worker for
  // the oldest waiting task; throws std::system_error, leaving it queued,
  // when no thread can be started.
  void SpawnForHead() VORLISK_REQUIRES(mutex);
  // Starts a worker born with the oldest waiting task and counts it; throws
  // std::system_error, leaving the task queued, when no thread can start.
  void SpawnWorkerForHead() VORLISK_REQUIRES(mutex);
  // Tasks finished, those after which a worker took the next from the
  // ready ring without the lock included.
  [[nodiscard]] std::uint64_t Completions() const VORLISK_REQUIRES(mutex) {
    return completions + ready.PoppedWithoutLock();
  }
  // While no worker is idle, moves the queue's oldest tasks into the ready
  // ring, for workers coming free to take without the lock.
  void FillReady() VORLISK_REQUIRES(mutex);
  // Moves what the ingress holds into the queue, and counts it as started.
  void DrainIngress() VORLISK_REQUIRES(mutex);
  // Opens the ingress when a new task needs no wake; closes it, draining
  // after, before anything makes one needed.
  void OpenIngressIfNoWake() VORLISK_REQUIRES(mutex);
  void CloseIngress() VORLISK_REQUIRES(mutex);
  void WakeAfterBatch(const WakeList& wakes) noexcept;
  // The caller's dispatch: hands waiting tasks to spinning workers, then
  // gives the head task to one sleeper, or arms the watcher when none is
  // left; the wake itself is left to the batch, after the lock.
  void Dispatch(WakeList& wakes) VORLISK_REQUIRES(mutex);
  // An arriving worker's passing-on of its wake: hands waiting tasks to
  // spinners, then kicks sleepers, one per waiting task not already covered
  // by a wake in flight, to look at the queue, so that the worker passing
  // the wake on may still take a task itself when its own handler was
  // short.
  void PassWakeOn(WakeList& wakes) VORLISK_REQUIRES(mutex);
  // Gives waiting tasks to spinners while both last; true when tasks still
  // wait.
  bool FeedSpinners() VORLISK_REQUIRES(mutex);
  bool EnoughWakes(WakeList& wakes, std::size_t inFlight) VORLISK_REQUIRES(mutex);
  // A wake is in flight to `sleeper`, or the woken worker has arrived.
  void SendWake(Worker& sleeper) VORLISK_REQUIRES(mutex);
  void Arrive(Worker& woken) VORLISK_REQUIRES(mutex);
  // Under VORLISK_ASSERTIONS: every wake in flight is owed by exactly one
  // worker that has not arrived yet, and the ingress is open only as its
  // rule allows.
  void CheckWakes() const VORLISK_REQUIRES(mutex);
  // Gives the task at the head of the queue to `worker`; true when the
  // worker sleeps and must be woken.
  bool GiveHead(Worker& worker) VORLISK_REQUIRES(mutex);
  // Of the two sleepers that parked last, the one that has slept longer. The
  // very last is most often a worker woken to help that found nothing to do
  // because it could not run at once: its core was busy, often with the
  // emitting thread's own work, and woken again it would queue there again.
  Worker* TakeSleeper() VORLISK_REQUIRES(mutex);
  // Starts a detached worker thread born with `task`; throws std::system_error
  // (leaving `task` as it was) when no thread can be started.
  void SpawnWorker(Task& task) VORLISK_REQUIRES(mutex);
  void StartWatcher() VORLISK_REQUIRES(mutex);
  void WakeWatcher() noexcept;
  // Room for every worker to park, and to be listed, without allocating.
  void ReserveIdleLists(std::size_t count) VORLISK_REQUIRES(mutex);

  // Finish's part under the lock.
  bool FinishLocked(Worker& worker, bool& spinning, WakeList& wakes) VORLISK_REQUIRES(mutex);
  // Files a worker whose task is done, as Finish describes.
  bool TakeOrPark(Worker& worker, bool& spinning, WakeList& wakes) VORLISK_REQUIRES(mutex);

  // The watcher thread's body: it feeds DecideWatch what it sees and does
  // what it is told.
  void WatchLoop();
  // What the watcher sees, after passing the wake on to idle workers when
  // tasks wait.
  WatchSnapshot LookForWatcher(WakeList& wakes) VORLISK_REQUIRES(mutex);
  // The runner's part of the watcher's decision.
  void ApplyForWatcher(const WatchDecision& decision, std::vector<Task>& released, WakeList& wakes)
      VORLISK_REQUIRES(mutex);
  // Thread ids of up to `limit` workers that are running handlers.
  void ListBusy(std::vector<BusyThread>& busy, std::size_t limit) VORLISK_REQUIRES(mutex);
  // Starts up to `count` threads for the oldest waiting tasks, and returns
  // what the watcher remembers of the round.
  WatchMemory StartRound(const WatchMemory& memory, std::size_t count);
  // Starts up to `count` threads for the oldest waiting tasks; returns how
  // many it started.
  std::size_t StartOverdue(std::size_t count);
  // Starts one worker with no task of its own, which parks at once, while
  // fewer workers than cores exist; returns what the watcher remembers.
  WatchMemory StartIdle(const WatchMemory& memory);

  // Held only for a few list operations, by the emitting threads, every
  // worker that finishes a task and the watcher: worth retrying before
  // sleeping (tuning::kLockRetries), when more than one core is allowed.
  LibraryMutex mutex;
  TaskQueue queue VORLISK_GUARDED_BY(mutex);
  // Idle workers, most recently parked last, so the warmest are reused first
  // and the others age out. Spinners need no wake-up and are taken first.
  std::vector<Worker*> spinners VORLISK_GUARDED_BY(mutex);
  std::vector<Worker*> sleepers VORLISK_GUARDED_BY(mutex);
  std::size_t workers VORLISK_GUARDED_BY(mutex) = 0;
  // Every live worker, for the watcher to look at the busy ones.
  std::vector<Worker*> everyWorker VORLISK_GUARDED_BY(mutex);
  // The hand-off's rule: wakesInFlight is the number of workers woken from
  // sleep (given a task, or kicked to look at the queue) that have not yet
  // arrived, and each of them owes exactly one arrival (Worker::OwesArrival).
  // It arrives under this lock, in Arrived or TakeAfterKick, and only then
  // passes the wake on (PassWakeOn), so no more are woken than tasks wait.
  // The arrival is apart from the wake claim (Worker::OweWake): the claim
  // keeps the worker alive for its waker until Wake() after the lock, the
  // arrival keeps the chain of wakes going. CheckWakes holds the two counts
  // to each other under VORLISK_ASSERTIONS.
  //
  // Lock order: an emitter's lock, then an in-order sequence's lock or this
  // one, never the reverse; no lock is taken under this one, and a wake,
  // the watcher's included, is made only once it is released (Batch).
  std::size_t wakesInFlight VORLISK_GUARDED_BY(mutex) = 0;
  // The other half of the hand-off: a task that needs no wake (no worker
  // idle, the watcher armed, a worker alive) is put in the ingress without
  // this lock, and whoever holds the lock next drains it into the queue
  // first, so tasks still go first in, first out. The ingress is open only
  // while those three hold: it is opened at the end of a dispatch that finds
  // them, and closed, then drained, before a worker is filed as idle or the
  // watcher is disarmed, under this lock each time. Every holder that takes
  // from the queue or looks at it for the watcher drains first, so a task in
  // the ingress waits for a worker coming free or for the watcher, as one in
  // the queue does. CheckWakes holds the ingress to this rule.
  Ingress ingress{tuning::kIngressSlots};
  // Ahead of the queue: its oldest tasks, filled only while the ingress is
  // open (no worker idle), so a worker is filed as idle only once it is
  // empty, and taken back into the queue whenever the watcher looks or a
  // thread is started for the head (CheckWakes holds it to this). A worker
  // that finds the lock held as it finishes looks here while it waits.
  ReadyRing ready{tuning::kReadySlots};
  std::uint64_t completions VORLISK_GUARDED_BY(mutex) = 0;
  // For RunnerStats only: tasks taken by Start, worker threads started.
  std::uint64_t tasksStarted VORLISK_GUARDED_BY(mutex) = 0;
  std::uint64_t threadsStarted VORLISK_GUARDED_BY(mutex) = 0;
  // The workers' settings, and when the latest handler started.
  WorkerBoard board;
  const std::size_t maxSpinning;
  std::atomic<std::chrono::microseconds::rep> boundMicros{tuning::kDefaultBound.count()};
  const int allowedCores;
  // The watcher sleeps on this word; bumped before each wake.
  WaitWord watcherWord{0};
  bool watcherRunning VORLISK_GUARDED_BY(mutex) = false;
  // Set when the watcher must look at the queue; cleared by the watcher
  // when nothing waits any more.
  bool watcherArmed VORLISK_GUARDED_BY(mutex) = false;
  std::atomic<bool> failThreadStarts{false};
  // On a line of its own: the emitting threads and the sequences' tasks
  // write it, and the lock beside it must not move with it.
  alignas(kCacheLine) std::atomic<std::uint64_t> inOrderWaiting{0};
  std::atomic<bool> keepOneWorker{true};
  // Last, so that a fork from another thread while the runner is being made
  // finds it whole: the hold publishes `this` to the fork handlers.
  ForkHold forkHold{mutex, &TaskRunner::AfterForkInChild, this};
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_TASK_RUNNER_H_
