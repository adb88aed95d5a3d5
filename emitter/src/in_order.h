// Internal to the library: the runs of one in-order registration, one at a
// time, in the order of their emissions.
#ifndef VORLISK_SRC_IN_ORDER_H_
#define VORLISK_SRC_IN_ORDER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/library_mutex.h"
#include "emission.h"
#include "platform/platform.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// The emissions that wait for a registration's run, first in, first out, in
// a ring that doubles when full: a waiting run costs one shared pointer.
class EmissionRing {
 public:
  [[nodiscard]] bool Empty() const noexcept { return count == 0; }
  [[nodiscard]] std::size_t Size() const noexcept { return count; }
  // May throw std::bad_alloc, leaving the ring as it was.
  void PushBack(const std::shared_ptr<const Emission>& emission);
  std::shared_ptr<const Emission> PopFront() noexcept;
  // Each ring keeps its storage, so two that trade places allocate nothing.
  void Swap(EmissionRing& other) noexcept {
    slots.swap(other.slots);
    std::swap(head, other.head);
    std::swap(count, other.count);
  }
  // A drained ring that grew large during a burst is handed over, to be
  // freed outside the lock.
  std::vector<std::shared_ptr<const Emission>> ReleaseIfLarge() noexcept;
  // In the child after fork(): what waits belongs to the parent's emissions,
  // so it is left behind unrun and undestroyed, and the ring starts empty.
  void AbandonInChild() noexcept;

 private:
  std::vector<std::shared_ptr<const Emission>> slots;
  std::size_t head = 0;
  std::size_t count = 0;
};

// One in-order registration: its own copy of the handler, which only its
// runs call, and the emissions waiting for it. Made by On and shared with
// the task that runs it, so it outlives the emitter while runs remain.
//
// At most one task runs the sequence at a time: the Emit that finds it idle
// starts one, which runs its emission and then every emission that arrived
// meanwhile, until none waits. Emit pushes under the emitter's lock, so the
// ring holds the emissions in the order in which they took it. The task
// takes the whole ring at once, trading it for its emptied one, so that the
// lock passes between it and the emitting threads once per batch rather
// than once per run. Having run a batch, it waits a moment for the next
// emission before it lets the claim go, since a caller emitting back to back
// would otherwise start a task for nearly every run; once one arrives, it
// waits a moment more (tuning::kInOrderGather), so that a batch is seldom
// a single emission.
// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): on purpose, see the fields
class InOrderSequence {
 public:
  explicit InOrderSequence(Callback callback);
  ~InOrderSequence() = default;
  InOrderSequence(const InOrderSequence&) = delete;
  InOrderSequence& operator=(const InOrderSequence&) = delete;
  InOrderSequence(InOrderSequence&&) = delete;
  InOrderSequence& operator=(InOrderSequence&&) = delete;

  // Under the emitter's lock. Starts `emission`'s run through `batch` when
  // the sequence is idle, or leaves it waiting for the run before it. When
  // the task cannot be started, throws as Batch::Start does and leaves the
  // sequence as it was.
  template <typename Batch>
  static void Deliver(const std::shared_ptr<InOrderSequence>& sequence, Batch& batch,
                      const std::shared_ptr<const Emission>& emission) {
    if (sequence->Enqueue(sequence, emission)) {
      try {
        batch.Start(Callback(Runs{sequence.get(), emission.get()}), emission, /*oneShot=*/false);
      } catch (...) {
        sequence->Unclaim();
        throw;
      }
    }
  }

 private:
  // The task's callable: two pointers, so that it fits in the Callback
  // itself and starting a run allocates nothing. The sequence keeps itself
  // alive while a task runs it (`self`); the task holds its emission, which
  // a failure hook is told the name of.
  struct Runs {
    InOrderSequence* sequence;
    const Emission* first;
    void operator()(const ValueList& /*values*/) const noexcept { sequence->RunFrom(*first); }
  };

  // True when the sequence was idle and is now claimed by the caller's
  // task; otherwise `emission` waits.
  bool Enqueue(const std::shared_ptr<InOrderSequence>& shared,
               const std::shared_ptr<const Emission>& emission);
  void Unclaim() noexcept;
  // The task's body: `first`, then whatever waits, one run at a time.
  void RunFrom(const Emission& first) noexcept;
  void RunOne(const Emission& emission) noexcept;
  // Returns once no run of this sequence that a fork carried into this
  // process is still going.
  void AwaitForkedRun() const noexcept;
  // Spins briefly, without the lock, until an emission waits.
  void AwaitMore() const noexcept;
  // In a child after fork(), on the first emission there: the parent's task
  // that ran the sequence does not exist, and its lock may have been held.
  void StartAfreshInChild() noexcept VORLISK_NO_THREAD_SAFETY_ANALYSIS;

  // Read by each run; the lines below are written by the emitting threads
  // or by the task, each on a cache line of its own, so that neither side's
  // writes pull the other's line away from it.
  const Callback handler;
  alignas(kCacheLine) LibraryMutex mutex;
  EmissionRing waiting VORLISK_GUARDED_BY(mutex);
  // Set while a task runs the sequence, which it keeps alive.
  std::shared_ptr<InOrderSequence> self VORLISK_GUARDED_BY(mutex);
  // The fork generation of the last emission; read and written under the
  // emitter's lock only.
  std::uint32_t generation;
  // The batch being run: touched only by the task that holds the claim.
  alignas(kCacheLine) EmissionRing draining;
  // Set with a push, cleared when the task takes the ring: a hint the task
  // reads without the lock, so that its wait for more leaves the lock to the
  // emitting threads.
  alignas(kCacheLine) std::atomic<bool> arrived{false};
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_IN_ORDER_H_
