// Internal to the library: what the runner learns about the machine it
// shares, read once or on demand.
#ifndef VORLISK_SRC_MACHINE_PROBES_H_
#define VORLISK_SRC_MACHINE_PROBES_H_

namespace vorlisk::detail {

// Cores this process may run on, which under taskset or a container's cpuset
// can be far fewer than the machine has, lowered to its cgroup's CPU quota
// when one applies. Reads files: called once, when the runner is made.
int AllowedCores();

// The number of runnable threads on the machine, from the fourth field of
// /proc/loadavg ("0.01 0.02 0.00 3/187 4242"), read without allocating.
class RunnableCount {
 public:
  RunnableCount();
  ~RunnableCount();
  RunnableCount(const RunnableCount&) = delete;
  RunnableCount& operator=(const RunnableCount&) = delete;
  RunnableCount(RunnableCount&&) = delete;
  RunnableCount& operator=(RunnableCount&&) = delete;

  // True when more threads are runnable than this process has cores, not
  // counting the watcher itself. False when it cannot tell.
  [[nodiscard]] bool Saturated(int cores) const;

 private:
  int fd;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_MACHINE_PROBES_H_
