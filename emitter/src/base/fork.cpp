#include "base/fork.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/check.h"
#include "platform/platform.h"

namespace vorlisk::detail {

// The one registration of fork handlers, for every hold and step.
class ForkHandlers {
 public:
  static void Register() noexcept {
    static const bool registered = [] {
      RegisterForkHandlers(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
      return true;
    }();
    static_cast<void>(registered);
  }

  static void Add(ForkHold* hold) noexcept {
    const std::size_t slot = made.fetch_add(1, std::memory_order_acq_rel);
    VORLISK_ASSERT(slot < kCapacity, "ForkHold::kCapacity covers every lock held across fork");
    if (slot < kCapacity) {
      holds.at(slot).store(hold, std::memory_order_release);
    }
  }

  static void SetStep(ChildStep step, void (*run)() noexcept) noexcept {
    void (*none)() noexcept = nullptr;
    steps.at(static_cast<std::size_t>(step)).compare_exchange_strong(none, run);
  }

 private:
  static constexpr auto kCapacity = static_cast<std::size_t>(ForkHold::kCapacity);
  static constexpr auto kSteps = static_cast<std::size_t>(ChildStep::kCount);

  static std::size_t Made() noexcept {
    return std::min(made.load(std::memory_order_acquire), kCapacity);
  }

  static void BeforeFork() noexcept {
    for (std::size_t i = 0; i < Made(); ++i) {
      if (ForkHold* hold = holds.at(i).load(std::memory_order_acquire)) {
        held.at(i).emplace(hold->lock);
      }
    }
  }

  static void AfterForkInParent() noexcept { ReleaseAll(); }

  static void AfterForkInChild() noexcept {
    for (std::size_t i = 0; i < Made(); ++i) {
      ForkHold* hold = holds.at(i).load(std::memory_order_acquire);
      if (hold != nullptr && held.at(i) && hold->inChild != nullptr) {
        hold->inChild(hold->owner);
      }
    }
    for (const auto& step : steps) {
      if (auto* run = step.load(std::memory_order_acquire)) {
        run();
      }
    }
    // Last: whatever compares generations sees the child's only once the
    // child's state is whole.
    generation.fetch_add(1, std::memory_order_relaxed);
    ReleaseAll();
  }

  static void ReleaseAll() noexcept {
    for (std::size_t i = Made(); i > 0; --i) {
      held.at(i - 1).reset();
    }
  }

  friend std::uint32_t ForkGeneration() noexcept;

  // Filled slot by slot; a slot still empty belongs to a lock being made,
  // which no one else can hold yet.
  static inline std::array<std::atomic<ForkHold*>, kCapacity> holds{};
  static inline std::atomic<std::size_t> made{0};
  static inline std::array<std::atomic<void (*)() noexcept>, kSteps> steps{};
  static inline std::atomic<std::uint32_t> generation{0};
  // The forking thread's holds, from the prepare handler to the parent's or
  // the child's.
  static inline thread_local std::array<std::optional<LibraryLock>, kCapacity> held;
};

std::uint32_t ForkGeneration() noexcept {
  return ForkHandlers::generation.load(std::memory_order_relaxed);
}

ForkHold::ForkHold(LibraryMutex& toHold, ChildHook hook, void* hookOwner) noexcept
    : lock(toHold), inChild(hook), owner(hookOwner) {
  ForkHandlers::Register();
  ForkHandlers::Add(this);
}

void RegisterChildStep(ChildStep step, void (*run)() noexcept) noexcept {
  ForkHandlers::Register();
  ForkHandlers::SetStep(step, run);
}

}  // namespace vorlisk::detail
