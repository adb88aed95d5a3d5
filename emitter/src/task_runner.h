// Internal to the library: the runner that starts the tasks of Emit.
#ifndef VORLISK_SRC_TASK_RUNNER_H_
#define VORLISK_SRC_TASK_RUNNER_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <span>
#include <vector>

#include "vorlisk/emitter.h"

namespace vorlisk::detail {

class Worker;
struct PendingTasks;

// Hands an exception that escaped a task's handler to the failure hook, or
// discards it when none is set. Never throws.
void ReportTaskFailure(std::exception_ptr failure) noexcept;

// One round of a spin-wait loop: tells the core it is spinning.
void CpuRelax() noexcept;

// Elastic runner: every task gets a thread of its own at once, either an idle
// worker or a newly started one, so no task ever waits behind another one.
// Idle workers spin for a short while (at most cores - 1 of them at a time),
// then sleep, and end after an idle bound. The one exception to "at once":
// when no thread can be started, a task waits for the next worker that
// becomes free, or for a new thread once one can be started again; with no
// worker at all, Start throws instead, so nothing is silently lost.
//
// Ownership of threads: each worker thread is started detached and owns its
// Worker object; it deletes it and ends when it has been idle past the bound.
// The runner itself is made once and never destroyed, so a worker that is
// still running while the process exits never touches a dead runner, and no
// worker is ever joined.
class TaskRunner {
 public:
  static TaskRunner& Instance();

  // Keeps the workers that exist from ending while one emission starts its
  // tasks, so that once a batch has started a task, a later thread start
  // failure in the same batch can always fall back to an existing worker.
  class Batch {
   public:
    explicit Batch(TaskRunner& owner) : runner(owner) {
      runner.openBatches.fetch_add(1, std::memory_order_acq_rel);
    }
    // Sleeping workers are woken here, after the caller's locks are gone; a
    // worker cannot retire while the batch is open, so each is still there.
    ~Batch() {
      for (Worker* sleeper : std::span(toWake).first(wakeCount)) {
        TaskRunner::RequestWake(*sleeper);
      }
      runner.openBatches.fetch_sub(1, std::memory_order_acq_rel);
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    Batch(Batch&&) = delete;
    Batch& operator=(Batch&&) = delete;

    // Starts `handler(*data)` on a task of its own and returns without
    // waiting. `handler` is moved from only when the task was taken; when no
    // thread can be started and no worker exists, throws std::system_error
    // and leaves `handler` as it was.
    void Start(Callback&& handler, const std::shared_ptr<const ValueList>& data) {
      if (Worker* sleeper = runner.Start(handler, data)) {
        if (wakeCount < toWake.size()) {
          toWake.at(wakeCount++) = sleeper;
        } else {
          TaskRunner::RequestWake(*sleeper);
        }
      }
    }

   private:
    TaskRunner& runner;
    std::array<Worker*, 8> toWake{};
    std::size_t wakeCount = 0;
  };

  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  TaskRunner(TaskRunner&&) = delete;
  TaskRunner& operator=(TaskRunner&&) = delete;

  // Settings for tests and check programs; they apply to waits that begin
  // after the call.
  void SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound);
  // While set, every attempt to start a worker thread fails as if the
  // process were out of threads.
  void SetFailThreadStarts(bool fail);
  std::size_t WorkerCount();
  std::size_t IdleCount();

 private:
  friend class Worker;
  TaskRunner();
  ~TaskRunner() = default;

  enum class Parked { kTookPending, kSpinning, kSleeping };

  // Returns the worker that took the task when it still has to be woken.
  Worker* Start(Callback& handler, const std::shared_ptr<const ValueList>& data);
  // Wakes a sleeping worker that has been given a task.
  static void RequestWake(Worker& worker) noexcept;
  // Starts a new worker thread that begins with this task, or queues the
  // task for the next free worker when no thread can be started.
  void StartWorker(Callback& handler, const std::shared_ptr<const ValueList>& data)
      VORLISK_THREAD_ANNOTATION(requires_capability(mutex));
  // Throws std::system_error, leaving `handler` as it was, when no thread
  // can be started.
  void SpawnWorker(Callback& handler, const std::shared_ptr<const ValueList>& data)
      VORLISK_THREAD_ANNOTATION(requires_capability(mutex));
  // Gives queued tasks threads of their own again once threads can be had.
  void RetryPending() VORLISK_THREAD_ANNOTATION(requires_capability(mutex));

  // Called by a worker that has finished its task: hands it a queued task,
  // or files it as idle, spinning while a spin slot is free.
  Parked Park(Worker& worker);
  // Called by a spinner whose spin ran out: false when it has been given a
  // task meanwhile; otherwise it is filed as sleeping.
  bool StopSpinning(Worker& worker);
  // Called by a worker idle past the bound: true when it has been removed
  // and must end.
  bool RetireIfStillIdle(Worker& worker);

  // Held only for a few list operations, by the emitting threads and by
  // every worker that parks: worth retrying before sleeping.
  Mutex mutex{true};
  // Idle workers, most recently parked last, so the warmest is reused first
  // and the others age out. Spinners need no wake-up and are taken first;
  // there are never more of them than cores - 1.
  std::vector<Worker*> spinners VORLISK_THREAD_ANNOTATION(guarded_by(mutex));
  std::vector<Worker*> sleepers VORLISK_THREAD_ANNOTATION(guarded_by(mutex));
  // Tasks that could not get a thread of their own; taken by the next worker
  // that becomes free, or by a new thread once one can be started.
  std::unique_ptr<PendingTasks> pending VORLISK_THREAD_ANNOTATION(guarded_by(mutex));
  std::size_t workers VORLISK_THREAD_ANNOTATION(guarded_by(mutex)) = 0;
  bool failThreadStarts VORLISK_THREAD_ANNOTATION(guarded_by(mutex)) = false;

  std::atomic<int> openBatches{0};
  const std::size_t maxSpinning;
  std::atomic<std::chrono::microseconds::rep> spinMicros;
  std::atomic<std::chrono::milliseconds::rep> idleMillis;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_TASK_RUNNER_H_
