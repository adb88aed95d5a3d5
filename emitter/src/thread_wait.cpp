/*
 * Makes the futex system calls directly, on words private to the process; the kernel compares and
 * sleeps in one step, so a word changed before the sleep is not missed.
 */
#include "thread_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <thread>

namespace vorlisk::detail {

using std::chrono::nanoseconds;

void FutexWait(std::uint32_t* word, std::uint32_t expected, Clock::duration timeout) {
  // A negative timeout would fail with EINVAL; as 0 it expires at once.
  const auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<nanoseconds>(timeout).count());
  timespec relative{};
  // 1,500,000,000 ns splits into 1 s and 500,000,000 ns.
  relative.tv_sec = static_cast<std::time_t>(nanos / 1'000'000'000);
  relative.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void FutexWake(std::uint32_t* word) noexcept {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void FutexWakeAll(std::uint32_t* word) noexcept {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, std::numeric_limits<int>::max(), nullptr, nullptr,
          0);
}

void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace vorlisk::detail
