// Internal to the library: an emitter's count of unfinished emissions, which
// WaitForTasks waits on.
#ifndef VORLISK_SRC_EMISSION_COUNT_H_
#define VORLISK_SRC_EMISSION_COUNT_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "failure_hook.h"

namespace vorlisk::detail {

// Counts an emitter's emissions whose tasks have not all finished. It is
// shared by the emitter and by each emission that counts in it, so it stays
// valid for the last task even when the emitter has been released.
//
// Counting emissions rather than tasks costs a task nothing: the emission
// is released by its last task, and only that release, which the task makes
// anyway, touches the count.
//
// The count shares one word with the fork generation it was counted in; a
// count of an older generation reads as zero, and emissions of one leave
// the count of another alone. Waiters sleep on a wait word rather than a
// condition variable, which a fork could leave with waiters that do not
// exist in the child.
class EmissionCount {
 public:
  // Called under the emitter's lock, before any task of the emission can
  // start, so a task's own emissions count before it ends. Returns the
  // generation the emission counts in, for Finish.
  std::uint32_t Add() noexcept;

  // Release ordering through the read-modify-write: whoever sees the count
  // reach zero sees everything the finished tasks did. The futex is woken
  // only while a waiter is registered.
  void Finish(std::uint32_t generation) noexcept;

  // True once nothing is unfinished; false when `deadline` passed first.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  void Wait();

  [[nodiscard]] bool Quiet() const noexcept;

  // Handler runs taken and not yet finished, of this fork generation: a run
  // counts from before anything can start it until its handler (and the
  // failure hook's call) has returned. Kept apart from the emissions'
  // count, which WaitForTasks relies on and which counts each emission once.
  void AddRun(std::uint32_t generation) noexcept;
  void FinishRun(std::uint32_t generation) noexcept;
  [[nodiscard]] std::uint64_t PendingRuns() const noexcept;

  // The emitter's own failure hook, here so that its tasks reach it.
  EmitterFailureHook& FailureHook() noexcept { return failureHook; }
  [[nodiscard]] const EmitterFailureHook& FailureHook() const noexcept { return failureHook; }

 private:
  EmitterFailureHook failureHook;
  // Generation in the high half, unfinished emissions in the low half.
  std::atomic<std::uint64_t> state{0};
  // Generation in the high half, unfinished runs in the low half.
  std::atomic<std::uint64_t> runs{0};
  std::atomic<std::uint32_t> waiters{0};
  // Bumped each time the count reaches zero while waiters are registered.
  std::atomic<std::uint32_t> quietWord{0};
};

// Holds an emission in its emitter's count from Emit until the last of its
// tasks lets go of it.
class CountedEmission {
 public:
  CountedEmission() = default;
  ~CountedEmission() {
    if (count) {
      count->Finish(generation);
    }
  }
  CountedEmission(const CountedEmission&) = delete;
  CountedEmission& operator=(const CountedEmission&) = delete;
  CountedEmission(CountedEmission&&) = delete;
  CountedEmission& operator=(CountedEmission&&) = delete;

  // Once, under the emitter's lock, when the emission is to start tasks.
  void Join(std::shared_ptr<EmissionCount> into) noexcept {
    count = std::move(into);
    generation = count->Add();
  }
  [[nodiscard]] const EmissionCount* Owner() const noexcept { return count.get(); }
  // A run of this emission is taken, or has finished; nothing when the
  // emission counts in no emitter.
  void AddRun() const noexcept {
    if (count) {
      count->AddRun(generation);
    }
  }
  void FinishRun() const noexcept {
    if (count) {
      count->FinishRun(generation);
    }
  }

 private:
  std::shared_ptr<EmissionCount> count;
  std::uint32_t generation = 0;
};

// Marks, for the scope, that this thread runs a task counted in `owner` (or
// of no emitter, when null), so that a WaitForTasks on it can refuse to wait
// for itself.
class RunningTask {
 public:
  explicit RunningTask(const EmissionCount* owner) noexcept;
  ~RunningTask();
  RunningTask(const RunningTask&) = delete;
  RunningTask& operator=(const RunningTask&) = delete;
  RunningTask(RunningTask&&) = delete;
  RunningTask& operator=(RunningTask&&) = delete;

  // The count whose task this thread is running, if any.
  static const EmissionCount* Current() noexcept;

 private:
  const EmissionCount* outer;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_EMISSION_COUNT_H_
