#include "base/fork_hold.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <optional>

#include "base/check.h"
#include "platform/platform.h"

namespace vorlisk::detail {
namespace {

constexpr auto kCapacity = static_cast<std::size_t>(ForkHold::kCapacity);

// Filled slot by slot; a slot still empty belongs to a lock being made,
// which no one else can hold yet.
std::array<std::atomic<ForkHold*>, kCapacity> holds{};
std::atomic<std::size_t> made{0};

// The forking thread's holds, from the prepare handler to the parent's or
// the child's.
thread_local std::array<std::optional<LibraryLock>, kCapacity> held;

std::size_t Made() noexcept { return std::min(made.load(std::memory_order_acquire), kCapacity); }

void ReleaseAll() noexcept {
  for (std::size_t i = Made(); i > 0; --i) {
    held.at(i - 1).reset();
  }
}

}  // namespace

ForkHold::ForkHold(LibraryMutex& toHold, ChildHook hook, void* hookOwner) noexcept
    : lock(toHold), inChild(hook), owner(hookOwner) {
  static const bool registered = [] {
    RegisterForkHandlers(&ForkHold::BeforeFork, &ForkHold::AfterForkInParent,
                         &ForkHold::AfterForkInChild);
    return true;
  }();
  static_cast<void>(registered);
  const std::size_t slot = made.fetch_add(1, std::memory_order_acq_rel);
  VORLISK_ASSERT(slot < kCapacity, "ForkHold::kCapacity covers every lock held across fork");
  if (slot < kCapacity) {
    holds.at(slot).store(this, std::memory_order_release);
  }
}

void ForkHold::BeforeFork() noexcept {
  for (std::size_t i = 0; i < Made(); ++i) {
    if (ForkHold* hold = holds.at(i).load(std::memory_order_acquire)) {
      held.at(i).emplace(hold->lock);
    }
  }
}

void ForkHold::AfterForkInParent() noexcept { ReleaseAll(); }

void ForkHold::AfterForkInChild() noexcept {
  for (std::size_t i = 0; i < Made(); ++i) {
    ForkHold* hold = holds.at(i).load(std::memory_order_acquire);
    if (hold != nullptr && held.at(i) && hold->inChild != nullptr) {
      hold->inChild(hold->owner);
    }
  }
  ReleaseAll();
}

}  // namespace vorlisk::detail
