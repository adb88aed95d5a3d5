// Internal to the library: whether the process has a core free for one
// more thread, judged from probes of its busy workers.
#ifndef VORLISK_SRC_RUNNER_CORE_JUDGE_H_
#define VORLISK_SRC_RUNNER_CORE_JUDGE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace vorlisk::detail {

// A worker running a handler, as the watcher lists it for probing.
struct BusyThread {
  ThreadTag tid = 0;
  CpuClockTag cpuClock = 0;
};

// What one probe of a busy thread found.
struct ThreadProbe {
  ThreadTag tid = 0;
  bool runnable = false;
  // CPU time used so far; -1 when not read, ended or unknown.
  std::int64_t cpuNanos = -1;
};

// One look at the process's busy threads: what the judge goes by, read
// from the platform by its caller.
struct CoreLook {
  std::chrono::steady_clock::time_point at{};
  std::span<const ThreadProbe> threads;
  std::size_t cores = 0;
  // False where threads' states cannot be read: the probes then only count.
  bool statesKnown = true;
};

// Whether a process's busy threads leave it a free core, judged from two
// looks a short while apart. A thread that is runnable but got less than
// half a core between the looks waits for one, whether the process's own
// threads or other programs fill the cores: a new thread would wait as long.
// A thread blocked in the kernel never counts. Where threads' states
// cannot be read, every busy thread counts as runnable and none as waiting.
class CoreJudge {
 public:
  enum class Verdict {
    kFree,
    kFull,
    // Runnable threads not seen at the previous look: look again shortly.
    kLookAgain,
  };

  // Room for `capacity` threads per look, so that no look allocates.
  explicit CoreJudge(std::size_t capacity);

  // Full when at least `look.cores` of its threads are runnable, or when
  // one that is runnable now was runnable at the previous look, at most
  // `fresh` ago, and got less than half a core since.
  Verdict Look(const CoreLook& look, std::chrono::steady_clock::duration fresh);

 private:
  struct Sample {
    ThreadTag tid = 0;
    std::int64_t cpuNanos = 0;
  };
  std::vector<Sample> previous;
  std::vector<Sample> current;
  std::chrono::steady_clock::time_point previousAt{};
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_CORE_JUDGE_H_
