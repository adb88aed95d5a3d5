// The platform on Linux: futexes, the affinity mask and cgroup quota,
// /proc's thread states, the threads' CPU clocks and prctl.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <ctime>
#include <limits>
#include <string_view>
#include <thread>
#include <type_traits>

#include "platform/cpu_limit.h"
#include "platform/platform.h"

namespace vorlisk::detail {

// ThreadRunnable and ThreadCpuNanos pass these tags to the kernel unconverted, so the types must
// match exactly.
static_assert(std::is_same_v<ThreadTag, pid_t>, "a thread's tag is the kernel's id");
static_assert(std::is_same_v<CpuClockTag, clockid_t>, "a CPU clock's tag is the kernel's id");

using std::chrono::nanoseconds;

void WaitOnWord(WaitWord& word, std::uint32_t expected, Clock::duration timeout) {
  // A negative timeout becomes zero, since the kernel rejects a negative timespec. 1.5 s splits
  // into tv_sec 1 and tv_nsec 500'000'000.
  const auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<nanoseconds>(timeout).count());
  timespec relative{};
  relative.tv_sec = static_cast<std::time_t>(nanos / 1'000'000'000);
  relative.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  // The kernel compares the word and queues the thread as one step against wakes, so a wake that
  // follows a change is not lost. The result is dropped: a changed word, a signal, a timeout and a
  // wake all send the caller back to re-check.
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void WakeOne(WaitWord& word) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WakeAll(WaitWord& word) noexcept {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, std::numeric_limits<int>::max(), nullptr, nullptr,
          0);
}

void YieldCore() noexcept { sched_yield(); }

int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int affinity = sched_getaffinity(0, sizeof(set), &set) == 0
                           ? std::max(1, CPU_COUNT(&set))
                           : static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  // With 8 cores in the mask, a quota of 150000 per 100000 rounds up to 2 and gives 2; no quota
  // reads as 0 and leaves 8.
  return CapByQuota(affinity, QuotaCores(""));
}

ThreadTag CurrentThreadTag() noexcept { return gettid(); }

CpuClockTag CurrentCpuClock() noexcept {
  clockid_t clock = 0;
  return pthread_getcpuclockid(pthread_self(), &clock) == 0 ? clock : 0;
}

bool ThreadStateKnown() noexcept { return true; }

bool ThreadRunnable(ThreadTag tid) noexcept {
  constexpr std::string_view kPrefix = "/proc/self/task/";
  constexpr std::string_view kSuffix = "/stat";
  std::array<char, 64> path{};
  char* at = std::copy(kPrefix.begin(), kPrefix.end(), path.begin());
  // The limit keeps room for the suffix and a final zero, which the zero-filled array already
  // holds.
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
  // In "42 (a) b) R" the last ')' is at 8, so the state is at 10.
  return name != std::string_view::npos && name + 2 < line.size() && line[name + 2] == 'R';
}

std::int64_t ThreadCpuNanos(CpuClockTag clock) noexcept {
  timespec spent{};
  if (clock_gettime(clock, &spent) != 0) {
    return -1;
  }
  return (std::int64_t{spent.tv_sec} * 1'000'000'000) + spent.tv_nsec;
}

void NameThisThread(const char* name) noexcept { prctl(PR_SET_NAME, name, 0UL, 0UL, 0UL); }

void LoosenTimerSlack(unsigned long nanos) noexcept {
  // A value of 0 restores the thread's default slack instead of removing it.
  prctl(PR_SET_TIMERSLACK, nanos, 0UL, 0UL, 0UL);
}

void RegisterForkHandlers(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept {
  // Prepare handlers run in reverse order of registration, the parent's and child's in order.
  pthread_atfork(prepare, inParent, inChild);
}

}  // namespace vorlisk::detail
