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

std::uint32_t GenerationOf(std::uint64_t state) noexcept {
  return static_cast<std::uint32_t>(state >> 32U);
}

}  // namespace

std::uint32_t EmissionCount::Add() noexcept {
  const std::uint32_t now = ForkGeneration();
  std::uint64_t old = state.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    next = GenerationOf(old) == now ? old + 1 : ((std::uint64_t{now} << 32U) | 1U);
  } while (!state.compare_exchange_weak(old, next, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  return now;
}

void EmissionCount::Finish(std::uint32_t generation) noexcept {
  std::uint64_t old = state.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(old) != generation) {
      return;  // counted before a fork, in the parent
    }
  } while (!state.compare_exchange_weak(old, old - 1, std::memory_order_seq_cst,
                                        std::memory_order_relaxed));
  if ((old & kCountMask) == 1 && waiters.load(std::memory_order_seq_cst) != 0) {
    quietWord.fetch_add(1, std::memory_order_release);
    WakeAll(quietWord);
  }
}

void EmissionCount::AddRun(std::uint32_t generation) noexcept {
  std::uint64_t old = runs.load(std::memory_order_relaxed);
  std::uint64_t next = 0;
  do {
    if (generation != ForkGeneration()) {
      return;  // an emission of the parent's, carried over by a fork
    }
    next = GenerationOf(old) == generation ? old + 1 : ((std::uint64_t{generation} << 32U) | 1U);
  } while (!runs.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

void EmissionCount::FinishRun(std::uint32_t generation) noexcept {
  std::uint64_t old = runs.load(std::memory_order_relaxed);
  do {
    if (GenerationOf(old) != generation) {
      return;  // counted before a fork, in the parent
    }
    VORLISK_ASSERT((old & kCountMask) != 0, "a run finishes only once it was counted");
  } while (!runs.compare_exchange_weak(old, old - 1, std::memory_order_release,
                                       std::memory_order_relaxed));
}

std::uint64_t EmissionCount::PendingRuns() const noexcept {
  const std::uint64_t now = runs.load(std::memory_order_acquire);
  return GenerationOf(now) == ForkGeneration() ? now & kCountMask : 0;
}

bool EmissionCount::Quiet() const noexcept {
  const std::uint64_t now = state.load(std::memory_order_seq_cst);
  return (now & kCountMask) == 0 || GenerationOf(now) != ForkGeneration();
}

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
