// Internal to the library: the runner's tuning, each figure named once with
// the reason for its value. Tests take them from here.
#ifndef VORLISK_SRC_TUNING_H_
#define VORLISK_SRC_TUNING_H_

#include <chrono>
#include <cstddef>

namespace vorlisk::detail::tuning {

// While thread starts fail, the watcher tries again this often: soon enough
// that a waiting task gets its thread shortly after starts work again.
inline constexpr std::chrono::milliseconds kStartRetry{1};
// Threads the watcher starts in one round at most; the count doubles from
// one while no worker comes free, so a long blocking fan-out is served in a
// few rounds without a storm of starts at once.
inline constexpr std::size_t kMaxRound = 64;
// How long past the bound the watcher holds back new threads while every
// core is busy: a worker that waits for a core can wait a few scheduler
// slices (3 ms each by default), and a new thread would wait as long.
inline constexpr std::chrono::milliseconds kSaturatedWait{10};

// Busy workers the watcher probes per allowed core: enough to find a core's
// worth of runnable workers when most compute, few enough that reading
// their states stays cheap when most block.
inline constexpr std::size_t kProbedPerCore = 2;

}  // namespace vorlisk::detail::tuning

#endif  // VORLISK_SRC_TUNING_H_
