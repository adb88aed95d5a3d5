#include "emission_count.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/check.h"
#include "base/fork.h"
#include "platform/platform.h"

namespace vorlisk::detail {
namespace {

// Initial-exec, as the EmitSync frames in emitter.cpp: set twice per task.
__attribute__((tls_model("initial-exec"))) thread_local const EmissionCount* runningTaskOf =
    nullptr;

constexpr std::uint64_t kCountMask = 0xffff'ffffU;

std::uint32_t GenerationOf(std::uint64_t tally) noexcept {
  return static_cast<std::uint32_t>(tally >> 32U);
}

// What `tally` counts in generation `now`.
std::uint32_t CountIn(std::uint64_t tally, std::uint32_t now) noexcept {
  return GenerationOf(tally) == now ? static_cast<std::uint32_t>(tally & kCountMask) : 0U;
}

std::uint64_t TallyOf(std::uint32_t generation, std::uint32_t count) noexcept {
  return (std::uint64_t{generation} << 32U) | count;
}

// Counts one more in `tally` for `generation`, unless that generation is
// not the process's own (an emission of the parent's, carried over by a
// fork), which counts nowhere. A tally of an older generation starts again.
// False when it counted nowhere.
bool CountOne(std::atomic<std::uint64_t>& tally, std::uint32_t generation,
              std::memory_order order) noexcept {
  std::uint64_t old = tally.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    if (GenerationOf(old) == generation) {
      next = TallyOf(generation, CountIn(old, generation) + 1U);
    } else if (generation == ForkGeneration()) {
      next = TallyOf(generation, 1U);
    } else {
      return false;
    }
  } while (!tally.compare_exchange_weak(old, next, order, std::memory_order_relaxed));
  return true;
}

// Unfinished, in the process's generation: the finishing side is read
// first, so that the emitting side read after it covers every emission it
// counts, and a zero was true at the moment of the first read.
std::uint32_t Unfinished(const std::atomic<std::uint64_t>& begun,
                         const std::atomic<std::uint64_t>& ended) noexcept {
  const std::uint32_t now = ForkGeneration();
  const std::uint32_t done = CountIn(ended.load(std::memory_order_seq_cst), now);
  const std::uint32_t taken = CountIn(begun.load(std::memory_order_seq_cst), now);
  return taken - done;
}

}  // namespace

std::shared_ptr<EmissionCount> EmissionCount::MakeForEmitter() {
  struct EmitterGone {
    void operator()(EmissionCount* count) const noexcept { count->EndEmitterHold(); }
  };
  return {new EmissionCount(), EmitterGone()};
}

void EmissionCount::EndEmitterHold() noexcept {
  // No emission takes a hold any more: the bias gives way to the holds
  // taken, so that what is left counts exactly the emissions still held.
  const std::uint64_t taken = holds.load(std::memory_order_relaxed);
  const std::uint64_t left =
      holdsLeft.fetch_add(taken - kEmitterBias, std::memory_order_acq_rel) + taken - kEmitterBias;
  if (left == 0) {
    delete this;
  }
}

void EmissionCount::Release() noexcept {
  if (holdsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

std::uint32_t EmissionCount::Add() noexcept {
  holds.fetch_add(1, std::memory_order_relaxed);
  const std::uint32_t now = ForkGeneration();
  CountOne(started, now, std::memory_order_seq_cst);
  return now;
}

void EmissionCount::Finish(std::uint32_t generation) noexcept {
  // An emission counted before a fork, in the parent, counts nowhere, but
  // its hold ends all the same.
  if (CountOne(finished, generation, std::memory_order_seq_cst) &&
      waiters.load(std::memory_order_seq_cst) != 0 && Quiet()) {
    quietWord.fetch_add(1, std::memory_order_release);
    WakeAll(quietWord);
  }
  Release();
}

void EmissionCount::AddRun(std::uint32_t generation) noexcept {
  if (generation == ForkGeneration()) {
    CountOne(runsTaken, generation, std::memory_order_relaxed);
  }
}

void EmissionCount::FinishRun(std::uint32_t generation) noexcept {
  VORLISK_ASSERT(generation != ForkGeneration() || Unfinished(runsTaken, runsFinished) != 0,
                 "a run finishes only once it was counted");
  CountOne(runsFinished, generation, std::memory_order_release);
}

std::uint64_t EmissionCount::PendingRuns() const noexcept {
  return Unfinished(runsTaken, runsFinished);
}

bool EmissionCount::Quiet() const noexcept { return Unfinished(started, finished) == 0; }

bool EmissionCount::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (Quiet()) {
    return true;
  }
  // Registered before the count is read again, so a Finish that reaches
  // zero either sees the waiter or is seen by it.
  waiters.fetch_add(1, std::memory_order_seq_cst);
  bool quiet = false;
  for (;;) {
    const std::uint32_t seen = quietWord.load(std::memory_order_acquire);
    quiet = Quiet();
    const auto now = std::chrono::steady_clock::now();
    if (quiet || now >= deadline) {
      break;
    }
    WaitOnWord(quietWord, seen, deadline - now);
  }
  waiters.fetch_sub(1, std::memory_order_relaxed);
  return quiet;
}

void EmissionCount::Wait() {
  while (!WaitUntil(std::chrono::steady_clock::now() + std::chrono::hours(24))) {
  }
}

RunningTask::RunningTask(const EmissionCount* owner) noexcept : outer(runningTaskOf) {
  runningTaskOf = owner;
}

RunningTask::~RunningTask() { runningTaskOf = outer; }

const EmissionCount* RunningTask::Current() noexcept { return runningTaskOf; }

}  // namespace vorlisk::detail
