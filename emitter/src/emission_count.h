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
#include "platform/platform.h"

namespace vorlisk::detail {

// Counts an emitter's emissions whose tasks have not all finished. It is
// held by the emitter and by each emission that counts in it, so it stays
// valid for the last task even when the emitter has been released. A
// shared_ptr's one count would have both sides write one line for every
// emission; here the emitting side counts the holds it takes on a line of
// its own, and the finishing side counts ends down from a bias that stands
// for the emitter's hold, so it never reaches zero while the emitter lasts.
// The emitter's end trades the bias for the holds taken, and whichever end
// leaves nothing frees the count.
//
// Counting emissions rather than tasks costs a task nothing: the emission
// is released by its last task, and only that release, which the task makes
// anyway, touches the count.
//
// What is unfinished is the difference of two tallies that only grow: one
// kept by the emitting threads, one by the threads that finish the work,
// each on a cache line of its own. An emitting thread and the thread that
// runs its emissions (a worker, a Loop's drainer) then never write the same
// line, which on a machine with distant cores costs more than the rest of
// the count. A finisher reads the emitting side only while a waiter is
// registered.
//
// Each tally shares one word with the fork generation it was counted in: a
// tally of an older generation reads as zero, and emissions of one leave the
// tallies of another alone. The low half counts modulo 2^32, and a count is
// the difference modulo 2^32, which is exact while fewer than 2^32 are
// unfinished. Waiters sleep on a wait word rather than a condition
// variable, which a fork could leave with waiters that do not exist in the
// child.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields grouped by who writes them
class EmissionCount {
 public:
  // The emitter's hold: releasing it counts the emitter's end.
  static std::shared_ptr<EmissionCount> MakeForEmitter();

  ~EmissionCount() = default;
  EmissionCount(const EmissionCount&) = delete;
  EmissionCount& operator=(const EmissionCount&) = delete;
  EmissionCount(EmissionCount&&) = delete;
  EmissionCount& operator=(EmissionCount&&) = delete;

  // Called under the emitter's lock, before any task of the emission can
  // start, so a task's own emissions count before it ends. Returns the
  // generation the emission counts in, for Finish.
  std::uint32_t Add() noexcept;

  // Release ordering through the read-modify-write: whoever sees the count
  // reach zero sees everything the finished tasks did. The futex is woken
  // only while a waiter is registered. Ends the emission's hold, so the
  // count may be gone when it returns.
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
  EmissionCount() = default;
  // Ends one emission's hold; the last end frees the count.
  void Release() noexcept;
  // Ends the emitter's hold, once no emission can take one any more.
  void EndEmitterHold() noexcept;

  // Above any number of emissions held at once.
  static constexpr std::uint64_t kEmitterBias = std::uint64_t{1} << 62U;

  EmitterFailureHook failureHook;
  // The emitting side: emissions counted, runs taken, and emissions' holds
  // taken in any generation.
  alignas(kCacheLine) std::atomic<std::uint64_t> started{0};
  std::atomic<std::uint64_t> runsTaken{0};
  std::atomic<std::uint64_t> holds{0};
  // The finishing side: emissions ended, runs finished, and holds left.
  alignas(kCacheLine) std::atomic<std::uint64_t> finished{0};
  std::atomic<std::uint64_t> runsFinished{0};
  std::atomic<std::uint64_t> holdsLeft{kEmitterBias};
  // Read by every finisher, written only by waiters.
  alignas(kCacheLine) std::atomic<std::uint32_t> waiters{0};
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
  void Join(EmissionCount& into) noexcept {
    count = &into;
    generation = count->Add();
  }
  [[nodiscard]] const EmissionCount* Owner() const noexcept { return count; }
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
  // Held from Join until the destructor's Finish.
  EmissionCount* count = nullptr;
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
