// Internal to the library: everything it does about fork(), in one place.
//
// Only the forking thread lives on in a child, so the child must neither
// run nor free what belongs to the parent's threads and emissions. The order
// of the handlers, on the forking thread:
//  - before fork(): every ForkHold's lock is taken, in the order the holds
//    were made; the platform's own locks (the standard path's word-wait
//    buckets) are taken after these, since they registered first;
//  - in the child: the platform remakes its own state first; then each
//    hold's hook runs, in the order made, with every lock still held; then
//    each ChildStep, in its enum's order; then the fork generation moves on;
//    last, the locks are let go in reverse;
//  - in the parent: the locks are let go in reverse.
//
// What becomes of each static of the library in a child:
//  - the runner (runner/task_runner.cpp): its hook starts it afresh; its
//    queued tasks and its list of workers are left behind (LeaveBehind), and
//    the forking thread's worker, if it is one, is orphaned, ending once its
//    handler returns; the first Emit in the child starts a worker and the
//    watcher as in a new process;
//  - the failure hooks (failure_hook.cpp): held across the fork, so copied
//    whole, with no hook of their own;
//  - in-order sequences (in_order.cpp): each one starts afresh at its first
//    emission in the child, which sees the new generation; the emissions it
//    held are left behind (LeaveBehindEach); a run that was going on the
//    forking thread is noted by ChildStep::kInOrderRun, and the child's own
//    runs of that sequence wait until it returns;
//  - emitters' counts (emission_count.cpp): a count made in an older
//    generation reads as zero, and the parent's emissions leave the child's
//    counts alone, so WaitForTasks in the child never waits for them;
//  - the standard path's word-wait buckets (platform/std.cpp): made
//    afresh, with no waiter of the parent's left on them;
//  - block homes (base/block_cache.cpp): ChildStep::kBlockHomes orphans
//    every home but the forking thread's, leaving behind the blocks on their
//    own lists, so that the child's threads take them over afresh;
//  - the cores allowed and other values read once: kept, as the child
//    inherits its parent's affinity and cgroup;
//  - thread-locals: only the forking thread's exist in the child.
// Windows has no fork(): the platform registers nothing there, and none of
// this runs.
#ifndef VORLISK_SRC_BASE_FORK_H_
#define VORLISK_SRC_BASE_FORK_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "base/library_mutex.h"

namespace vorlisk::detail {

// How many forks this process descends from: moves on in each child, after
// every hook and step has run.
std::uint32_t ForkGeneration() noexcept;

// A lock held by the forking thread from before fork() until after it, in
// the parent and in the child, so that the child copies state no thread is
// halfway through changing and never inherits the lock held by a thread it
// does not have. Each one is made once, with the never-destroyed object
// whose lock it holds, before that lock can be contended.
//
// No thread ever holds two of these locks at once (the runner's lock and the
// failure hook's never nest), so the order in which the forking thread takes
// them cannot deadlock. Holds are per thread, so that threads forking at
// once take the locks in turn rather than release each other's.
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
  friend class ForkHandlers;

  LibraryMutex& lock;
  ChildHook inChild;
  void* owner;
};

// Steps of units that keep per-fork state outside any held lock. Each runs
// in the child after every hold's hook and before the generation moves on,
// with every hold's lock still held.
enum class ChildStep : std::uint8_t {
  // Which in-order sequence's run, if any, the fork carried into the child.
  kInOrderRun,
  // Which thread's block home (base/block_cache.cpp) the child still has.
  kBlockHomes,
  kCount,
};

// Sets the step's function, once, before a fork can need it; later calls
// for the same step change nothing.
void RegisterChildStep(ChildStep step, void (*run)() noexcept) noexcept;

// Moves `value` into static storage that is never destroyed, leaving it
// empty: what the child must neither use nor free stays reachable there, so
// leak checkers do not report it. Allocates nothing, so a child's fork
// handler may call it. A later fork in the child leaves its own over it,
// and the earlier one is then simply leaked.
template <typename T>
void LeaveBehind(T& value) noexcept {
  alignas(T) static std::array<std::byte, sizeof(T)> storage;
  new (storage.data()) T(std::move(value));
  value = T();
}

// As LeaveBehind, for values of which any number may be left behind in one
// child, from several threads at once: each is kept on a lock-free stack,
// since a lock could be held across a later fork. Allocates; when that
// fails, what was moved out is simply leaked.
template <typename T>
void LeaveBehindEach(T& value) noexcept {
  struct Node {
    T kept;
    Node* next;
  };
  static std::atomic<Node*> top{nullptr};
  auto* node = new (std::nothrow) Node{std::move(value), nullptr};
  value = T();
  if (node == nullptr) {
    return;
  }
  node->next = top.load(std::memory_order_relaxed);
  while (!top.compare_exchange_weak(node->next, node, std::memory_order_release,
                                    std::memory_order_relaxed)) {
  }
}

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_BASE_FORK_H_
