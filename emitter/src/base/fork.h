// Internal to the library: every lock of the library that the thread
// calling fork() holds across it, and what the child does with it held.
#ifndef VORLISK_SRC_BASE_FORK_HOLD_H_
#define VORLISK_SRC_BASE_FORK_HOLD_H_

#include "base/library_mutex.h"

namespace vorlisk::detail {

// A lock held by the forking thread from before fork() until after it, in
// the parent and in the child, so that the child copies state no thread is
// halfway through changing and never inherits the lock held by a thread it
// does not have. Each one is made once, with the never-destroyed object
// whose lock it holds, before that lock can be contended.
//
// One pthread_atfork registration serves them all. Before a fork the
// forking thread takes their locks in the order they were made; after it,
// in the child it first runs each one's `inChild` in that order, and in
// both processes lets go of the locks in reverse. No thread ever holds two
// of these locks at once (the runner's lock and the failure hook's never
// nest), so the order cannot deadlock. Holds are per thread, so that
// threads forking at once take the locks in turn rather than release each
// other's.
class ForkHold {
 public:
  using ChildHook = void (*)(void* owner) noexcept;

  // `hook(hookOwner)`, when given, runs in the child while `toHold` is held.
  explicit ForkHold(LibraryMutex& toHold, ChildHook hook = nullptr,
                    void* hookOwner = nullptr) noexcept;
  ~ForkHold() = default;
  ForkHold(const ForkHold&) = delete;
  ForkHold& operator=(const ForkHold&) = delete;
  ForkHold(ForkHold&&) = delete;
  ForkHold& operator=(ForkHold&&) = delete;

  // The library's locks held across fork(), at most.
  static constexpr int kCapacity = 4;

 private:
  static void BeforeFork() noexcept;
  static void AfterForkInParent() noexcept;
  static void AfterForkInChild() noexcept;

  LibraryMutex& lock;
  ChildHook inChild;
  void* owner;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_BASE_FORK_HOLD_H_
