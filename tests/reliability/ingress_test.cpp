// The runner's lock-free way in: tasks drained once each, in the order they
// were claimed, a full ring refusing without taking the handler, and what a
// child leaves behind.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "emission.h"
#include "runner/ingress.h"
#include "runner/task_queue.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using detail::Ingress;
using detail::Task;
using detail::TaskQueue;

constexpr std::size_t kSlots = 8;

// A task's handler records which pusher made it and its place in that
// pusher's order.
struct Mark {
  std::size_t pusher = 0;
  std::size_t index = 0;
};

Callback Marked(std::vector<Mark>& into, Mark mark) {
  return [&into, mark](const ValueList& /*values*/) { into.push_back(mark); };
}

std::shared_ptr<const detail::Emission> AnEmission() {
  return detail::MakeEmission({}, ValueList{});
}

// Runs every queued task, oldest first.
void RunAll(TaskQueue& queue) {
  while (!queue.Empty()) {
    Task task = queue.PopFront();
    task.handler(task.emission->values);
  }
}

// Lets a thread that cannot go on sleep until another has moved, instead of
// yielding: beside another process's busy threads on the same cores, each
// yield waits behind them for a round of the scheduler, and the pushers and
// the drainer below would need one such round for every lap of the ring.
class Doorbell {
 public:
  [[nodiscard]] std::uint64_t Seen() const { return rings.load(std::memory_order_seq_cst); }
  void Ring() {
    rings.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) != 0) {
      const std::scoped_lock guard(mutex);
      rung.notify_all();
    }
  }
  // Until a ring after `seen` was read, for a millisecond at most. A short
  // spin first, as most waits here end within a few pushes.
  void WaitPast(std::uint64_t seen) {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (Seen() != seen) {
        return;
      }
    }
    std::unique_lock lock(mutex);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    rung.wait_for(lock, std::chrono::milliseconds(1), [&] { return Seen() != seen; });
    sleepers.fetch_sub(1, std::memory_order_seq_cst);
  }

 private:
  static constexpr int kSpins = 256;
  std::atomic<std::uint64_t> rings{0};
  std::atomic<int> sleepers{0};
  std::mutex mutex;
  std::condition_variable rung;
};

struct LapCase {
  const char* name;
  std::size_t perDrain;
  std::size_t total;
};

class IngressLapTest : public ::testing::TestWithParam<LapCase> {};

TEST_P(IngressLapTest, DrainsInClaimOrder) {
  const LapCase& param = GetParam();
  Ingress ingress(kSlots);
  TaskQueue queue;
  const auto emission = AnEmission();
  std::vector<Mark> ran;
  std::size_t pushed = 0;
  while (pushed < param.total) {
    for (std::size_t i = 0; i < param.perDrain && pushed < param.total; ++i, ++pushed) {
      Callback handler = Marked(ran, {0, pushed});
      ASSERT_TRUE(ingress.TryPush(handler, emission, false));
      EXPECT_FALSE(handler) << "a pushed handler is taken";
    }
    ingress.DrainInto(queue);
    RunAll(queue);
  }
  ASSERT_EQ(ran.size(), param.total);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].index, i);
  }
}

INSTANTIATE_TEST_SUITE_P(Ingress, IngressLapTest,
                         ::testing::Values(LapCase{"OneAtATime", 1, 3 * kSlots},
                                           LapCase{"FullRings", kSlots, 4 * kSlots},
                                           LapCase{"AcrossTheWrap", kSlots - 3, 5 * kSlots}),
                         [](const ::testing::TestParamInfo<LapCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(IngressTest, AFullRingRefusesAndLeavesTheHandler) {
  Ingress ingress(kSlots);
  TaskQueue queue;
  const auto emission = AnEmission();
  std::vector<Mark> ran;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Callback handler = Marked(ran, {0, i});
    ASSERT_TRUE(ingress.TryPush(handler, emission, false));
  }
  Callback refused = Marked(ran, {0, kSlots});
  EXPECT_FALSE(ingress.TryPush(refused, emission, false));
  ASSERT_TRUE(refused) << "a refused handler stays the caller's";
  EXPECT_EQ(ingress.DrainInto(queue), kSlots);
  EXPECT_TRUE(ingress.TryPush(refused, emission, false));
  EXPECT_EQ(ingress.DrainInto(queue), 1U);
  RunAll(queue);
  EXPECT_EQ(ran.size(), kSlots + 1);
}

// Pushers on threads of their own against one drainer: every task comes out
// once, and each pusher's tasks in its own order.
TEST(IngressTest, ConcurrentPushersDrainOnceEachInTheirOrder) {
  constexpr std::size_t kPushers = 4;
  constexpr std::size_t kEach = 20000;
  Ingress ingress(kSlots);
  TaskQueue queue;
  const auto emission = AnEmission();
  std::vector<Mark> ran;
  testing::StartLine ready(kPushers + 1);
  // Rung by a pusher after each push, and by the drainer after each drain.
  Doorbell pushed;
  Doorbell drainedSome;
  std::atomic<std::size_t> finished{0};
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  std::vector<std::thread> pushers;
  for (std::size_t p = 0; p < kPushers; ++p) {
    pushers.emplace_back([&, p] {
      EXPECT_TRUE(ready.ArriveAndWait());
      for (std::size_t i = 0; i < kEach; ++i) {
        Callback handler = Marked(ran, {p, i});
        for (;;) {
          const std::uint64_t seen = drainedSome.Seen();
          if (ingress.TryPush(handler, emission, false)) {
            break;
          }
          if (std::chrono::steady_clock::now() >= deadline) {
            return;
          }
          drainedSome.WaitPast(seen);  // full: the drainer makes room
        }
        pushed.Ring();
      }
      finished.fetch_add(1);
    });
  }
  EXPECT_TRUE(ready.ArriveAndWait());
  std::size_t drained = 0;
  while (drained < kPushers * kEach && std::chrono::steady_clock::now() < deadline) {
    const std::uint64_t seen = pushed.Seen();
    const std::size_t moved = ingress.DrainInto(queue);
    if (moved == 0) {
      // Empty, or a pusher stopped between its claim and its publish, which
      // on few cores needs this thread's core to get on.
      pushed.WaitPast(seen);
    } else {
      drainedSome.Ring();
    }
    drained += moved;
    RunAll(queue);  // only this thread touches `ran`
  }
  for (std::thread& pusher : pushers) {
    pusher.join();
  }
  ASSERT_EQ(finished.load(), kPushers);
  ASSERT_EQ(drained, kPushers * kEach);
  EXPECT_EQ(ingress.DrainInto(queue), 0U);
  std::vector<std::size_t> next(kPushers, 0);
  for (const Mark& mark : ran) {
    ASSERT_EQ(mark.index, next[mark.pusher]) << "pusher " << mark.pusher;
    ++next[mark.pusher];
  }
}

TEST(IngressTest, AChildLeavesTheParentsTasksUndestroyed) {
  Ingress ingress(kSlots);
  TaskQueue queue;
  const auto emission = AnEmission();
  const auto parents = std::make_shared<int>(0);
  Callback handler = [parents](const ValueList& /*values*/) {};
  ASSERT_TRUE(ingress.TryPush(handler, emission, false));
  const long held = parents.use_count();
  ingress.Open();
  ingress.AbandonInChild();
  EXPECT_EQ(parents.use_count(), held) << "the parent's handler is neither run nor destroyed";
  EXPECT_FALSE(ingress.IsOpen());
  EXPECT_EQ(ingress.DrainInto(queue), 0U);
  // The ring starts afresh: a full lap fits again.
  std::vector<Mark> ran;
  for (std::size_t i = 0; i < kSlots; ++i) {
    Callback next = Marked(ran, {0, i});
    ASSERT_TRUE(ingress.TryPush(next, emission, false));
  }
  EXPECT_EQ(ingress.DrainInto(queue), kSlots);
}

}  // namespace
}  // namespace vorlisk::reliability
