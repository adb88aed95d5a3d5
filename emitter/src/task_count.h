// Internal to the library: an emitter's count of unfinished tasks, which
// WaitForTasks waits on, and the emission that each of its tasks shares.
#ifndef VORLISK_SRC_TASK_COUNT_H_
#define VORLISK_SRC_TASK_COUNT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// Counts an emitter's emissions whose tasks have not all finished. It is
// shared by the emitter and by each emission that counts in it, so it stays
// valid for the last task even when the emitter has been released.
//
// Counting emissions rather than tasks costs a task nothing: the emission
// is released by its last task, and only that release, which the task makes
// anyway, touches the count.
class TaskCount {
 public:
  // Called under the emitter's lock, before any task of the emission can
  // start, so a task's own emissions count before it ends.
  void Add() noexcept { unfinished.fetch_add(1, std::memory_order_seq_cst); }

  // Release ordering through the read-modify-write: whoever sees the count
  // reach zero sees everything the finished tasks did. The mutex and
  // condition variable are touched only while a waiter is registered.
  void Finish() noexcept {
    if (unfinished.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        waiters.load(std::memory_order_seq_cst) != 0) {
      const std::scoped_lock guard(mutex);
      quiet.notify_all();
    }
  }

  // True once nothing is unfinished; false when `deadline` passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Wait();

  [[nodiscard]] bool Quiet() const noexcept {
    return unfinished.load(std::memory_order_seq_cst) == 0;
  }

 private:
  // Registers a waiter for the scope, before the count is read again, so a
  // Finish that reaches zero either sees the waiter or is seen by it.
  class Waiting {
   public:
    explicit Waiting(TaskCount& count) : owner(count) {
      owner.waiters.fetch_add(1, std::memory_order_seq_cst);
    }
    ~Waiting() { owner.waiters.fetch_sub(1, std::memory_order_relaxed); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    Waiting(Waiting&&) = delete;
    Waiting& operator=(Waiting&&) = delete;

   private:
    TaskCount& owner;
  };

  std::atomic<std::size_t> unfinished{0};
  std::atomic<std::size_t> waiters{0};
  std::mutex mutex;
  std::condition_variable quiet;
};

// Holds an emission in its emitter's count from Emit until the last of its
// tasks lets go of it.
class CountedEmission {
 public:
  CountedEmission() = default;
  ~CountedEmission() {
    if (count) {
      count->Finish();
    }
  }
  CountedEmission(const CountedEmission&) = delete;
  CountedEmission& operator=(const CountedEmission&) = delete;
  CountedEmission(CountedEmission&&) = delete;
  CountedEmission& operator=(CountedEmission&&) = delete;

  // Once, under the emitter's lock, when the emission is to start tasks.
  void Join(std::shared_ptr<TaskCount> into) noexcept {
    count = std::move(into);
    count->Add();
  }
  [[nodiscard]] const TaskCount* Owner() const noexcept { return count.get(); }

 private:
  std::shared_ptr<TaskCount> count;
};

// What the tasks of one emission share. The values are declared last so they
// are destroyed first: the count learns of the emission's end only after
// every task's handler, its failure hook call and the values are gone.
struct Emission {
  explicit Emission(ValueList list) noexcept : values(std::move(list)) {}

  CountedEmission counted;
  ValueList values;
};

// Marks, for the scope, that this thread runs a task counted in `owner` (or
// of no emitter, when null), so that a WaitForTasks on it can refuse to wait
// for itself.
class RunningTask {
 public:
  explicit RunningTask(const TaskCount* owner) noexcept;
  ~RunningTask();
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
  RunningTask(RunningTask&&) = delete;
  RunningTask& operator=(RunningTask&&) = delete;

  // The count whose task this thread is running, if any.
  static const TaskCount* Current() noexcept;

 private:
  const TaskCount* outer;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_TASK_COUNT_H_
