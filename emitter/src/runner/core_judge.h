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
  // Worker::HandlerPhase when listed.
  std::uint32_t handlerPhase = 0;
};

// What one probe of a busy thread found.
struct ThreadProbe {
  ThreadTag tid = 0;
  bool runnable = false;
  // CPU time used so far; -1 when not read, ended or unknown.
  std::int64_t cpuNanos = -1;
  // Outside its handler (see Worker::HandlerPhase), in the gap numbered
  // `handlerPhase`; it fills a core for the hold only while blocked.
  bool pastHandler = false;
  std::uint32_t handlerPhase = 0;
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
// A thread blocked in the kernel never counts, but for one blocked outside
// its handler: there it waits on a lock (the runner's, the allocator's)
// whose holder, often an emitting thread preempted on few cores, needs a
// core to let go, so it fills a core as a runnable one does, though it never
// counts as waiting. It does so for `pastHandlerHold` from the look that
// first found it in that gap, blocked or not, so that one stuck in a value's
// destructor holds no thread back for longer. Where threads' states cannot
// be read, every busy thread counts as runnable and none as waiting.
class CoreJudge {
 public:
  enum class Verdict {
    kFree,
    kFull,
    // Runnable threads not seen at the previous look: look again shortly.
    kLookAgain,
  };

  // Room for `capacity` threads per look, so that no look allocates.
  CoreJudge(std::size_t capacity, std::chrono::steady_clock::duration pastHandlerHold);

  // Full when at least `look.cores` of its threads are runnable, or when
  // one that is runnable now was runnable at the previous look, at most
  // `fresh` ago, and got less than half a core since.
  Verdict Look(const CoreLook& look, std::chrono::steady_clock::duration fresh);

 private:
  struct Sample {
    ThreadTag tid = 0;
    std::int64_t cpuNanos = 0;
  };
  // A thread first found blocked in its gap `handlerPhase` at `since`.
  struct Stall {
    ThreadTag tid = 0;
    std::uint32_t handlerPhase = 0;
    std::chrono::steady_clock::time_point since{};
  };

  // For a thread past its handler: records its stall in `currentStalls`;
  // true while the hold lasts, which counts for it only while blocked.
  bool StillHeld(const ThreadProbe& thread, std::chrono::steady_clock::time_point at);

  std::chrono::steady_clock::duration hold;
  std::vector<Sample> previous;
  std::vector<Sample> current;
  std::vector<Stall> previousStalls;
  std::vector<Stall> currentStalls;
  std::chrono::steady_clock::time_point previousAt{};
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_CORE_JUDGE_H_
