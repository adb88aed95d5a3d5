// Internal to the library: what the runner learns about the machine it
// shares, read once or on demand; what it makes of it is CoreJudge's.
#ifndef VORLISK_SRC_MACHINE_PROBES_H_
#define VORLISK_SRC_MACHINE_PROBES_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>

namespace vorlisk::detail {

// Cores this process may run on, which under taskset or a container's cpuset
// can be far fewer than the machine has, lowered to its cgroup's CPU quota
// when one applies. Reads files: called once, when the runner is made.
int AllowedCores();

// True when thread `tid` of this process is running or waiting for a core
// ('R' in /proc/self/task/<tid>/stat); false when it sleeps in the kernel
// (a lock, a condition, I/O, a sleep), has ended, or cannot be read. Reads a
// file and allocates nothing.
bool ThreadRunnable(pid_t tid) noexcept;

// The CPU time thread `clock` (pthread_getcpuclockid) has used so far,
// exact to the moment (the kernel adds the running slice); -1 once the
// thread has ended.
std::int64_t ThreadCpuNanos(clockid_t clock) noexcept;

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_MACHINE_PROBES_H_
