// Part of <vorlisk/emitter.h>, not to be included on its own: the lock of an
// emitter, in a form Clang's thread-safety analysis can check.
#ifndef VORLISK_DETAIL_MUTEX_H_
#define VORLISK_DETAIL_MUTEX_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety) checks what each lock
// guards; the attributes mean nothing to other compilers, hence the one macro.
#if defined(__clang__)
#define VORLISK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORLISK_THREAD_ANNOTATION(x)
#endif

namespace vorlisk::detail {

// A std::mutex that Clang's thread-safety analysis can reason about.
class VORLISK_THREAD_ANNOTATION(capability("mutex")) Mutex {
 public:
  Mutex() = default;
  // A mutex whose critical sections are a few instructions long may let a
  // contended Lock try again for a moment before it sleeps, sparing a sleep
  // and a wake-up system call.
  explicit Mutex(bool retryBeforeSleeping) : retry(retryBeforeSleeping) {}

  void Lock() VORLISK_THREAD_ANNOTATION(acquire_capability()) {
    if (!native.try_lock()) {
      LockContended();
    }
  }
  void Unlock() VORLISK_THREAD_ANNOTATION(release_capability()) { native.unlock(); }

 private:
  void LockContended();
  std::mutex native;
  bool retry = false;
};

// The only way the library takes a Mutex: released on every way out of scope.
class VORLISK_THREAD_ANNOTATION(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& toLock) VORLISK_THREAD_ANNOTATION(acquire_capability(toLock))
      : mutex(toLock) {
    mutex.Lock();
  }
  ~MutexLock() VORLISK_THREAD_ANNOTATION(release_capability()) { mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  MutexLock(MutexLock&&) = delete;
  MutexLock& operator=(MutexLock&&) = delete;

 private:
  Mutex& mutex;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_MUTEX_H_
