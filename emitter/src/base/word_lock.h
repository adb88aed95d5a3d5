// Internal to the library: a lock of one wait word, for a queue whose every
// operation takes it.
#ifndef VORLISK_SRC_BASE_WORD_LOCK_H_
#define VORLISK_SRC_BASE_WORD_LOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/platform.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// Free, held, or held with a sleeper that Unlock must wake. Uncontended,
// taking and letting go are one atomic exchange each, where a std::mutex
// costs two calls into the C library; contended, it tries a few times as a
// LibraryMutex does, then sleeps on the word.
class VORLISK_CAPABILITY("mutex") WordLock {
 public:
  // `retries`: tries before sleeping when contended; zero never spins.
  explicit WordLock(int retries) noexcept : retriesBeforeSleeping(retries) {}
  // For tests: a sleeper's first wait lasts up to `wait` before it looks
  // again, rather than a second.
  WordLock(int retries, Clock::duration wait) noexcept
      : retriesBeforeSleeping(retries), sleeperWait(wait) {}
  // For tests: a sleeper has marked the word for Unlock to wake it.
  [[nodiscard]] bool SleeperMarked() const noexcept {
    return state.load(std::memory_order_relaxed) == kSleeper;
  }

  // Only from free to held: an exchange would overwrite the mark of a
  // sleeper, and the Unlock before it would then wake no one.
  void Lock() VORLISK_ACQUIRE() {
    std::uint32_t expected = kFree;
    if (!state.compare_exchange_strong(expected, kHeld, std::memory_order_acquire,
                                       std::memory_order_relaxed)) [[unlikely]] {
      LockContended();
    }
  }
  void Unlock() VORLISK_RELEASE() {
    if (state.exchange(kFree, std::memory_order_release) == kSleeper) [[unlikely]] {
      WakeOne(state);
    }
  }

 private:
  static constexpr std::uint32_t kFree = 0;
  static constexpr std::uint32_t kHeld = 1;
  static constexpr std::uint32_t kSleeper = 2;
  void LockContended();
  WaitWord state{kFree};
  const int retriesBeforeSleeping;
  // A safety net only: every sleeper is woken by the Unlock that frees it.
  const Clock::duration sleeperWait = std::chrono::seconds(1);
};

// The only way the library takes a WordLock: released on every way out of
// scope.
class VORLISK_SCOPED_CAPABILITY WordLockGuard {
 public:
  explicit WordLockGuard(WordLock& toLock) VORLISK_ACQUIRE(toLock) : lock(toLock) { lock.Lock(); }
  ~WordLockGuard() VORLISK_RELEASE() { lock.Unlock(); }
  WordLockGuard(const WordLockGuard&) = delete;
  WordLockGuard& operator=(const WordLockGuard&) = delete;
  WordLockGuard(WordLockGuard&&) = delete;
  WordLockGuard& operator=(WordLockGuard&&) = delete;

 private:
  WordLock& lock;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_BASE_WORD_LOCK_H_
