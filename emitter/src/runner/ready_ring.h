// Internal to the library: the oldest waiting tasks, which workers take
// without the runner's lock.
#ifndef VORLISK_SRC_RUNNER_READY_RING_H_
#define VORLISK_SRC_RUNNER_READY_RING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "runner/task_queue.h"

namespace vorlisk::detail {

// The front of the line: a few of the oldest waiting tasks, moved here from
// the queue's front by whoever holds the runner's lock, and taken one at a
// time, oldest first, by workers coming free without the lock (TryPop) or
// by a holder of the lock. Every taker claims the head with one
// compare-and-swap. Whoever looks at the line for the watcher first takes
// every task back into the queue's front (Reclaim), so that a task here
// waits in the watcher's sight as one in the queue does; a worker that has
// not claimed its task before a reclaim began leaves it to the reclaim, so
// no task passes an older one.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): on purpose, see tail
class ReadyRing {
 public:
  // `slots`: a power of two.
  explicit ReadyRing(std::size_t slots);

  // Under the runner's lock: how many more tasks fit.
  [[nodiscard]] std::size_t Room() const noexcept;
  // Under the runner's lock: no task is here (none can arrive without it).
  [[nodiscard]] bool Empty() const noexcept {
    return !ring || tail == head.load(std::memory_order_acquire);
  }
  // Under the runner's lock: how many tasks are here, some perhaps being
  // taken as it looks.
  [[nodiscard]] std::size_t Size() const noexcept {
    return ring ? static_cast<std::size_t>(tail - head.load(std::memory_order_acquire)) : 0;
  }
  // Under the runner's lock, while Room() is not zero: the newest task.
  void Push(Task&& task) noexcept;
  // Any thread: the oldest task into `into` (which must be empty); false
  // when none is here or a reclaim has begun.
  bool TryPop(Task& into) noexcept;
  // Under the runner's lock: the oldest task, counted as taken under it.
  bool PopLocked(Task& into) noexcept;
  // Under the runner's lock: every task back into the queue's front, in
  // their order, without allocating. Returns how many.
  std::size_t ReclaimInto(TaskQueue& queue) noexcept;
  // Under the runner's lock: how many tasks workers have taken without it
  // since the ring began; each followed the finished task of a worker.
  [[nodiscard]] std::uint64_t PoppedWithoutLock() const noexcept {
    return head.load(std::memory_order_acquire) - poppedUnderLock;
  }
  // In the child after fork(), with the lock held: the parent's tasks are
  // left behind undestroyed, and the ring starts empty.
  void AbandonInChild() noexcept;

 private:
  struct alignas(kCacheLine) Slot {
    // The position plus one once the task is in; plus the ring's size once
    // taken, for the next lap.
    std::atomic<std::uint64_t> sequence{0};
    Task task;
  };
  void Reset() noexcept;
  // Claims the head when `respectReclaim` allows; see TryPop.
  bool Claim(Task& into, bool respectReclaim) noexcept;

  const std::size_t mask;
  std::unique_ptr<Slot[]> ring;
  // Set for the span of a reclaim; read by every TryPop after it has seen a
  // task, before it claims it.
  alignas(kCacheLine) std::atomic<bool> reclaiming{false};
  alignas(kCacheLine) std::atomic<std::uint64_t> head{0};
  // Only under the runner's lock.
  alignas(kCacheLine) std::uint64_t tail = 0;
  std::uint64_t poppedUnderLock = 0;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_READY_RING_H_
