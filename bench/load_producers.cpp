/*
 * Counts handler runs, burns handler time and reads process costs for the producers rows, whose
 * main thread polls the count until every run is in.
 */
#include "load_producers.h"

#include <sys/resource.h>

#include <chrono>
#include <thread>

namespace vorlisk_bench {
namespace {

std::int64_t Nanos(const timeval& time) {
  return std::int64_t{time.tv_sec} * 1'000'000'000 + std::int64_t{time.tv_usec} * 1000;
}

}  // namespace

std::size_t StripedCount::Stripe() noexcept {
  // Threads take stripes in turn as they first count, so that a pool's
  // threads, started together, land on different lines.
  static std::atomic<std::size_t> next{0};
  // The 65th thread wraps round to stripe 0, so a stripe can have several writers and needs atomic
  // adds.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return mine;
}

ProcessCost ProcessCost::Now() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // The first figure includes system time, so sys_share cannot exceed 1.
  return {Nanos(usage.ru_utime) + Nanos(usage.ru_stime), Nanos(usage.ru_stime),
          usage.ru_nvcsw + usage.ru_nivcsw};
}

bool WaitForSum(const StripedCount& count, std::uint64_t target, Clock::time_point deadline) {
  constexpr auto kLook = std::chrono::microseconds(20);
  const TimerSlack slack(kTimerSlackNanos);
  while (count.Sum() < target) {
    if (Clock::now() >= deadline) {
      // Sums again, as the last handlers may have finished since the loop's check.
      return count.Sum() >= target;
    }
    std::this_thread::sleep_for(kLook);
  }
  return true;
}

void ComputeNanos(int nanos) noexcept {
  const std::int64_t until = NowNanos() + nanos;
  while (NowNanos() < until) {
  }
}

}  // namespace vorlisk_bench
