// Internal to the library: how the runner's threads wait for each other,
// asleep on a futex word or spinning.
#ifndef VORLISK_SRC_THREAD_WAIT_H_
#define VORLISK_SRC_THREAD_WAIT_H_

#include <cstdint>

#include "clock.h"

namespace vorlisk::detail {

// Sleeps while `*word == expected`, for at most `timeout`. Wakes early on
// FutexWake, on a change of the word, or spuriously; callers re-check.
void FutexWait(std::uint32_t* word, std::uint32_t expected, Clock::duration timeout);
// Wakes one waiter, or every one.
void FutexWake(std::uint32_t* word) noexcept;
void FutexWakeAll(std::uint32_t* word) noexcept;

// One round of a spin-wait loop: tells the core it is spinning.
void CpuRelax() noexcept;

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_THREAD_WAIT_H_
