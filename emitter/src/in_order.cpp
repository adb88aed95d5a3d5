#include "in_order.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/fork.h"
#include "emission_count.h"
#include "failure_hook.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "runner/task_runner.h"
#include "runner/tuning.h"

namespace vorlisk::detail {
namespace {

using Waiting = std::vector<std::shared_ptr<const Emission>>;

int LockRetries() {
  // Contended only between one emitting thread and the sequence's task,
  // each for a push or a pop.
  static const int retries = AllowedCores() > 1 ? tuning::kLockRetries : 0;
  return retries;
}

// With no core to spare, a task that spins for more takes the core the
// emitting thread needs to emit it.
bool SpinsForMore() {
  static const bool spins = AllowedCores() > tuning::kFewCores;
  return spins;
}

// The sequence whose run this thread is in, if any.
thread_local const InOrderSequence* runningHere = nullptr;

// In a child forked from a run: that run's sequence, until the run returns.
// The child's own runs of it wait for that, on `forkedRunWord`.
std::atomic<const InOrderSequence*> forkedRun{nullptr};
WaitWord forkedRunWord{0};

class RunningHere {
 public:
  explicit RunningHere(const InOrderSequence* sequence) noexcept : outer(runningHere) {
    runningHere = sequence;
  }
  ~RunningHere() { runningHere = outer; }
  RunningHere(const RunningHere&) = delete;
  RunningHere& operator=(const RunningHere&) = delete;
  RunningHere(RunningHere&&) = delete;
  RunningHere& operator=(RunningHere&&) = delete;

 private:
  const InOrderSequence* outer;
};

// On the forking thread, back from its run in the child: the child's runs
// of the sequence may start.
void EndForkedRun(const InOrderSequence* sequence) noexcept {
  if (forkedRun.load(std::memory_order_acquire) == sequence) {
    forkedRun.store(nullptr, std::memory_order_release);
    forkedRunWord.fetch_add(1, std::memory_order_release);
    WakeAll(forkedRunWord);
  }
}

// In the child, on the forking thread: when it was in a run of a sequence,
// the child's own runs of that sequence wait for it to return.
void NoteRunAcrossFork() noexcept { forkedRun.store(runningHere, std::memory_order_release); }

}  // namespace

void EmissionRing::PushBack(const std::shared_ptr<const Emission>& emission) {
  if (count == slots.size()) {
    Waiting grown(std::max<std::size_t>(tuning::kFirstSlots, slots.size() * 2));
    for (std::size_t i = 0; i < count; ++i) {
      grown[i].swap(slots[(head + i) & (slots.size() - 1)]);
    }
    slots.swap(grown);
    head = 0;
  }
  slots[(head + count) & (slots.size() - 1)] = emission;
  ++count;
}

std::shared_ptr<const Emission> EmissionRing::PopFront() noexcept {
  VORLISK_ASSERT(count > 0, "PopFront is never called on an empty ring");
  std::shared_ptr<const Emission> front = std::move(slots[head]);
  head = (head + 1) & (slots.size() - 1);
  --count;
  return front;
}

Waiting EmissionRing::ReleaseIfLarge() noexcept {
  Waiting released;
  if (count == 0 && slots.size() > tuning::kKeptSlots) {
    released.swap(slots);
    head = 0;
  }
  return released;
}

void EmissionRing::AbandonInChild() noexcept {
  if (!slots.empty()) {
    LeaveBehindEach(slots);
  }
  head = 0;
  count = 0;
}

InOrderSequence::InOrderSequence(Callback callback)
    : handler(std::move(callback)), mutex(LockRetries()), generation(ForkGeneration()) {
  static const bool registered =
      (RegisterChildStep(ChildStep::kInOrderRun, &NoteRunAcrossFork), true);
  static_cast<void>(registered);
}

bool InOrderSequence::Enqueue(const std::shared_ptr<InOrderSequence>& shared,
                              const std::shared_ptr<const Emission>& emission) {
  if (generation != ForkGeneration()) {
    StartAfreshInChild();
  }
  const LibraryLock guard(mutex);
  if (self) {
    waiting.PushBack(emission);
    emission->counted.AddRun();
    TaskRunner::Instance().InOrderWaits();
    // Written only when it changes: the task may be reading it as it spins.
    if (!arrived.load(std::memory_order_relaxed)) {
      arrived.store(true, std::memory_order_relaxed);
    }
    return false;
  }
  self = shared;
  return true;
}

void InOrderSequence::Unclaim() noexcept {
  std::shared_ptr<InOrderSequence> released;
  const LibraryLock guard(mutex);
  // The emitter's lock is still held, so no emission has waited since the
  // claim, and the emitter's own reference keeps the sequence alive.
  released.swap(self);
}

void InOrderSequence::StartAfreshInChild() noexcept {
  // Only the emitter's lock guards the sequence here: no task of the child
  // has run it yet, since the first emission in the child is this one.
  new (&mutex) LibraryMutex(LockRetries());
  waiting.AbandonInChild();
  draining.AbandonInChild();
  arrived.store(false, std::memory_order_relaxed);
  // The parent's task that held this reference never runs in the child.
  self.reset();
  generation = ForkGeneration();
}

void InOrderSequence::RunOne(const Emission& emission) noexcept {
  try {
    handler(emission.values);
  } catch (...) {
    const EmissionCount* owner = emission.counted.Owner();
    ReportTaskFailure(owner != nullptr ? &owner->FailureHook() : nullptr,
                      TaskFailure{emission.name, std::current_exception(), false});
  }
}

void InOrderSequence::AwaitForkedRun() const noexcept {
  for (;;) {
    const std::uint32_t seen = forkedRunWord.load(std::memory_order_acquire);
    if (forkedRun.load(std::memory_order_acquire) != this) {
      return;
    }
    WaitOnWord(forkedRunWord, seen, tuning::kForkedRunRecheck);
  }
}

void InOrderSequence::RunFrom(const Emission& first) noexcept {
  // In a child forked from a run of this sequence, the child's first run
  // waits for that one to return, so that the two never overlap.
  AwaitForkedRun();
  const RunningHere mark(this);
  // A run that forks leaves a child on this thread once it returns; what
  // waits there is the parent's, so the child's thread runs none of it.
  const std::uint32_t born = ForkGeneration();
  RunOne(first);
  if (ForkGeneration() != born) {
    EndForkedRun(this);
    return;
  }
  // Released last: it may hold the final reference to the sequence.
  std::shared_ptr<InOrderSequence> keep;
  Waiting released;
  Waiting releasedBatch;
  for (;;) {
    {
      const LibraryLock guard(mutex);
      if (waiting.Empty()) {
        // Still under the claim: the next task may take `draining` as soon
        // as `self` is let go.
        released = waiting.ReleaseIfLarge();
        releasedBatch = draining.ReleaseIfLarge();
        keep.swap(self);
        break;
      }
      waiting.Swap(draining);
      arrived.store(false, std::memory_order_relaxed);
    }
    // Told once per batch rather than per run, so the runner's count costs
    // a burst one write per batch on this side.
    const std::size_t batch = draining.Size();
    while (!draining.Empty()) {
      // Let go of each emission once its run is done, so that it leaves its
      // emitter's count then.
      std::shared_ptr<const Emission> next = draining.PopFront();
      RunOne(*next);
      if (ForkGeneration() != born) {
        LeaveBehind(next);
        EndForkedRun(this);
        return;
      }
      next->counted.FinishRun();
    }
    TaskRunner::Instance().InOrderRan(batch);
    AwaitMore();
  }
}

void InOrderSequence::AwaitMore() const noexcept {
  if (!SpinsForMore()) {
    return;
  }
  // When the task is behind, what waits is taken at once.
  if (arrived.load(std::memory_order_relaxed)) {
    return;
  }
  // As long as the runner's shortest spin: back-to-back emissions come
  // closer than that.
  const auto deadline = Clock::now() + tuning::kMinSpin;
  for (unsigned round = 1; !arrived.load(std::memory_order_relaxed); ++round) {
    if (round % tuning::kSpinRoundsPerCheck == 0 && Clock::now() >= deadline) {
      return;
    }
    CpuRelax();
  }
  // Caught up with a caller emitting back to back, the task would otherwise
  // take one emission per batch, pulling the lock and the ring over to its
  // core and back for each; a moment more gathers a few.
  const auto gathered = Clock::now() + tuning::kInOrderGather;
  for (unsigned round = 1; round % tuning::kSpinRoundsPerCheck != 0 || Clock::now() < gathered;
       ++round) {
    CpuRelax();
  }
}

}  // namespace vorlisk::detail
