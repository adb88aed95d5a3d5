// vorlisk-idle-check: after a burst of Emits, an idle process must use no
// CPU, and once the idle bound has passed no more than one worker thread and
// the watcher may remain, asleep.
// Prints one line per check; exits 1 when any check fails.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/task_runner.h"
#include "vorlisk/emitter.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kEmittingThreads = 4;
constexpr int kEmitsPerThread = 500;
constexpr int kHandlers = 2;
constexpr std::chrono::seconds kQuietAfter{2};
constexpr std::chrono::seconds kQuietInterval{1};
// Sleeping workers use nothing; this leaves room for the checking thread's
// own few wakeups.
constexpr std::chrono::microseconds kQuietCpuLimit{1000};
// The runner's documented default idle bound, and a shortened one.
constexpr milliseconds kDefaultIdle{5000};
constexpr milliseconds kShortIdle{300};
constexpr std::chrono::microseconds kSpin{50};
// How far past the bound a worker may still be seen: it notices the bound
// on its own timed wait, and the scheduler may be slow to run it.
constexpr milliseconds kRetireMargin{3000};
constexpr std::chrono::seconds kPatience{20};

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

std::chrono::microseconds ProcessCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto micros = [](const timeval& time) {
    return std::chrono::seconds(time.tv_sec) + std::chrono::microseconds(time.tv_usec);
  };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Threads of this process, the main one included.
std::size_t ThreadCount() {
  std::error_code error;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator task("/proc/self/task", error), end;
       !error && task != end; task.increment(error)) {
    ++count;
  }
  return count;
}

bool Check(bool passed, const std::string& what) {
  std::printf("%s: %s\n", passed ? "PASS" : "FAIL", what.c_str());
  std::fflush(stdout);
  return passed;
}

// Fires a burst from several threads at once so that the runner starts
// several workers; returns when every handler has run, with the time the
// last Emit returned.
bool Burst(Clock::time_point& lastEmission) {
  const auto emitter = vorlisk::NewEmitter();
  std::atomic<int> ran{0};
  for (int handler = 0; handler < kHandlers; ++handler) {
    emitter->On("burst", [&ran](const vorlisk::ValueList&) { ran.fetch_add(1); });
  }
  std::vector<Clock::time_point> finished(kEmittingThreads);
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kEmittingThreads; ++thread) {
      threads.emplace_back([&emitter, &finished, thread] {
        for (int emission = 0; emission < kEmitsPerThread; ++emission) {
          emitter->Emit("burst", "hello", "world");
        }
        finished[static_cast<std::size_t>(thread)] = Clock::now();
      });
    }
  }
  lastEmission = *std::max_element(finished.begin(), finished.end());
  constexpr int kExpected = kEmittingThreads * kEmitsPerThread * kHandlers;
  const auto deadline = Clock::now() + kPatience;
  while (ran.load() < kExpected && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  auto& runner = vorlisk::detail::TaskRunner::Instance();
  return Check(ran.load() == kExpected, std::to_string(ran.load()) + " of " +
                                            std::to_string(kExpected) + " handler runs done; " +
                                            std::to_string(runner.WorkerCount()) + " workers, " +
                                            std::to_string(ThreadCount()) + " threads");
}

// The main thread, the one worker kept and the watcher.
constexpr std::size_t kThreadsWhenIdle = 3;

// True when the process is down to its main thread, one worker and the
// watcher within the bound plus the margin after `lastEmission`.
bool OneWorkerAfterBound(Clock::time_point lastEmission, milliseconds bound) {
  const auto deadline = lastEmission + bound + kRetireMargin;
  while (ThreadCount() > kThreadsWhenIdle && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto seen = Clock::now() - lastEmission;
  const std::size_t threads = ThreadCount();
  const std::size_t workers = vorlisk::detail::TaskRunner::Instance().WorkerCount();
  return Check(threads <= kThreadsWhenIdle && workers <= 1,
               std::to_string(threads - 1) + " threads of the library left (runner counts " +
                   std::to_string(workers) + " workers) " + std::to_string(Seconds(seen)) +
                   " s after the last emission, idle bound " + std::to_string(Seconds(bound)) +
                   " s");
}

// With the default settings: quiet two seconds after the burst, then no
// worker past the default bound.
bool CheckDefaults() {
  std::printf("-- default runner settings (idle bound %.1f s)\n", Seconds(kDefaultIdle));
  Clock::time_point last;
  bool passed = Burst(last);
  std::this_thread::sleep_until(last + kQuietAfter);
  const std::size_t parked = vorlisk::detail::TaskRunner::Instance().WorkerCount();
  passed &= Check(parked > 0, std::to_string(parked) + " workers still parked " +
                                  std::to_string(Seconds(kQuietAfter)) +
                                  " s after the last emission, so the CPU check covers them");
  const auto before = ProcessCpu();
  std::this_thread::sleep_for(kQuietInterval);
  const auto used = ProcessCpu() - before;
  passed &= Check(used <= kQuietCpuLimit,
                  "process CPU from +" + std::to_string(Seconds(kQuietAfter)) + " s to +" +
                      std::to_string(Seconds(kQuietAfter + kQuietInterval)) +
                      " s: " + std::to_string(used.count()) + " us (limit " +
                      std::to_string(kQuietCpuLimit.count()) + " us)");
  passed &= OneWorkerAfterBound(last, kDefaultIdle);
  return passed;
}

bool CheckShortBound() {
  std::printf("-- idle bound shortened to %.1f s\n", Seconds(kShortIdle));
  vorlisk::detail::TaskRunner::Instance().SetTiming(kSpin, kShortIdle);
  Clock::time_point last;
  bool passed = Burst(last);
  passed &= OneWorkerAfterBound(last, kShortIdle);
  return passed;
}

}  // namespace

int main() {
  // The defaults first, before anything has changed the runner's settings.
  bool passed = CheckDefaults();
  passed &= CheckShortBound();
  if (!passed) {
    std::fprintf(stderr, "vorlisk-idle-check: a check failed\n");
    return 1;
  }
  std::printf("vorlisk-idle-check: all checks passed\n");
  return 0;
}
