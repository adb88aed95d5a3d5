#include "base/word_lock.h"

#include <chrono>
#include <cstdint>

#include "platform/platform.h"

namespace vorlisk::detail {

void WordLock::LockContended() {
  for (int attempt = 0; attempt < retriesBeforeSleeping; ++attempt) {
    CpuRelax();
    std::uint32_t expected = kFree;
    if (state.load(std::memory_order_relaxed) == kFree &&
        state.compare_exchange_weak(expected, kHeld, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
      return;
    }
  }
  // Taken as held-with-a-sleeper from here on, since this thread cannot
  // tell whether another sleeps too: at worst one Unlock wakes no one.
  while (state.exchange(kSleeper, std::memory_order_acquire) != kFree) {
    WaitOnWord(state, kSleeper, sleeperWait);
  }
}

}  // namespace vorlisk::detail
