// Internal to the library: the way in for the tasks of Emit that need no
// wake, put in without the runner's lock.
#ifndef VORLISK_SRC_RUNNER_INGRESS_H_
#define VORLISK_SRC_RUNNER_INGRESS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "emission.h"
#include "platform/platform.h"
#include "runner/task_queue.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// A bounded ring that any number of emitting threads push to, each claiming
// a slot and then publishing it, and that whoever holds the runner's lock
// drains, in the order the slots were claimed, into the runner's queue. It
// is open only while the runner needs no wake for a new task (see
// TaskRunner::ingress); a pusher looks again after publishing, and the
// thread that closes it drains after closing, so a task pushed while it
// closes is drained by one of the two (both steps are sequentially
// consistent). A full ring sends the pusher to the lock.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): on purpose, see open
class Ingress {
 public:
  // `slots`: a power of two.
  explicit Ingress(std::size_t slots);

  [[nodiscard]] bool IsOpen() const noexcept { return open.load(std::memory_order_seq_cst); }
  // Under the runner's lock.
  void Open() noexcept {
    if (ring) {
      open.store(true, std::memory_order_seq_cst);
    }
  }
  void Close() noexcept { open.store(false, std::memory_order_seq_cst); }

  // Any thread, without the lock. Takes `handler` only when it returns true;
  // false when the ring is full.
  bool TryPush(Callback& handler, const std::shared_ptr<const Emission>& emission,
               bool oneShot) noexcept;
  // Under the runner's lock: moves the published tasks, oldest first, into
  // `queue`, as many as it has room for (growing it when it can), stopping
  // at the first slot claimed but not yet published. Returns how many moved.
  std::size_t DrainInto(TaskQueue& queue) noexcept;
  // As DrainInto, but first waits out every push claimed by now that is
  // not yet published, so that a task queued next goes behind all of them.
  // Stops short only when the queue has no room.
  std::size_t DrainAllClaimedInto(TaskQueue& queue) noexcept;
  // In the child after fork(), with the lock held: the ring, with the
  // parent's tasks in it and perhaps a slot claimed by a thread that does
  // not exist in the child, is left behind undestroyed (LeaveBehind), and a
  // new one starts empty and closed.
  void AbandonInChild() noexcept;

 private:
  struct alignas(kCacheLine) Slot {
    // The claim's position plus one once published; plus the ring's size
    // once drained, for the next lap.
    std::atomic<std::uint64_t> sequence{0};
    Task task;
  };
  void Reset() noexcept;

  // Read by every pusher twice per task and written rarely, like the two
  // after it: kept off the lines of the claims and of the drains.
  std::atomic<bool> open{false};
  const std::size_t mask;
  std::unique_ptr<Slot[]> ring;
  alignas(kCacheLine) std::atomic<std::uint64_t> claimed{0};
  // Only under the runner's lock.
  alignas(kCacheLine) std::uint64_t drained = 0;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_INGRESS_H_
