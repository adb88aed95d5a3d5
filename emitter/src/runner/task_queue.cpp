#include "runner/task_queue.h"

#include <algorithm>
#include <new>
#include <utility>

#include "base/check.h"
#include "base/fork.h"
#include "runner/tuning.h"

namespace vorlisk::detail {

void TaskQueue::Reserve(std::size_t extra) {
  const std::size_t needed = count + extra + kKeptBack;
  if (needed <= slots.size()) {
    return;
  }
  std::size_t capacity = std::max<std::size_t>(tuning::kFirstSlots, slots.size() * 2);
  while (capacity < needed) {
    capacity *= 2;
  }
  std::vector<Task> grown(capacity);
  for (std::size_t i = 0; i < count; ++i) {
    grown[i].Swap(slots[(head + i) & (slots.size() - 1)]);
  }
  slots.swap(grown);
  head = 0;
}

void TaskQueue::PushBack(Callback&& handler, const std::shared_ptr<const Emission>& emission,
                         bool oneShot) {
  Reserve(1);
  Task& slot = slots[(head + count) & (slots.size() - 1)];
  slot.handler.swap(handler);
  slot.emission = emission;
  slot.oneShot = oneShot;
  ++count;
}

void TaskQueue::PushBack(Task&& task) noexcept {
  VORLISK_ASSERT(count < slots.size(), "a task is pushed without growing only into room");
  slots[(head + count) & (slots.size() - 1)].Swap(task);
  ++count;
}

void TaskQueue::PushFront(Task&& task) noexcept {
  VORLISK_ASSERT(count < slots.size(), "a task is put back at the front only into room");
  head = (head + slots.size() - 1) & (slots.size() - 1);
  slots[head].Swap(task);
  ++count;
  --taken;
}

Task TaskQueue::PopFront() noexcept {
  VORLISK_ASSERT(count > 0, "PopFront is never called on an empty queue");
  Task task;
  task.Swap(slots[head]);
  head = (head + 1) & (slots.size() - 1);
  --count;
  ++taken;
  return task;
}

std::vector<Task> TaskQueue::ReleaseIfLarge() noexcept {
  std::vector<Task> released;
  if (count == 0 && slots.size() > tuning::kKeptSlots) {
    released.swap(slots);
    head = 0;
  }
  return released;
}

void TaskQueue::AbandonInChild() noexcept {
  LeaveBehind(slots);
  head = 0;
  count = 0;
}

}  // namespace vorlisk::detail
