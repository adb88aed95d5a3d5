// Internal to the library: the clock the runner's deadlines are read on.
#ifndef VORLISK_SRC_PLATFORM_CLOCK_H_
#define VORLISK_SRC_PLATFORM_CLOCK_H_

#include <chrono>
#include <cstdint>

namespace vorlisk::detail {

using Clock = std::chrono::steady_clock;

// Clock::now() as nanoseconds, to be kept in an atomic word.
std::int64_t NowNanos() noexcept;

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_PLATFORM_CLOCK_H_
