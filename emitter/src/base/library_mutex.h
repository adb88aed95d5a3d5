// Internal to the library: the lock of the library's own shared state (the
// runner's lists, the failure hook), in a form Clang's thread-safety
// analysis can check.
#ifndef VORLISK_SRC_BASE_LIBRARY_MUTEX_H_
#define VORLISK_SRC_BASE_LIBRARY_MUTEX_H_

#include <mutex>

#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// A std::mutex whose contended Lock may try again a few times before it
// sleeps, sparing a sleep and a wake-up system call when its critical
// sections are a few instructions long. Never when the process has one core
// (its affinity mask, capped by its CPU quota): there a spinning waiter takes
// the time that the holder needs to let go.
class VORLISK_CAPABILITY("mutex") LibraryMutex {
 public:
  // `retries`: tries before sleeping when contended; zero never spins.
  explicit LibraryMutex(int retries) noexcept : retriesBeforeSleeping(retries) {}

  void Lock() VORLISK_ACQUIRE() {
    if (!native.try_lock()) {
      LockContended();
    }
  }
  [[nodiscard]] bool TryLock() VORLISK_TRY_ACQUIRE(true) { return native.try_lock(); }
  void Unlock() VORLISK_RELEASE() { native.unlock(); }

 private:
  void LockContended();
  std::mutex native;
  const int retriesBeforeSleeping;
};

// The only way the library takes a LibraryMutex: released on every way out
// of scope.
class VORLISK_SCOPED_CAPABILITY LibraryLock {
 public:
  explicit LibraryLock(LibraryMutex& toLock) VORLISK_ACQUIRE(toLock) : mutex(toLock) {
    mutex.Lock();
  }
  // Takes over a hold that TryLock won.
  LibraryLock(LibraryMutex& held, std::adopt_lock_t /*unused*/) VORLISK_REQUIRES(held)
      : mutex(held) {}
  ~LibraryLock() VORLISK_RELEASE() { mutex.Unlock(); }
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;
  LibraryLock(LibraryLock&&) = delete;
  LibraryLock& operator=(LibraryLock&&) = delete;

 private:
  LibraryMutex& mutex;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_BASE_LIBRARY_MUTEX_H_
