// The front of the runner's line, which workers take from without the lock:
// tasks come out once each and oldest first, a take-back returns a
// contiguous run to the queue's front however many workers take at once,
// a take-back needs no allocation however full the queue, and a child
// leaves the parent's tasks behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "emission.h"
#include "runner/ready_ring.h"
#include "runner/task_queue.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

// Set by a test: every allocation on its thread fails as under exhaustion.
thread_local bool allocationsFail = false;

}  // namespace
}  // namespace vorlisk::reliability

// Replaced for this test's process only, to make allocation fail on demand.
void* operator new(std::size_t size) {
  if (vorlisk::reliability::allocationsFail) {
    throw std::bad_alloc();
  }
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): the replaced operator's own store
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
// GCC takes the replaced operators' own free for a mismatch once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// NOLINTNEXTLINE(cppcoreguidelines-no-malloc): pairs with the malloc above
void operator delete(void* memory) noexcept { std::free(memory); }
// NOLINTNEXTLINE(cppcoreguidelines-no-malloc): pairs with the malloc above
void operator delete(void* memory, std::size_t /*size*/) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace vorlisk::reliability {
namespace {

using detail::ReadyRing;
using detail::Task;
using detail::TaskQueue;

constexpr std::size_t kSlots = 8;

// Where the running thread's tasks record their numbers.
thread_local std::vector<std::size_t>* ranHere = nullptr;

Task Numbered(std::size_t number) {
  static const auto emission = detail::MakeEmission({}, ValueList{});
  return Task{[number](const ValueList& /*values*/) { ranHere->push_back(number); }, emission,
              false};
}

void RunOnce(Task& task) {
  task.handler(task.emission->values);
  task = Task{};
}

TEST(ReadyRingTest, OldestFirstAcrossLapsAndCounted) {
  ReadyRing ring(kSlots);
  TaskQueue queue;
  std::vector<std::size_t> ran;
  ranHere = &ran;
  std::size_t pushed = 0;
  std::size_t withoutLock = 0;
  for (int lap = 0; lap < 5; ++lap) {
    while (ring.Room() > 0) {
      ring.Push(Numbered(pushed++));
    }
    EXPECT_EQ(ring.Size(), kSlots);
    Task task;
    for (int i = 0; i < 3; ++i, ++withoutLock) {
      ASSERT_TRUE(ring.TryPop(task));
      RunOnce(task);
    }
    ASSERT_TRUE(ring.PopLocked(task));
    RunOnce(task);
    // Taken back into the queue's front, ahead of what waits there.
    queue.Reserve(1);
    queue.PushBack(Numbered(1000));
    EXPECT_EQ(ring.ReclaimInto(queue), kSlots - 4);
    EXPECT_TRUE(ring.Empty());
    EXPECT_FALSE(ring.TryPop(task));
    while (!queue.Empty()) {
      Task next = queue.PopFront();
      RunOnce(next);
    }
    ran.pop_back();  // the queue's own task, checked below
  }
  ASSERT_EQ(ran.size(), pushed);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i], i);
  }
  EXPECT_EQ(ring.PoppedWithoutLock(), withoutLock);
  ranHere = nullptr;
}

// Takers on threads of their own, as workers coming free, while this thread
// fills the ring and takes it back as a holder of the lock would: each
// take-back is the run from the oldest left to the newest pushed, with no
// task taken out of its middle, and every task comes out once.
TEST(ReadyRingTest, TakeBackIsContiguousWhileWorkersTake) {
  constexpr std::size_t kTakers = 3;
  constexpr std::size_t kTasks = 200000;
  // Enough takes beside the take-backs for the race to have been run.
  constexpr std::size_t kAtLeastTaken = 1000;
  ReadyRing ring(kSlots);
  TaskQueue queue;
  // The runner's ring is filled from the queue, which keeps the room.
  queue.Reserve(kSlots);
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> takenCount{0};
  std::vector<std::vector<std::size_t>> taken(kTakers);
  testing::StartLine ready(kTakers + 1);
  std::vector<std::thread> takers;
  for (std::size_t t = 0; t < kTakers; ++t) {
    takers.emplace_back([&, t] {
      ranHere = &taken[t];
      EXPECT_TRUE(ready.ArriveAndWait());
      Task task;
      while (!stop.load()) {
        if (ring.TryPop(task)) {
          RunOnce(task);
          takenCount.fetch_add(1, std::memory_order_relaxed);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  std::vector<std::size_t> reclaimed;
  ranHere = &reclaimed;
  EXPECT_TRUE(ready.ArriveAndWait());
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  std::size_t pushed = 0;
  std::size_t takeBacks = 0;
  std::size_t rounds = 0;
  bool contiguous = true;
  std::string broken;
  while ((pushed < kTasks || takenCount.load() < kAtLeastTaken) &&
         std::chrono::steady_clock::now() < deadline) {
    while (ring.Room() > 0) {
      ring.Push(Numbered(pushed++));
    }
    // Now and then the takers get a moment with a full ring: on two busy
    // cores they would otherwise seldom run beside the take-backs. A sleep,
    // not a yield: beside another process's busy threads a yield waits
    // behind all of them, and these rounds would outlast the patience.
    if (++rounds % 16 == 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    const std::size_t back = ring.ReclaimInto(queue);
    takeBacks += back > 0 ? 1 : 0;
    for (std::size_t i = 0; i < back; ++i) {
      Task next = queue.PopFront();
      RunOnce(next);
      contiguous = contiguous && reclaimed.back() == pushed - back + i;
    }
    if (!contiguous) {
      // Reported once the takers are joined: a failed assertion here would
      // leave their threads joinable and end the whole run.
      broken =
          "a take-back of " + std::to_string(back) + " up to task " + std::to_string(pushed - 1);
      break;
    }
  }
  stop.store(true);
  for (std::thread& taker : takers) {
    taker.join();
  }
  ASSERT_TRUE(contiguous) << broken;
  ASSERT_GE(pushed, kTasks);
  ASSERT_GE(takenCount.load(), kAtLeastTaken) << "the takers hardly ran beside the take-backs";
  EXPECT_GT(takeBacks, 0U);
  std::vector<int> seen(pushed, 0);
  for (const std::size_t number : reclaimed) {
    ++seen[number];
  }
  std::size_t byTakers = 0;
  for (const std::vector<std::size_t>& mine : taken) {
    byTakers += mine.size();
    for (std::size_t i = 0; i < mine.size(); ++i) {
      ++seen[mine[i]];
      if (i > 0) {
        ASSERT_LT(mine[i - 1], mine[i]) << "a taker's tasks come oldest first";
      }
    }
  }
  EXPECT_EQ(byTakers, takenCount.load());
  for (std::size_t number = 0; number < pushed; ++number) {
    ASSERT_EQ(seen[number], 1) << "task " << number;
  }
  EXPECT_EQ(ring.PoppedWithoutLock(), byTakers);
  ranHere = nullptr;
}

// The watcher and every start of a thread for the head see the ring's tasks
// only once they are back in the queue; left in the ring, they would wait
// unseen, and a thread would start for a newer task than theirs.
TEST(ReadyRingTest, TakeBackFitsAFullQueue) {
  ReadyRing ring(kSlots);
  TaskQueue queue;
  const auto emission = detail::MakeEmission({}, ValueList{});
  std::size_t pushed = 0;
  const auto pushBack = [&] {
    Callback handler = [number = pushed](const ValueList& /*values*/) {
      ranHere->push_back(number);
    };
    queue.PushBack(std::move(handler), emission, false);
    ++pushed;
  };
  for (std::size_t i = 0; i < kSlots; ++i) {
    pushBack();
  }
  while (ring.Room() > 0) {
    ring.Push(queue.PopFront());
  }
  // New tasks take every slot the ring's tasks left, as Emit's do.
  do {
    pushBack();
  } while (queue.Room() > 0);
  allocationsFail = true;
  const std::size_t back = ring.ReclaimInto(queue);
  allocationsFail = false;
  ASSERT_EQ(back, kSlots);
  EXPECT_TRUE(ring.Empty());
  std::vector<std::size_t> ran;
  ranHere = &ran;
  while (!queue.Empty()) {
    Task next = queue.PopFront();
    RunOnce(next);
  }
  ranHere = nullptr;
  ASSERT_EQ(ran.size(), pushed);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i], i);
  }
}

TEST(ReadyRingTest, AChildLeavesTheParentsTasksUndestroyed) {
  ReadyRing ring(kSlots);
  const auto parents = std::make_shared<int>(0);
  ring.Push(Task{[parents](const ValueList& /*values*/) {}, detail::MakeEmission({}, {}), false});
  const long held = parents.use_count();
  ring.AbandonInChild();
  EXPECT_EQ(parents.use_count(), held) << "the parent's handler is neither run nor destroyed";
  EXPECT_TRUE(ring.Empty());
  EXPECT_EQ(ring.Room(), kSlots);
  Task task;
  EXPECT_FALSE(ring.TryPop(task));
}

}  // namespace
}  // namespace vorlisk::reliability
