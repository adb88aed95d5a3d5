// Small blocks go back to the thread that made them: reused there whether
// they were let go on that thread or another, never handed out twice while
// in use, and let go safely after their thread has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "base/block_cache.h"
#include "test_support.h"

namespace vorlisk::reliability {
namespace {

std::atomic<std::uint64_t> plainNews{0};
std::atomic<std::uint64_t> plainDeletes{0};

}  // namespace
}  // namespace vorlisk::reliability

// Replaced for this test's process only, to count what reaches the heap.
void* operator new(std::size_t size) {
  vorlisk::reliability::plainNews.fetch_add(1, std::memory_order_relaxed);
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): the replaced operator's own store
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}
// GCC takes the replaced operators' own free for a mismatch once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* memory) noexcept {
  vorlisk::reliability::plainDeletes.fetch_add(1, std::memory_order_relaxed);
  std::free(memory);  // NOLINT(cppcoreguidelines-no-malloc): pairs with the malloc above
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  vorlisk::reliability::plainDeletes.fetch_add(1, std::memory_order_relaxed);
  std::free(memory);  // NOLINT(cppcoreguidelines-no-malloc): pairs with the malloc above
}
#pragma GCC diagnostic pop

namespace vorlisk::reliability {
namespace {

using detail::GiveBlockBack;
using detail::kCachedBlockBytes;
using detail::kMostIdleBlocks;
using detail::TakeBlock;
using testing::kPatience;

constexpr std::size_t kBlocks = 64;

// Takes `count` blocks, into storage reserved first, and returns how many
// of them reached the heap.
std::uint64_t TakeInto(std::vector<void*>& blocks, std::size_t count, std::size_t bytes) {
  blocks.clear();
  blocks.reserve(count);
  const std::uint64_t before = plainNews.load();
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back(TakeBlock(bytes));
    std::memset(blocks.back(), 0x5a, bytes);  // the whole size is usable
  }
  return plainNews.load() - before;
}

std::vector<void*> TakeMany(std::size_t count, std::size_t bytes) {
  std::vector<void*> blocks;
  TakeInto(blocks, count, bytes);
  return blocks;
}

void GiveAll(const std::vector<void*>& blocks, std::size_t bytes) {
  for (void* block : blocks) {
    GiveBlockBack(block, bytes);
  }
}

// Runs `work` on a thread of its own and waits for it to end.
template <typename Work>
void OnOtherThread(Work work) {
  std::thread(work).join();
}

// Each case: how many blocks are out at once, and whether they are let go
// on another thread. Up to the idle bound, all come back for reuse; beyond
// it, the bound is what is kept.
struct ReuseCase {
  std::size_t blocks;
  bool elsewhere;
};

TEST(BlockCacheTest, ReusedWhereverLetGo) {
  for (const ReuseCase shape :
       {ReuseCase{kMostIdleBlocks, false}, ReuseCase{kMostIdleBlocks, true},
        ReuseCase{3 * kMostIdleBlocks, false}, ReuseCase{3 * kMostIdleBlocks, true}}) {
    SCOPED_TRACE(::testing::Message() << shape.blocks << " blocks, let go "
                                      << (shape.elsewhere ? "elsewhere" : "on their thread"));
    OnOtherThread([shape] {
      const std::vector<void*> first = TakeMany(shape.blocks, kCachedBlockBytes);
      if (shape.elsewhere) {
        OnOtherThread([&first] { GiveAll(first, kCachedBlockBytes); });
      } else {
        GiveAll(first, kCachedBlockBytes);
      }
      std::vector<void*> second;
      EXPECT_EQ(TakeInto(second, shape.blocks, kCachedBlockBytes),
                shape.blocks - std::min(shape.blocks, kMostIdleBlocks))
          << "blocks came from the heap rather than the cache, or the cache kept too many";
      if (shape.blocks <= kMostIdleBlocks) {
        EXPECT_EQ(std::set<void*>(first.begin(), first.end()),
                  std::set<void*>(second.begin(), second.end()));
      }
      GiveAll(second, kCachedBlockBytes);
    });
  }
}

// A thread that emitted a burst far ahead of its runs and then goes quiet,
// taking no block again, keeps no more than the idle bound of the blocks
// let go elsewhere: the rest reach the heap as they come back.
TEST(BlockCacheTest, QuietThreadKeepsTheBound) {
  constexpr std::size_t kBurst = 8 * kMostIdleBlocks;
  std::vector<void*> burst;
  testing::Gate taken;
  testing::Gate finish;
  testing::JoiningThread owner([&] {
    burst = TakeMany(kBurst, kCachedBlockBytes);
    taken.Open();
    static_cast<void>(finish.WaitFor());
  });
  ASSERT_TRUE(taken.WaitFor());
  const std::uint64_t before = plainDeletes.load();
  GiveAll(burst, kCachedBlockBytes);
  const std::uint64_t freed = plainDeletes.load() - before;
  finish.Open();
  owner.Join();
  EXPECT_GE(freed, kBurst - kMostIdleBlocks)
      << "the quiet thread's home kept " << kBurst - freed << " idle blocks";
}

// Takes and lets go of blocks as its thread ends, after the thread's other
// thread-locals have begun to go.
struct TakesAtThreadEnd {
  TakesAtThreadEnd() = default;
  ~TakesAtThreadEnd() { GiveAll(TakeMany(kMostIdleBlocks, kCachedBlockBytes), kCachedBlockBytes); }
  TakesAtThreadEnd(const TakesAtThreadEnd&) = delete;
  TakesAtThreadEnd& operator=(const TakesAtThreadEnd&) = delete;
  TakesAtThreadEnd(TakesAtThreadEnd&&) = delete;
  TakesAtThreadEnd& operator=(TakesAtThreadEnd&&) = delete;
};

// A thread whose first block is taken in one of its thread-locals'
// destructors still gives its home up when it ends: the blocks it kept
// there reach the heap then, rather than stay with a home no one owns.
TEST(BlockCacheTest, HomeTakenAsItsThreadEnds) {
  if (VORLISK_SYSTEM_LINUX == 0) {
    GTEST_SKIP() << "only glibc runs a thread-local's destructor registered as the others go";
  }
  std::uint64_t before = 0;
  OnOtherThread([&before] {
    thread_local const TakesAtThreadEnd atEnd;
    static_cast<void>(&atEnd);
    before = plainDeletes.load();
  });
  EXPECT_GE(plainDeletes.load() - before, kMostIdleBlocks)
      << "the blocks kept at the thread's end were not freed with its home";
}

TEST(BlockCacheTest, LargerBlocksComeFromTheHeapEachTime) {
  OnOtherThread([] {
    std::vector<void*> blocks;
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(TakeInto(blocks, kBlocks, kCachedBlockBytes + 1), kBlocks);
      GiveAll(blocks, kCachedBlockBytes + 1);
    }
  });
}

// One thread takes blocks and passes them to several others, which write
// them whole and let them go, while it goes on taking: a block handed out
// twice shows as one taken while still out, or as a torn pattern.
TEST(BlockCacheTest, NeverOutTwiceWithManyReturners) {
  constexpr int kReturners = 3;
  constexpr std::size_t kRounds = 20000;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<void*> passed;
  std::set<void*> out;
  bool done = false;
  std::atomic<int> torn{0};
  std::vector<std::thread> returners;
  for (int id = 0; id < kReturners; ++id) {
    returners.emplace_back([&, id] {
      const auto mark = static_cast<unsigned char>(id + 1);
      for (;;) {
        void* block = nullptr;
        {
          std::unique_lock lock(mutex);
          if (!ready.wait_for(lock, kPatience, [&] { return done || !passed.empty(); }) ||
              passed.empty()) {
            return;
          }
          block = passed.front();
          passed.pop_front();
        }
        auto* bytes = static_cast<unsigned char*>(block);
        std::memset(bytes, mark, kCachedBlockBytes);
        for (std::size_t i = 0; i < kCachedBlockBytes; ++i) {
          if (bytes[i] != mark) {
            torn.fetch_add(1);
            break;
          }
        }
        {
          const std::scoped_lock lock(mutex);
          out.erase(block);
        }
        GiveBlockBack(block, kCachedBlockBytes);
      }
    });
  }
  int twice = 0;
  OnOtherThread([&] {
    for (std::size_t round = 0; round < kRounds; ++round) {
      void* block = TakeBlock(kCachedBlockBytes);
      const std::scoped_lock lock(mutex);
      twice += out.insert(block).second ? 0 : 1;
      passed.push_back(block);
      ready.notify_one();
    }
  });
  {
    const std::scoped_lock lock(mutex);
    done = true;
  }
  ready.notify_all();
  for (std::thread& thread : returners) {
    thread.join();
  }
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_TRUE(out.empty());
}

// Blocks still out when their thread ends are let go later, elsewhere;
// and a later thread takes the ended thread's place and its blocks: the
// sanitizers' builds see a block freed twice, used after its free, or lost.
TEST(BlockCacheTest, OutlastTheirThreadAndItsHome) {
  std::vector<void*> leftOut;
  OnOtherThread([&] {
    leftOut = TakeMany(kBlocks, kCachedBlockBytes);
    GiveAll(TakeMany(kBlocks, kCachedBlockBytes), kCachedBlockBytes);  // kept in its home
  });
  GiveAll(leftOut, kCachedBlockBytes);
  for (int thread = 0; thread < 4; ++thread) {
    OnOtherThread([] {
      const std::vector<void*> blocks = TakeMany(kBlocks, kCachedBlockBytes);
      std::vector<void*> half(blocks.begin(), blocks.begin() + kBlocks / 2);
      OnOtherThread([&half] { GiveAll(half, kCachedBlockBytes); });
      GiveAll(std::vector<void*>(blocks.begin() + kBlocks / 2, blocks.end()), kCachedBlockBytes);
    });
  }
}

}  // namespace
}  // namespace vorlisk::reliability
