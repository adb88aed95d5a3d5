// The platform from the standard library alone, with POSIX threads' fork
// handlers and thread names where <pthread.h> is found: for systems other
// than Linux, and for testing this path on Linux.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "platform/platform.h"

// Windows has no fork(), and winpthreads' pthread_atfork does nothing.
#if __has_include(<pthread.h>) && !defined(_WIN32)
#include <pthread.h>
#define VORLISK_HAS_PTHREAD 1
#else
#define VORLISK_HAS_PTHREAD 0
#endif

namespace vorlisk::detail {
namespace {

// The word waits: std::atomic::wait takes no timeout, so a waiter sleeps on
// the condition of the bucket its word's address falls in. A waker takes
// the bucket's mutex after changing the word, so a waiter that saw the old
// value under that mutex is already waiting when the wake comes. Words
// share buckets, so every wake wakes the whole bucket, and each waiter
// looks at its own word again.
struct Bucket {
  std::mutex mutex;
  std::condition_variable changed;
};

class Buckets {
 public:
  static constexpr std::size_t kCount = 64;

  // Made at its first use, at the latest when the first ForkHold registers
  // its handlers (the runner's, as the runner is made): so its own fork
  // handlers come before the library's, and before any library thread.
  static Buckets& Get() {
    // Never destroyed: detached threads may wait while the process exits.
    static auto* const table = new Buckets();
    return *table;
  }

  Bucket& Of(const WaitWord& word) noexcept {
    // Words are aligned, so an address's lowest bits tell nothing apart.
    const std::size_t hash = std::hash<const WaitWord*>{}(&word);
    return buckets.at((hash / alignof(WaitWord)) % kCount);
  }

 private:
  Buckets() {
#if VORLISK_HAS_PTHREAD
    pthread_atfork(&Buckets::BeforeFork, &Buckets::AfterForkInParent, &Buckets::AfterForkInChild);
#endif
  }

  // The forking thread holds every bucket across fork(), so the child never
  // inherits one held by a thread it does not have; the child then makes
  // them afresh, with no waiter of the parent's left on a condition.
  static void BeforeFork() noexcept {
    Buckets& table = Get();
    for (std::size_t i = 0; i < kCount; ++i) {
      held.at(i) = std::unique_lock<std::mutex>(table.buckets.at(i).mutex);
    }
  }
  static void AfterForkInParent() noexcept {
    for (std::unique_lock<std::mutex>& hold : held) {
      hold = {};
    }
  }
  static void AfterForkInChild() noexcept {
    for (std::unique_lock<std::mutex>& hold : held) {
      hold.release();
    }
    for (Bucket& bucket : Get().buckets) {
      // The old ones are left undestroyed: their state is the parent's.
      new (&bucket) Bucket();
    }
  }

  // The forking thread's holds, from the prepare handler to the parent's or
  // the child's.
  static thread_local std::array<std::unique_lock<std::mutex>, kCount> held;
  std::array<Bucket, kCount> buckets;
};

thread_local std::array<std::unique_lock<std::mutex>, Buckets::kCount> Buckets::held;

// Long enough never to be noticed, short enough for any clock's sums.
constexpr auto kLongestWait = std::chrono::hours(1);

void WakeBucket(WaitWord& word) noexcept {
  Bucket& bucket = Buckets::Get().Of(word);
  { const std::lock_guard<std::mutex> passing(bucket.mutex); }
  bucket.changed.notify_all();
}

std::atomic<ThreadTag> lastTag{0};
thread_local ThreadTag ownTag = 0;

}  // namespace

void WaitOnWord(WaitWord& word, std::uint32_t expected, Clock::duration timeout) {
  Bucket& bucket = Buckets::Get().Of(word);
  std::unique_lock<std::mutex> lock(bucket.mutex);
  if (word.load(std::memory_order_acquire) != expected) {
    return;
  }
  bucket.changed.wait_for(
      lock, std::clamp<Clock::duration>(timeout, Clock::duration::zero(), kLongestWait));
}

void WakeOne(WaitWord& word) noexcept { WakeBucket(word); }

void WakeAll(WaitWord& word) noexcept { WakeBucket(word); }

void YieldCore() noexcept { std::this_thread::yield(); }

int AllowedCores() { return static_cast<int>(std::max(1U, std::thread::hardware_concurrency())); }

ThreadTag CurrentThreadTag() noexcept {
  if (ownTag == 0) {
    ownTag = lastTag.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  return ownTag;
}

CpuClockTag CurrentCpuClock() noexcept { return 0; }

bool ThreadStateKnown() noexcept { return false; }

bool ThreadRunnable(ThreadTag /*tid*/) noexcept { return false; }

std::int64_t ThreadCpuNanos(CpuClockTag /*clock*/) noexcept { return -1; }

void NameThisThread([[maybe_unused]] const char* name) noexcept {
#if VORLISK_HAS_PTHREAD && defined(__APPLE__)
  pthread_setname_np(name);
#elif VORLISK_HAS_PTHREAD && defined(__linux__)
  // The BSDs declare theirs in <pthread_np.h>, if at all: left unnamed there.
  pthread_setname_np(pthread_self(), name);
#endif
}

void LoosenTimerSlack(unsigned long /*nanos*/) noexcept {}

void RegisterForkHandlers([[maybe_unused]] void (*prepare)(), [[maybe_unused]] void (*inParent)(),
                          [[maybe_unused]] void (*inChild)()) noexcept {
  // The buckets' handlers first: see Buckets::Get.
  Buckets::Get();
#if VORLISK_HAS_PTHREAD
  pthread_atfork(prepare, inParent, inChild);
#endif
}

}  // namespace vorlisk::detail
