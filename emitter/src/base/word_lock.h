// Internal to the library: a lock of one wait word, for a queue whose every
// operation takes it.
#ifndef VORLISK_SRC_BASE_WORD_LOCK_H_
#define VORLISK_SRC_BASE_WORD_LOCK_H_

#include <atomic>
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

  void Lock() VORLISK_ACQUIRE() {
    if (state.exchange(kHeld, std::memory_order_acquire) != kFree) [[unlikely]] {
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
