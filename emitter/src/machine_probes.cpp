#include "machine_probes.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

RunnableCount::RunnableCount() : fd(open("/proc/loadavg", O_RDONLY | O_CLOEXEC)) {}

RunnableCount::~RunnableCount() {
  if (fd >= 0) {
    close(fd);
  }
}

bool RunnableCount::Saturated(int cores) const {
  std::array<char, 128> text{};
  if (fd < 0) {
    return false;
  }
  const ssize_t length = pread(fd, text.data(), text.size() - 1, 0);
  if (length <= 0) {
    return false;
  }
  const std::string_view line(text.data(), static_cast<std::size_t>(length));
  const std::size_t slash = line.find('/');
  const std::size_t space = line.rfind(' ', slash);
  if (slash == std::string_view::npos || space == std::string_view::npos) {
    return false;
  }
  long runnable = 0;
  for (const char digit : line.substr(space + 1, slash - space - 1)) {
    if (digit < '0' || digit > '9') {
      return false;
    }
    runnable = runnable * 10 + (digit - '0');
  }
  return runnable - 1 >= cores;
}

}  // namespace vorlisk::detail
