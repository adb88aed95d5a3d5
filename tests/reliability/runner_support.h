// Test-only control of the process-wide task runner: its settings put back
// however a test ends, and a bounded wait until every worker has retired.
#ifndef VORLISK_TESTS_RELIABILITY_RUNNER_SUPPORT_H_
#define VORLISK_TESTS_RELIABILITY_RUNNER_SUPPORT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>

#include "runner/task_runner.h"
#include "runner/tuning.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {

// The idle bound RetireAllWorkers sets: workers started after it retire
// once idle this long, all but the last while the runner keeps one.
inline constexpr std::chrono::milliseconds kQuickIdleBound{20};

class RunnerSettings {
 public:
  RunnerSettings() = default;
  ~RunnerSettings() {
    detail::TaskRunner::Instance().SetFailThreadStarts(false);
    detail::TaskRunner::Instance().SetKeepOneWorker(true);
    detail::TaskRunner::Instance().SetBound(detail::tuning::kDefaultBound);
    detail::TaskRunner::Instance().SetTiming(detail::tuning::kDefaultSpin,
                                             detail::tuning::kDefaultIdle);
  }
  RunnerSettings(const RunnerSettings&) = delete;
  RunnerSettings& operator=(const RunnerSettings&) = delete;
  RunnerSettings(RunnerSettings&&) = delete;
  RunnerSettings& operator=(RunnerSettings&&) = delete;
};

// Lets every idle worker retire quickly and waits, boundedly, until none is
// left and the watcher has ended with the last. Workers already asleep keep
// their old bound, at most tuning::kDefaultIdle.
inline bool RetireAllWorkers() {
  using namespace std::chrono_literals;
  auto& runner = detail::TaskRunner::Instance();
  runner.SetKeepOneWorker(false);
  runner.SetTiming(0us, kQuickIdleBound);
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (runner.WorkerCount() != 0 || runner.WatcherRunning()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits, boundedly, until `count` idle workers are asleep, so that a task
// given to one of them needs a wake.
inline bool WaitUntilAsleep(std::size_t count) {
  using namespace std::chrono_literals;
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (detail::TaskRunner::Instance().AsleepCount() != count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// Leaves the runner with exactly one worker, busy in a handler that waits
// for `release`; true once that handler runs and no other worker exists.
// The handler shares both gates: it may open `holding` after this has given
// up on it, and may still be inside its wait when the test has ended.
inline bool HoldTheOnlyWorker(EventEmitter& emitter,
                              const std::shared_ptr<testing::Gate>& release) {
  if (!RetireAllWorkers()) {
    return false;
  }
  const auto holding = std::make_shared<testing::Gate>();
  emitter.Once("hold", [holding, release](const ValueList&) {
    holding->Open();
    release->WaitFor();
  });
  emitter.Emit("hold");
  return holding->WaitFor() && detail::TaskRunner::Instance().WorkerCount() == 1;
}

}  // namespace vorlisk::reliability

#endif  // VORLISK_TESTS_RELIABILITY_RUNNER_SUPPORT_H_
