#include "base/block_cache.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "base/fork.h"
#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define VORLISK_BLOCKS_POISONED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLISK_BLOCKS_POISONED 1
#endif
#endif
#if defined(VORLISK_BLOCKS_POISONED)
// AddressSanitizer's own, as its interface header declares them.
extern "C" void __asan_poison_memory_region(void const volatile* addr, std::size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* addr, std::size_t size);
#endif

namespace vorlisk::detail {
namespace {

class Home;

// Before each cached block's bytes. Aligned as operator new aligns, so the
// bytes after it are too.
struct alignas(__STDCPP_DEFAULT_NEW_ALIGNMENT__) BlockHeader {
  // Where the block goes back to; none for a block made while its thread
  // had no home (it was ending), which goes back to operator delete.
  Home* home;
  // The next block on the list that holds this one.
  BlockHeader* next;
};

constexpr std::size_t kWholeBlock = sizeof(BlockHeader) + kCachedBlockBytes;
// NOLINTNEXTLINE(*-pointer-arithmetic): the bytes follow their header
void* BytesOf(BlockHeader* header) noexcept { return header + 1; }
// NOLINTNEXTLINE(*-pointer-arithmetic): the header precedes its bytes
BlockHeader* HeaderOf(void* bytes) noexcept { return static_cast<BlockHeader*>(bytes) - 1; }

// A cached block's bytes are off limits to AddressSanitizer's eyes, as freed
// memory would be.
void MarkIdle([[maybe_unused]] BlockHeader* header) noexcept {
#if defined(VORLISK_BLOCKS_POISONED)
  __asan_poison_memory_region(BytesOf(header), kCachedBlockBytes);
#endif
}
void MarkInUse([[maybe_unused]] BlockHeader* header) noexcept {
#if defined(VORLISK_BLOCKS_POISONED)
  __asan_unpoison_memory_region(BytesOf(header), kCachedBlockBytes);
#endif
}

// One thread's blocks. Homes are never freed, since a block may come back
// after its thread has ended: the home is then orphaned, lets later returns
// go to operator delete, and is taken over by the next thread that needs a
// home. Every home stays on one list, reachable for as long as the process.
class Home {
 public:
  // Owner only: a block from the own list, else from the return stack;
  // none when both are empty.
  BlockHeader* Take() noexcept {
    if (own == nullptr && !TakeReturned()) {
      return nullptr;
    }
    BlockHeader* block = own;
    own = block->next;
    ownCount -= ownCount != 0 ? 1 : 0;
    if (own != nullptr) {
      // Most likely let go on another core: fetched while this one is used.
      PrefetchForWrite(own);
    }
    return block;
  }
  // Owner only.
  void KeepOwn(BlockHeader* block) noexcept {
    if (ownCount >= kMostIdleBlocks) {
      ::operator delete(block);
      return;
    }
    block->next = own;
    own = block;
    ++ownCount;
  }
  // Any thread but the owner.
  void Return(BlockHeader* block) noexcept {
    // Past the idle bound the block goes to the heap here: an owner that has
    // gone quiet may never take its stack again, and would keep a burst.
    if (!owned.load(std::memory_order_seq_cst) ||
        returnedCount.load(std::memory_order_relaxed) >= kMostIdleBlocks) {
      ::operator delete(block);
      return;
    }
    // An owner ending now may miss this one; it then waits here for the
    // home's next owner.
    returnedCount.fetch_add(1, std::memory_order_relaxed);
    block->next = returned.load(std::memory_order_relaxed);
    while (!returned.compare_exchange_weak(block->next, block, std::memory_order_release,
                                           std::memory_order_relaxed)) {
    }
  }

  // At its owner thread's end: frees what it holds.
  void Orphan() noexcept {
    FreeAll(own);
    own = nullptr;
    ownCount = 0;
    owned.store(false, std::memory_order_seq_cst);
    FreeAll(returned.exchange(nullptr, std::memory_order_acquire));
    returnedCount.store(0, std::memory_order_relaxed);
  }
  // In a fork()'s child, for a home of a thread the child lacks: what its
  // own list held is left behind, since that thread may have been changing
  // it, and the blocks still out in the parent's emissions never come back.
  void OrphanInChild() noexcept {
    own = nullptr;
    ownCount = 0;
    owned.store(false, std::memory_order_relaxed);
  }
  bool Adopt() noexcept {
    bool expected = false;
    return owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
  }

  static Home* First() noexcept { return all.load(std::memory_order_acquire); }
  [[nodiscard]] Home* Next() const noexcept { return nextHome; }
  // A new home, owned by the calling thread; none when memory ran out.
  static Home* Make() noexcept {
    auto* home = new (std::nothrow) Home();
    if (home != nullptr) {
      home->nextHome = all.load(std::memory_order_relaxed);
      while (!all.compare_exchange_weak(home->nextHome, home, std::memory_order_acq_rel,
                                        std::memory_order_relaxed)) {
      }
    }
    return home;
  }

 private:
  Home() = default;

  // Makes the return stack the own list. Beyond the idle bound, the first
  // ones go, so that the blocks kept are never walked: they are touched
  // one at a time as they are taken.
  bool TakeReturned() noexcept {
    const std::size_t counted = returnedCount.exchange(0, std::memory_order_relaxed);
    BlockHeader* list = returned.exchange(nullptr, std::memory_order_acquire);
    std::size_t left = counted;
    while (list != nullptr && left > kMostIdleBlocks) {
      BlockHeader* next = list->next;
      ::operator delete(list);
      list = next;
      --left;
    }
    own = list;
    ownCount = left;
    return own != nullptr;
  }
  static void FreeAll(BlockHeader* list) noexcept {
    while (list != nullptr) {
      BlockHeader* next = list->next;
      ::operator delete(list);
      list = next;
    }
  }

  static std::atomic<Home*> all;

  // Written by the threads that let blocks go.
  alignas(kCacheLine) std::atomic<BlockHeader*> returned{nullptr};
  std::atomic<std::size_t> returnedCount{0};
  std::atomic<bool> owned{true};
  // The owner's. The counts are near, not exact: a return counted and not
  // yet pushed when the owner takes the stack is counted in the wrong take.
  alignas(kCacheLine) BlockHeader* own = nullptr;
  std::size_t ownCount = 0;
  // Fixed once the home is on the list.
  Home* nextHome = nullptr;
};

std::atomic<Home*> Home::all{nullptr};

// The calling thread's home, and whether the thread is past the end of its
// thread-locals' lives (a block let go by a later destructor of its).
__attribute__((tls_model("initial-exec"))) thread_local Home* ownHome = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool threadEnding = false;

// Ends the thread's ownership of its home, as its thread-locals go. A thread
// whose first block is taken while its thread-locals go registers this one
// late: glibc still runs it, mingw-w64's threads do not, and there the home
// stays owned, with up to kMostIdleBlocks blocks, for good.
class HomeRelease {
 public:
  HomeRelease() = default;
  ~HomeRelease() {
    threadEnding = true;
    Home* home = ownHome;
    ownHome = nullptr;
    if (home != nullptr) {
      home->Orphan();
    }
  }
  HomeRelease(const HomeRelease&) = delete;
  HomeRelease& operator=(const HomeRelease&) = delete;
  HomeRelease(HomeRelease&&) = delete;
  HomeRelease& operator=(HomeRelease&&) = delete;
};

void OrphanOtherThreadsHomes() noexcept {
  for (Home* home = Home::First(); home != nullptr; home = home->Next()) {
    if (home != ownHome) {
      home->OrphanInChild();
    }
  }
}

Home* FindHome() noexcept {
  static const bool kRegistered =
      (RegisterChildStep(ChildStep::kBlockHomes, &OrphanOtherThreadsHomes), true);
  static_cast<void>(kRegistered);
  Home* home = nullptr;
  for (Home* each = Home::First(); each != nullptr && home == nullptr; each = each->Next()) {
    if (each->Adopt()) {
      home = each;
    }
  }
  if (home == nullptr) {
    home = Home::Make();
  }
  if (home != nullptr) {
    // Made, and its destructor registered for this thread's end, the first
    // time control passes here on the thread.
    thread_local const HomeRelease release;
    ownHome = home;
  }
  return home;
}

Home* ThisThreadsHome() noexcept {
  if (ownHome != nullptr) [[likely]] {
    return ownHome;
  }
  return threadEnding ? nullptr : FindHome();
}

}  // namespace

void* TakeBlock(std::size_t bytes) {
  if (bytes > kCachedBlockBytes) {
    return ::operator new(bytes);
  }
  Home* home = ThisThreadsHome();
  if (home != nullptr) {
    if (BlockHeader* block = home->Take()) {
      MarkInUse(block);
      return BytesOf(block);
    }
  }
  auto* block = static_cast<BlockHeader*>(::operator new(kWholeBlock));
  block->home = home;
  block->next = nullptr;
  return BytesOf(block);
}

void GiveBlockBack(void* block, std::size_t bytes) noexcept {
  if (bytes > kCachedBlockBytes) {
    ::operator delete(block);
    return;
  }
  BlockHeader* header = HeaderOf(block);
  Home* home = header->home;
  if (home == nullptr) {
    ::operator delete(header);
    return;
  }
  MarkIdle(header);
  if (home == ownHome) {
    home->KeepOwn(header);
  } else {
    home->Return(header);
  }
}

}  // namespace vorlisk::detail
