// Cores this benchmark process may run on: under taskset or a container's
// cpuset far fewer than the machine has, and the ratio targets depend on it.
#ifndef VORLISK_BENCH_CORES_H_
#define VORLISK_BENCH_CORES_H_

#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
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

// What every benchmark program records beside its rows: the cores it had
// and the peers its build left out, which it also names on stderr.
inline void AddRunContext(std::string_view program, std::string_view skipped) {
  if (!skipped.empty()) {
    std::fprintf(stderr, "%.*s: peers not built, skipped: %.*s\n", static_cast<int>(program.size()),
                 program.data(), static_cast<int>(skipped.size()), skipped.data());
  }
  benchmark::AddCustomContext("vorlisk_allowed_cores", std::to_string(AllowedCores()));
  benchmark::AddCustomContext("vorlisk_skipped_peers",
                              skipped.empty() ? "none" : std::string(skipped));
}

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_CORES_H_
