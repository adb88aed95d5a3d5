/*
 * Asks the kernel how many cores the process may use, whether one of its threads wants a core, and
 * how much CPU time a thread has spent. The functions share no state and can be called in any
 * order. Failure shows only in the result: a fallback core count, false or -1.
 */
#include "machine_probes.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <thread>

#include "cpu_limit.h"

namespace vorlisk::detail {

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int affinity = sched_getaffinity(0, sizeof(set), &set) == 0
                           ? std::max(1, CPU_COUNT(&set))
                           : static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  return CapByQuota(affinity, QuotaCores(""));
}

bool ThreadRunnable(pid_t tid) noexcept {
  constexpr std::string_view kPrefix = "/proc/self/task/";
  constexpr std::string_view kSuffix = "/stat";
  std::array<char, 64> path{};
  char* at = std::copy(kPrefix.begin(), kPrefix.end(), path.begin());
  // The bound keeps room for the suffix and a final zero, which the zeroed array already supplies.
  at = std::to_chars(at, path.end() - kSuffix.size() - 1, tid).ptr;
  std::copy(kSuffix.begin(), kSuffix.end(), at);
  const int fd = open(path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  // "tid (name) S ...": the name may hold spaces and parentheses, so the
  // state follows the last ')'.
  std::array<char, 512> text{};
  const ssize_t length = read(fd, text.data(), text.size());
  close(fd);
  if (length <= 0) {
    return false;
  }
  const std::string_view line(text.data(), static_cast<std::size_t>(length));
  const std::size_t name = line.rfind(')');
  return name != std::string_view::npos && name + 2 < line.size() && line[name + 2] == 'R';
}

std::int64_t ThreadCpuNanos(clockid_t clock) noexcept {
  timespec spent{};
  if (clock_gettime(clock, &spent) != 0) {
    return -1;
  }
  // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 5 ns give
  // 2'000'000'005.
  return (std::int64_t{spent.tv_sec} * 1'000'000'000) + spent.tv_nsec;
}

}  // namespace vorlisk::detail
