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

namespace {

// The thread's CPU time so far, exact to the moment (the kernel adds the
// running slice); -1 once the thread has ended.
std::int64_t CpuNanos(clockid_t clock) noexcept {
  timespec spent{};
  if (clock_gettime(clock, &spent) != 0) {
    return -1;
  }
  return (std::int64_t{spent.tv_sec} * 1'000'000'000) + spent.tv_nsec;
}

}  // namespace

CoreJudge::CoreJudge(std::size_t capacity) {
  previous.reserve(capacity);
  current.reserve(capacity);
}

CoreJudge::Verdict CoreJudge::Look(std::span<const BusyThread> busy, std::size_t cores,
                                   std::chrono::steady_clock::duration fresh) {
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - previousAt).count();
  const bool recent = now - previousAt <= fresh;
  current.clear();
  std::size_t runnable = 0;
  bool waiting = false;
  bool unseen = false;
  for (const BusyThread& thread : busy) {
    if (current.size() == current.capacity() || !ThreadRunnable(thread.tid)) {
      continue;
    }
    ++runnable;
    const std::int64_t spent = CpuNanos(thread.cpuClock);
    if (spent < 0) {
      continue;
    }
    current.push_back({thread.tid, spent});
    const auto before = std::find_if(previous.begin(), previous.end(), [&](const Sample& sample) {
      return sample.tid == thread.tid;
    });
    if (!recent || before == previous.end()) {
      unseen = true;
    } else if (2 * (spent - before->cpuNanos) < elapsed) {
      waiting = true;
    }
  }
  previous.swap(current);
  previousAt = now;
  if (runnable >= cores || waiting) {
    return Verdict::kFull;
  }
  return unseen ? Verdict::kLookAgain : Verdict::kFree;
}

}  // namespace vorlisk::detail
