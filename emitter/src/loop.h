// Internal to the library: the shared state of a vorlisk::Loop.
#ifndef VORLISK_SRC_LOOP_H_
#define VORLISK_SRC_LOOP_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/fork.h"
#include "base/word_lock.h"
#include "platform/platform.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// A loop's queue, shared by the Loop and by every Executor made from it, so
// that a registration may outlive the loop: once closed, it drops what it
// is given.
//
// Emitting threads push under the mutex; a drainer takes the whole queue at
// once, trading it for the storage of the batch it last ran, so that the
// mutex passes between the two sides once per batch and a steady stream of
// jobs allocates nothing. A drainer looks for work through `nonEmpty`, never
// the mutex, and keeps the spent batch's storage under a mutex of its own,
// so that an emitting thread waits behind a drainer only for the swap. A
// drainer in RunFor sleeps on `arrivals`, which a push bumps only while one
// is registered in `sleepers`.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): fields grouped by who writes them
class LoopCore final : public JobSink {
 public:
  LoopCore();
  ~LoopCore() override = default;
  LoopCore(const LoopCore&) = delete;
  LoopCore& operator=(const LoopCore&) = delete;
  LoopCore(LoopCore&&) = delete;
  LoopCore& operator=(LoopCore&&) = delete;

  // Any thread. Calls the wake handler, after the mutex, when the job found
  // none waiting.
  void Take(Job&& job) override;
  std::size_t RunPending();
  std::size_t RunFor(std::chrono::nanoseconds timeout);
  void SetWakeHandler(std::function<void()> handler);
  // By ~Loop: drops what waits, and what comes later.
  void Close() noexcept;

 private:
  using Jobs = std::vector<Job>;
  using WakeHandler = std::shared_ptr<const std::function<void()>>;

  // In a child after fork(), on its first call there: the parent's jobs
  // stay unrun, and the mutex may have been held by a thread the child lacks.
  void StayInThisProcess() noexcept {
    if (generation.load(std::memory_order_acquire) != ForkGeneration()) [[unlikely]] {
      StartAfreshInChild();
    }
  }
  void StartAfreshInChild() noexcept VORLISK_NO_THREAD_SAFETY_ANALYSIS;
  // What a push found, for Take to act on once the mutex is released.
  struct Arrival {
    bool taken = false;
    bool wakeSleeper = false;
    WakeHandler wake;
  };
  // Moves `job` in unless the loop is closed; may throw std::bad_alloc,
  // leaving `job` as it was.
  Arrival Push(Job& job);
  // True once a job waits, or `deadline` has passed first.
  bool AwaitJob(Clock::time_point deadline);
  // A hint outside the mutex: a job may be taken by another drainer first.
  [[nodiscard]] bool Waiting() const noexcept { return nonEmpty.load(std::memory_order_seq_cst); }
  // Storage for the next batch to swap in, kept by the drainers alone.
  Jobs TakeSpare();
  void KeepSpare(Jobs& drained);

  // Read by every push and every job run, and written about once in the
  // loop's life: apart from the lines the two sides write.
  alignas(kCacheLine) std::atomic<bool> closed{false};
  std::atomic<std::uint32_t> generation;
  alignas(kCacheLine) WordLock mutex;
  Jobs waiting VORLISK_GUARDED_BY(mutex);
  WakeHandler wake VORLISK_GUARDED_BY(mutex);
  // Whether `waiting` holds a job; written under the mutex.
  std::atomic<bool> nonEmpty{false};
  alignas(kCacheLine) WordLock spareMutex;
  // Storage of a drained batch, for the next one to take.
  Jobs spare VORLISK_GUARDED_BY(spareMutex);
  alignas(kCacheLine) std::atomic<std::uint32_t> sleepers{0};
  WaitWord arrivals{0};
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_LOOP_H_
