// Cores this benchmark process may run on: under taskset or a container's
// cpuset far fewer than the machine has, and the ratio targets depend on it.
#ifndef VORLISK_BENCH_CORES_H_
#define VORLISK_BENCH_CORES_H_

#include <sched.h>

#include <algorithm>
#include <thread>

namespace vorlisk_bench {

inline int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  }
  return CPU_COUNT(&set);
}

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_CORES_H_
