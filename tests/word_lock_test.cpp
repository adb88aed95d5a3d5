// The lock of a loop's queue: one wait word, taken by every emitting thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/word_lock.h"
#include "test_support.h"

namespace vorlisk::detail {
namespace {

using vorlisk::testing::Counter;
using vorlisk::testing::Gate;
using vorlisk::testing::kPatience;

// What the threads share; held by each of them, so that a thread left
// behind by a failed wait never outlives it.
struct Contended {
  explicit Contended(int retries) : lock(retries) {}
  WordLock lock;
  Gate start;
  Counter done;
  // Written only under the lock; the flag catches two holders at once.
  std::atomic<bool> held{false};
  std::size_t overlaps = 0;
  std::size_t total = 0;
};

// Tries before sleeping: none, so that every contended Lock sleeps on the
// word, or the loop's own number, so that most find it free while spinning.
class WordLockTest : public ::testing::TestWithParam<int> {};

TEST_P(WordLockTest, OneHolderAtATime) {
  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kEach = 20'000;
  const auto shared = std::make_shared<Contended>(GetParam());
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (std::size_t thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([shared] {
      if (!shared->start.WaitFor()) {
        return;
      }
      for (std::size_t round = 0; round < kEach; ++round) {
        const WordLockGuard guard(shared->lock);
        if (shared->held.exchange(true, std::memory_order_relaxed)) {
          ++shared->overlaps;
        }
        ++shared->total;
        shared->held.store(false, std::memory_order_relaxed);
      }
      shared->done.Add();
    });
  }
  shared->start.Open();
  const bool finished = shared->done.WaitFor(kThreads, kPatience);
  for (std::thread& thread : threads) {
    // A lock that never lets go leaves its waiters asleep: they are left
    // behind rather than hang the suite.
    finished ? thread.join() : thread.detach();
  }
  ASSERT_TRUE(finished);
  const WordLockGuard guard(shared->lock);
  EXPECT_EQ(shared->overlaps, 0U);
  EXPECT_EQ(shared->total, kThreads * kEach);
}

INSTANTIATE_TEST_SUITE_P(Retries, WordLockTest, ::testing::Values(0, 64));

// A sleeper's safety-net wait far past the test's patience, so that only
// the Unlock's wake can end its sleep in time.
struct Arrivals {
  Arrivals() : lock(200'000, std::chrono::minutes(2)) {}
  WordLock lock;
  Gate arriving;
  Counter done;
};

// One thread sleeps on the lock while another arrives and spins as its
// holder lets go: the arrival must leave the sleeper's mark in place, or
// the holder's Unlock wakes no one and the sleeper outlasts every Unlock.
TEST(WordLockWakeTest, ASleeperIsWokenPastASpinningArrival) {
  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    const auto shared = std::make_shared<Arrivals>();
    std::optional<WordLockGuard> holder;
    holder.emplace(shared->lock);
    std::thread sleeper([shared] {
      { const WordLockGuard guard(shared->lock); }
      shared->done.Add();
    });
    bool marked = false;
    for (const auto until = std::chrono::steady_clock::now() + kPatience;
         !marked && std::chrono::steady_clock::now() < until; std::this_thread::yield()) {
      marked = shared->lock.SleeperMarked();
    }
    std::thread arrival([shared] {
      shared->arriving.Open();
      { const WordLockGuard guard(shared->lock); }
      shared->done.Add();
    });
    const bool arrived = shared->arriving.WaitFor();
    holder.reset();
    const bool finished = shared->done.WaitFor(2, std::chrono::seconds(10));
    for (std::thread* thread : {&sleeper, &arrival}) {
      finished ? thread->join() : thread->detach();
    }
    ASSERT_TRUE(marked) << "round " << round;
    ASSERT_TRUE(arrived) << "round " << round;
    ASSERT_TRUE(finished) << "round " << round << ": a sleeper was left asleep";
  }
}

}  // namespace
}  // namespace vorlisk::detail
