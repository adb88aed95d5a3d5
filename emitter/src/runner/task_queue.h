// Internal to the library: the tasks of Emit, and the queue in which they
// wait for a worker.
#ifndef VORLISK_SRC_RUNNER_TASK_QUEUE_H_
#define VORLISK_SRC_RUNNER_TASK_QUEUE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "emission.h"
#include "runner/tuning.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

struct Task {
  Callback handler;
  std::shared_ptr<const Emission> emission;
  // Registered with Once: a failure hook is told.
  bool oneShot = false;

  // Every hand-over of a task is a swap: it cannot throw or allocate.
  void Swap(Task& other) noexcept {
    handler.swap(other.handler);
    emission.swap(other.emission);
    std::swap(oneShot, other.oneShot);
  }
};

// First in, first out, in a ring that doubles when full and otherwise never
// allocates, so a steady stream of tasks costs no allocation.
class TaskQueue {
 public:
  [[nodiscard]] bool Empty() const noexcept { return count == 0; }
  [[nodiscard]] std::size_t Size() const noexcept { return count; }
  // Positions in the stream of tasks: how many have left the front, and how
  // many have ever been pushed. A task pushed at End() is still waiting
  // while Taken() is not past it.
  [[nodiscard]] std::uint64_t Taken() const noexcept { return taken; }
  [[nodiscard]] std::uint64_t End() const noexcept { return taken + count; }
  // Makes room for `extra` more tasks; may throw std::bad_alloc. Room for
  // tuning::kReadySlots more is kept beyond every push, so that the ready
  // ring's tasks can always go back to the front without an allocation.
  void Reserve(std::size_t extra);
  // Tasks that fit before the ring must grow, beyond the room kept back.
  [[nodiscard]] std::size_t Room() const noexcept {
    return slots.size() > count + kKeptBack ? slots.size() - count - kKeptBack : 0;
  }
  // Tasks that PushFront can put back without growing.
  [[nodiscard]] std::size_t FrontRoom() const noexcept { return slots.size() - count; }
  // Takes `handler` only once room is certain, so a failed allocation leaves
  // the caller's handler as it was.
  void PushBack(Callback&& handler, const std::shared_ptr<const Emission>& emission, bool oneShot);
  // Only while Room() is not zero.
  void PushBack(Task&& task) noexcept;
  // Puts back the task just taken with PopFront, into the slot it left.
  void PushFront(Task&& task) noexcept;
  Task PopFront() noexcept;
  // A drained ring that grew large during a burst is handed over, to be
  // freed outside the lock.
  std::vector<Task> ReleaseIfLarge() noexcept;
  // In the child after fork(): the waiting tasks belong to the parent's
  // emissions, which the parent runs. They are left behind unrun and
  // undestroyed, since destroying a handler or a value could act on
  // something the parent shares, and the queue starts empty.
  void AbandonInChild() noexcept;

 private:
  static constexpr std::size_t kKeptBack = tuning::kReadySlots;

  std::vector<Task> slots;
  std::size_t head = 0;
  std::size_t count = 0;
  std::uint64_t taken = 0;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_TASK_QUEUE_H_
