#include "loop.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "base/fork.h"
#include "platform/clock.h"
#include "platform/platform.h"
#include "runner/tuning.h"

namespace vorlisk {
namespace detail {
namespace {

// Contended only for a push or a batch's take.
int LockRetries() {
  static const int retries = AllowedCores() > 1 ? tuning::kLockRetries : 0;
  return retries;
}

// Marks a core whose child is being started afresh by another thread.
constexpr std::uint32_t kStartingAfresh = std::numeric_limits<std::uint32_t>::max();

Clock::time_point DeadlineAfter(std::chrono::nanoseconds timeout) {
  const auto now = Clock::now();
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return now;
  }
  // A timeout too long for the clock waits as long as it takes.
  if (timeout >= Clock::time_point::max() - now) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

}  // namespace

// Its Take throws only before the job is queued (std::bad_alloc) or after
// (a wake handler), and drops a job only for a closed loop, not throwing.
LoopCore::LoopCore()
    : JobSink(/*reportsItsOwnLosses=*/true),
      generation(ForkGeneration()),
      mutex(LockRetries()),
      spareMutex(LockRetries()) {}

void LoopCore::StartAfreshInChild() noexcept {
  const std::uint32_t now = ForkGeneration();
  std::uint32_t seen = generation.load(std::memory_order_acquire);
  while (seen != now) {
    if (seen != kStartingAfresh &&
        generation.compare_exchange_weak(seen, kStartingAfresh, std::memory_order_acq_rel)) {
      // Only this thread touches the core until the generation is stored.
      new (&mutex) WordLock(LockRetries());
      new (&spareMutex) WordLock(LockRetries());
      LeaveBehindEach(waiting);
      LeaveBehindEach(spare);
      nonEmpty.store(false, std::memory_order_relaxed);
      sleepers.store(0, std::memory_order_relaxed);
      generation.store(now, std::memory_order_release);
      return;
    }
    CpuRelax();
    seen = generation.load(std::memory_order_acquire);
  }
}

void LoopCore::Take(Job&& job) {
  StayInThisProcess();
  const Arrival arrival = Push(job);
  if (!arrival.taken) {
    const Job lost(std::move(job));  // reported as it goes
    return;
  }
  if (arrival.wakeSleeper) {
    arrivals.fetch_add(1, std::memory_order_release);
    WakeOne(arrivals);
  }
  if (arrival.wake) {
    (*arrival.wake)();
  }
}

LoopCore::Arrival LoopCore::Push(Job& job) {
  Arrival arrival;
  const WordLockGuard guard(mutex);
  if (closed.load(std::memory_order_relaxed)) {
    return arrival;
  }
  const bool wasEmpty = waiting.empty();
  waiting.push_back(std::move(job));
  arrival.taken = true;
  if (waiting.size() < waiting.capacity()) {
    // The next push's slot, which a drainer's run of an earlier batch in
    // this storage touched last.
    PrefetchForWrite(std::to_address(waiting.end()));
  }
  if (wasEmpty) {
    // Before `sleepers` is read, as a sleeper registers before it looks here.
    nonEmpty.store(true, std::memory_order_seq_cst);
    arrival.wake = wake;
    arrival.wakeSleeper = sleepers.load(std::memory_order_seq_cst) != 0;
  }
  return arrival;
}

LoopCore::Jobs LoopCore::TakeSpare() {
  Jobs storage;
  const WordLockGuard guard(spareMutex);
  storage.swap(spare);
  return storage;
}

void LoopCore::KeepSpare(Jobs& drained) {
  drained.clear();
  const WordLockGuard guard(spareMutex);
  if (spare.capacity() < drained.capacity()) {
    spare.swap(drained);
  }
}

std::size_t LoopCore::RunPending() {
  StayInThisProcess();
  if (!Waiting()) {
    return 0;
  }
  Jobs batch = TakeSpare();
  {
    const WordLockGuard guard(mutex);
    batch.swap(waiting);
    nonEmpty.store(false, std::memory_order_relaxed);
  }
  if (batch.empty()) {
    KeepSpare(batch);  // another drainer took it first
    return 0;
  }
  // A job that forks leaves a child on this thread; the rest of the batch
  // is the parent's, and the child's loop does not run it.
  const std::uint32_t born = ForkGeneration();
  std::size_t ran = 0;
  for (Job& job : batch) {
    job();
    ++ran;
    if (ForkGeneration() != born) {
      LeaveBehindEach(batch);
      return ran;
    }
    if (closed.load(std::memory_order_acquire)) {
      break;  // a job destroyed the loop: the rest is dropped
    }
  }
  KeepSpare(batch);
  return ran;
}

bool LoopCore::AwaitJob(Clock::time_point deadline) {
  if (Waiting()) {
    return true;
  }
  // Registered before the queue is looked at again, so that a push either
  // is seen or sees the sleeper and bumps the word.
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  bool found = false;
  for (;;) {
    const std::uint32_t seen = arrivals.load(std::memory_order_acquire);
    if (Waiting()) {
      found = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      break;
    }
    WaitOnWord(arrivals, seen, deadline - now);
  }
  sleepers.fetch_sub(1, std::memory_order_relaxed);
  return found;
}

std::size_t LoopCore::RunFor(std::chrono::nanoseconds timeout) {
  StayInThisProcess();
  const auto deadline = DeadlineAfter(timeout);
  // Another drainer may take what woke this one; then it waits on.
  for (;;) {
    if (!AwaitJob(deadline)) {
      return 0;
    }
    if (const std::size_t ran = RunPending(); ran != 0) {
      return ran;
    }
  }
}

void LoopCore::SetWakeHandler(std::function<void()> handler) {
  WakeHandler next =
      handler ? std::make_shared<const std::function<void()>>(std::move(handler)) : nullptr;
  StayInThisProcess();
  const WordLockGuard guard(mutex);
  wake.swap(next);
}

void LoopCore::Close() noexcept {
  StayInThisProcess();
  Jobs dropped;
  WakeHandler gone;
  {
    const WordLockGuard guard(mutex);
    closed.store(true, std::memory_order_release);
    dropped.swap(waiting);
    nonEmpty.store(false, std::memory_order_relaxed);
    gone.swap(wake);
  }
  // `dropped` goes here, outside the lock: each job reports itself.
}

}  // namespace detail

Loop::Loop() : core(std::make_shared<detail::LoopCore>()) {}

Loop::~Loop() { core->Close(); }

std::size_t Loop::RunPending() {
  // A job may destroy this loop; the core lives on until the batch is done.
  const std::shared_ptr<detail::LoopCore> keep = core;
  return keep->RunPending();
}

std::size_t Loop::RunFor(std::chrono::nanoseconds timeout) {
  const std::shared_ptr<detail::LoopCore> keep = core;
  return keep->RunFor(timeout);
}

void Loop::SetWakeHandler(std::function<void()> handler) {
  core->SetWakeHandler(std::move(handler));
}

Executor::Executor(Loop& loop) : sink(loop.core) {}

}  // namespace vorlisk
