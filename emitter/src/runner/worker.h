// Internal to the library: one worker thread of the runner.
#ifndef VORLISK_SRC_RUNNER_WORKER_H_
#define VORLISK_SRC_RUNNER_WORKER_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"
#include "runner/task_queue.h"
#include "runner/worker_host.h"

namespace vorlisk::detail {

// One worker thread's state. The thread is started detached by
// TaskRunner::SpawnWorker and owns this object: Run() deletes it when the
// worker retires after being idle past the bound. Nothing joins it.
class Worker {
 public:
  // The worker's states, in `state`; every move but one is made under the
  // runner's lock:
  //   from       to         by                                     lock
  //   kIdle      kSleeping  the worker, about to sleep (WaitOnce)   none: a CAS
  //   kIdle      kBusy      a giver (Give), or a new worker's start runner's
  //   kSleeping  kBusy      a giver (Give), which then owes a wake  runner's
  //   kIdle      kKicked    a worker passing a wake on (Kick)       runner's
  //   kSleeping  kKicked    the same, which then owes a wake        runner's
  //   kBusy      kBusy      the worker, taking the next task        runner's
  //   kKicked    kBusy      the same (TakeNext)                     runner's
  //   kBusy      kIdle      the worker, finding no task (MarkIdle)  runner's
  //   kKicked    kIdle      the same                                runner's
  // An idle or sleeping worker is on exactly one of the runner's idle lists;
  // a busy or kicked one is on none. The worker's own CAS never races a
  // move out of kSleeping unseen: a giver that finds kSleeping wakes it.
  //
  // The wake claim: whoever moves a worker out of kSleeping takes a claim
  // on it (OweWake) under the lock, and gives it back with Wake() after the
  // lock as its last touch of the worker, or under a later hold of the lock
  // with ForgetWake() once the worker has arrived. A worker retires only
  // under the lock, idle and with no claim outstanding, so no waker touches
  // a worker that may have freed itself.
  enum State : std::uint32_t {
    kIdle = 0,
    kSleeping = 1,
    kBusy = 2,
    // Woken without a task, to look at the queue itself.
    kKicked = 3,
  };

  explicit Worker(WorkerHost owner) noexcept : host(owner) {}

  // Thread body: a worker is born with a task; it runs tasks until it
  // retires, then frees itself.
  void Run();

  // The worker whose thread calls; null on any other thread.
  static Worker* Current() noexcept;
  // In the child after fork(), on the forking thread when it is a worker:
  // the child's runner does not know it, so it ends once its task is done.
  void Orphan() noexcept { orphaned = true; }

  // Called under the runner's mutex on a worker that is not busy, or on a
  // new one before its thread exists. True when the worker sleeps and must
  // be woken.
  bool Give(Task&& given) noexcept {
    task.Swap(given);
    givenAt = Clock::now();
    return state.exchange(kBusy, std::memory_order_acq_rel) == kSleeping;
  }
  // Called under the runner's mutex on an idle worker: it is to take a task
  // from the queue when it arrives, if one is still there. True when the
  // worker sleeps and must be woken.
  bool Kick() noexcept {
    givenAt = Clock::now();
    return state.exchange(kKicked, std::memory_order_acq_rel) == kSleeping;
  }
  // Undoes Give on a worker whose thread could not be started.
  void TakeBack(Task& into) noexcept { into.Swap(task); }
  // Under the runner's mutex, by the worker itself after its task.
  void TakeNext(Task&& next) noexcept {
    task.Swap(next);
    state.store(kBusy, std::memory_order_release);
  }

  // The worker's own slot for its next task, empty between tasks; filled
  // without the lock only by the worker's own thread, which stays busy.
  Task& EmptySlot() noexcept { return task; }

  void MarkIdle() noexcept { state.store(kIdle, std::memory_order_release); }
  bool IsBusy() noexcept { return state.load(std::memory_order_acquire) == kBusy; }
  bool IsAsleep() noexcept { return state.load(std::memory_order_acquire) == kSleeping; }
  bool IsIdle() noexcept { return state.load(std::memory_order_acquire) <= kSleeping; }
  // This worker's thread, for the probes; 0 until the thread has begun.
  [[nodiscard]] ThreadTag ThreadId() const noexcept { return tid.load(std::memory_order_acquire); }
  // The clock of this worker's thread's CPU time; valid once ThreadId() is.
  [[nodiscard]] CpuClockTag CpuClock() const noexcept {
    return cpuClock.load(std::memory_order_relaxed);
  }
  // Odd while this worker's thread is inside a handler, even while it takes
  // its task or lets go of the last one's values (where it may block on a
  // lock whose holder needs a core); a new even value for each such gap,
  // and again when the worker comes back from idle with a task.
  [[nodiscard]] std::uint32_t HandlerPhase() const noexcept {
    return handlerPhase.load(std::memory_order_relaxed);
  }

  // The wake claim (see State): each waker holds a claim of its own, so one
  // waker's Wake() never drops another's.
  void OweWake() noexcept { wakesOwed.fetch_add(1, std::memory_order_relaxed); }
  // Under the runner's lock: a worker with a claim outstanding must not
  // retire and free itself.
  [[nodiscard]] bool IsOwedWake() const noexcept {
    return wakesOwed.load(std::memory_order_acquire) != 0;
  }
  // Gives the claim back as the waker's last touch of this worker.
  void Wake() noexcept {
    WakeOne(state);
    wakesOwed.fetch_sub(1, std::memory_order_release);
  }
  // Under the runner's lock, once the worker has arrived: gives the claim
  // back without a wake, which would find it awake.
  void ForgetWake() noexcept { wakesOwed.fetch_sub(1, std::memory_order_release); }

  // The arrival owed for a wake in flight (see TaskRunner::wakesInFlight);
  // read and written only under the runner's lock.
  void OweArrival() noexcept { arrivalOwed = true; }
  void Arrive() noexcept { arrivalOwed = false; }
  [[nodiscard]] bool OwesArrival() const noexcept { return arrivalOwed; }

 private:
  void RunTask() noexcept;
  // Written only by this worker's thread: a load and a store, no exchange.
  void StepHandlerPhase(std::uint32_t steps = 1) noexcept {
    handlerPhase.store(handlerPhase.load(std::memory_order_relaxed) + steps,
                       std::memory_order_relaxed);
  }

  // Spinning pays only when the next task tends to come within the spin:
  // twice the usual idle time, within [tuning::kMinSpin, the spin cap]; none
  // when this worker usually waits longer than the cap.
  [[nodiscard]] std::chrono::nanoseconds SpinBudget(const WorkerSettings& settings) const noexcept;

  // Measured to when the task was handed over or the worker kicked, not to
  // when a sleeping worker noticed it: the wake-up's own delay must not make
  // spinning look useless.
  void NoteIdle(Clock::time_point since) noexcept;

  // Spins briefly if it holds a spin slot, then sleeps; false when the
  // worker has retired.
  bool WaitForTask(bool spinning, WorkerSettings settings);

  enum class Waited { kTask, kRetired, kParkedAgain };

  // One wait from parking: `spinning` is updated when the worker is parked
  // again after a kick that found nothing.
  Waited WaitOnce(bool& spinning, Clock::time_point parkedAt, const WorkerSettings& settings);

  // Woken by a kick: takes a waiting task if one is left, or parks again.
  Waited AnswerKick(bool& spinning, Clock::time_point parkedAt, const WorkerSettings& settings);

  // True when a task arrived before `deadline`.
  bool Spin(Clock::time_point deadline, bool fewCores) noexcept;

  WorkerHost host;
  // The word this worker sleeps on.
  WaitWord state{kIdle};
  // Written by the runner before it flips state to kBusy (or before the
  // thread starts), read by this thread after it sees kBusy.
  Task task;
  // This worker's recent idle time between tasks (on few cores, also up to a
  // kick that found none), for its spin budget.
  std::chrono::nanoseconds idleAverage{0};
  Clock::time_point givenAt{};
  std::atomic<CpuClockTag> cpuClock{0};
  // Stored after cpuClock, with release: whoever sees the id sees the clock.
  std::atomic<ThreadTag> tid{0};
  // See HandlerPhase; a hint for the watcher's probes, so relaxed.
  std::atomic<std::uint32_t> handlerPhase{0};
  // Set and read only by this worker's own thread.
  bool orphaned = false;
  // Guarded by the runner's lock, which this class cannot name.
  bool arrivalOwed = false;
  // Wakers holding this worker outside the lock; see OweWake.
  std::atomic<std::uint32_t> wakesOwed{0};
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_WORKER_H_
