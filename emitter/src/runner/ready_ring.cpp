#include "runner/ready_ring.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <new>
#include <span>

#include "base/check.h"
#include "base/fork.h"
#include "runner/tuning.h"

namespace vorlisk::detail {

ReadyRing::ReadyRing(std::size_t slots) : mask(slots - 1), ring(std::make_unique<Slot[]>(slots)) {
  VORLISK_ASSERT(slots != 0 && (slots & mask) == 0 && slots <= tuning::kReadySlots,
                 "the ready ring's size is a power of two, and a take-back holds it whole");
  Reset();
}

void ReadyRing::Reset() noexcept {
  for (std::size_t i = 0; ring && i <= mask; ++i) {
    ring[i].sequence.store(i, std::memory_order_relaxed);
  }
  head.store(0, std::memory_order_relaxed);
  tail = 0;
  poppedUnderLock = 0;
}

std::size_t ReadyRing::Room() const noexcept { return ring ? mask + 1 - Size() : 0; }

void ReadyRing::Push(Task&& task) noexcept {
  Slot& slot = ring[tail & mask];
  // Room() saw the head past this slot's last task, and its taker lets go
  // of the slot only after moving the task out.
  while (slot.sequence.load(std::memory_order_acquire) != tail) {
    YieldCore();
  }
  slot.task.Swap(task);
  slot.sequence.store(tail + 1, std::memory_order_release);
  ++tail;
}

bool ReadyRing::Claim(Task& into, bool respectReclaim) noexcept {
  std::uint64_t position = head.load(std::memory_order_acquire);
  for (;;) {
    Slot& slot = ring[position & mask];
    const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
    if (sequence != position + 1) {
      if (sequence <= position) {
        return false;  // nothing here
      }
      position = head.load(std::memory_order_acquire);  // taken meanwhile
      continue;
    }
    // A reclaim marks itself before its first claim, so a worker that lost
    // a claim to it sees the mark when it looks again.
    if (respectReclaim && reclaiming.load(std::memory_order_seq_cst)) {
      return false;
    }
    if (head.compare_exchange_weak(position, position + 1, std::memory_order_acq_rel,
                                   std::memory_order_acquire)) {
      into.Swap(slot.task);
      slot.sequence.store(position + mask + 1, std::memory_order_release);
      return true;
    }
  }
}

bool ReadyRing::TryPop(Task& into) noexcept { return ring && Claim(into, true); }

bool ReadyRing::PopLocked(Task& into) noexcept {
  if (!ring || !Claim(into, false)) {
    return false;
  }
  ++poppedUnderLock;
  return true;
}

std::size_t ReadyRing::ReclaimInto(TaskQueue& queue) noexcept {
  if (Empty()) {
    return 0;
  }
  // Every push into the queue leaves room for a whole ring (TaskQueue::
  // Reserve), and each task here left a slot there: nothing to allocate.
  VORLISK_ASSERT(queue.FrontRoom() >= Size(), "the queue has room to take the ready ring back");
  reclaiming.store(true, std::memory_order_seq_cst);
  std::array<Task, tuning::kReadySlots> taken;
  std::size_t count = 0;
  for (Task& slot : taken) {
    if (!Claim(slot, false)) {
      break;
    }
    ++count;
  }
  poppedUnderLock += count;
  // Newest first, so that the oldest ends at the front.
  const std::span<Task> claimed(taken.data(), count);
  std::reverse(claimed.begin(), claimed.end());
  for (Task& task : claimed) {
    queue.PushFront(std::move(task));
  }
  reclaiming.store(false, std::memory_order_seq_cst);
  return count;
}

void ReadyRing::AbandonInChild() noexcept {
  LeaveBehind(ring);
  ring.reset(new (std::nothrow) Slot[mask + 1]);
  reclaiming.store(false, std::memory_order_relaxed);
  // Without room for a new ring none is used; the counts start afresh
  // either way, as the runner folded them in before.
  Reset();
}

}  // namespace vorlisk::detail
