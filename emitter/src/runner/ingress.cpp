#include "runner/ingress.h"

#include <cstdint>
#include <new>

#include "base/check.h"
#include "base/fork.h"

namespace vorlisk::detail {

Ingress::Ingress(std::size_t slots) : mask(slots - 1), ring(std::make_unique<Slot[]>(slots)) {
  VORLISK_ASSERT(slots != 0 && (slots & mask) == 0, "the ingress ring's size is a power of two");
  Reset();
}

void Ingress::Reset() noexcept {
  for (std::size_t i = 0; i <= mask; ++i) {
    ring[i].sequence.store(i, std::memory_order_relaxed);
  }
  claimed.store(0, std::memory_order_relaxed);
  drained = 0;
}

bool Ingress::TryPush(Callback& handler, const std::shared_ptr<const Emission>& emission,
                      bool oneShot) noexcept {
  std::uint64_t position = claimed.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = &ring[position & mask];
    const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    if (sequence == position) {
      if (claimed.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
        break;
      }
    } else if (sequence < position) {
      return false;  // not drained since the last lap: full
    } else {
      position = claimed.load(std::memory_order_relaxed);
    }
  }
  slot->task.handler.swap(handler);
  slot->task.emission = emission;
  slot->task.oneShot = oneShot;
  slot->sequence.store(position + 1, std::memory_order_seq_cst);
  return true;
}

std::size_t Ingress::DrainInto(TaskQueue& queue) noexcept {
  const std::uint64_t waiting = claimed.load(std::memory_order_relaxed) - drained;
  if (waiting == 0) {
    return 0;
  }
  try {
    queue.Reserve(static_cast<std::size_t>(waiting));
  } catch (const std::bad_alloc&) {
    // Only what fits moves now; the rest waits for room, still counted.
  }
  std::size_t moved = 0;
  while (queue.Room() > 0) {
    Slot& slot = ring[drained & mask];
    if (slot.sequence.load(std::memory_order_seq_cst) != drained + 1) {
      break;
    }
    queue.PushBack(std::move(slot.task));
    slot.sequence.store(drained + mask + 1, std::memory_order_release);
    ++drained;
    ++moved;
  }
  return moved;
}

std::size_t Ingress::DrainAllClaimedInto(TaskQueue& queue) noexcept {
  const std::uint64_t target = claimed.load(std::memory_order_seq_cst);
  std::size_t moved = DrainInto(queue);
  while (drained < target && queue.Room() > 0) {
    // A pusher between its claim and its publish: it takes no lock and runs
    // no code of the caller's there, so it gets through; it only needs a core.
    YieldCore();
    moved += DrainInto(queue);
  }
  return moved;
}

void Ingress::AbandonInChild() noexcept {
  Close();
  // Moved out whole: destroying a handler or a value of the parent's could
  // act on something the parent shares.
  LeaveBehind(ring);
  // Without room for a new ring the ingress stays closed, and every task
  // goes through the lock.
  ring.reset(new (std::nothrow) Slot[mask + 1]);
  if (ring) {
    Reset();
  }
}

}  // namespace vorlisk::detail
