// Part of <vorlisk/emitter.h>, not to be included on its own: the lock of an
// emitter, in a form Clang's thread-safety analysis can check.
#ifndef VORLISK_DETAIL_MUTEX_H_
#define VORLISK_DETAIL_MUTEX_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <mutex>

// Clang's thread-safety analysis (-Wthread-safety) checks what each lock
// guards; the attributes mean nothing to other compilers. One macro per
// attribute, as Clang's documentation and abseil name them.
#if defined(__clang__)
#define VORLISK_CAPABILITY(name) __attribute__((capability(name)))
#define VORLISK_SCOPED_CAPABILITY __attribute__((scoped_lockable))
#define VORLISK_GUARDED_BY(lock) __attribute__((guarded_by(lock)))
#define VORLISK_REQUIRES(...) __attribute__((requires_capability(__VA_ARGS__)))
#define VORLISK_ACQUIRE(...) __attribute__((acquire_capability(__VA_ARGS__)))
#define VORLISK_RELEASE(...) __attribute__((release_capability(__VA_ARGS__)))
#define VORLISK_TRY_ACQUIRE(...) __attribute__((try_acquire_capability(__VA_ARGS__)))
#define VORLISK_NO_THREAD_SAFETY_ANALYSIS __attribute__((no_thread_safety_analysis))
#else
#define VORLISK_CAPABILITY(name)
#define VORLISK_SCOPED_CAPABILITY
#define VORLISK_GUARDED_BY(lock)
#define VORLISK_REQUIRES(...)
#define VORLISK_ACQUIRE(...)
#define VORLISK_RELEASE(...)
#define VORLISK_TRY_ACQUIRE(...)
#define VORLISK_NO_THREAD_SAFETY_ANALYSIS
#endif

namespace vorlisk::detail {

// A std::mutex that Clang's thread-safety analysis can reason about.
class VORLISK_CAPABILITY("mutex") Mutex {
 public:
  void Lock() VORLISK_ACQUIRE() { native.lock(); }
  void Unlock() VORLISK_RELEASE() { native.unlock(); }

 private:
  std::mutex native;
};

// The only way the library takes a Mutex: released on every way out of scope.
class VORLISK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& toLock) VORLISK_ACQUIRE(toLock) : mutex(toLock) { mutex.Lock(); }
  ~MutexLock() VORLISK_RELEASE() { mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  MutexLock(MutexLock&&) = delete;
  MutexLock& operator=(MutexLock&&) = delete;

 private:
  Mutex& mutex;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_MUTEX_H_
