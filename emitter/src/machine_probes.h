// Internal to the library: what the runner learns about the machine it
// shares, read once or on demand.
#ifndef VORLISK_SRC_MACHINE_PROBES_H_
#define VORLISK_SRC_MACHINE_PROBES_H_

#include <sys/types.h>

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

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_MACHINE_PROBES_H_
