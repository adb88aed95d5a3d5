// Internal to the library: the runner as its workers see it, their settings
// and the few calls they make back into it.
#ifndef VORLISK_SRC_RUNNER_WORKER_HOST_H_
#define VORLISK_SRC_RUNNER_WORKER_HOST_H_

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace vorlisk::detail {

class TaskRunner;
class Worker;

// A worker's settings, read afresh for each wait, so that a change applies
// to the waits that begin after it.
struct WorkerSettings {
  // How long an idle worker may spin at most; zero: never.
  std::chrono::microseconds spinCap{};
  // Idle this long, a worker retires, unless it is the last one kept.
  std::chrono::milliseconds idleBound{};
  // Two allowed cores or fewer: a spinner leaves its core to the emitting
  // thread whenever that wants it.
  bool fewCores = false;
};

// What the runner and its workers share outside the runner's lock: the
// settings, and when the latest handler started.
class WorkerBoard {
 public:
  explicit WorkerBoard(const WorkerSettings& initial) noexcept
      : spinMicros(initial.spinCap.count()),
        idleMillis(initial.idleBound.count()),
        fewCores(initial.fewCores) {}

  [[nodiscard]] WorkerSettings Settings() const noexcept {
    return {std::chrono::microseconds(spinMicros.load()),
            std::chrono::milliseconds(idleMillis.load()), fewCores};
  }
  void SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound) noexcept {
    spinMicros.store(spin.count());
    idleMillis.store(idleBound.count());
  }
  [[nodiscard]] std::chrono::milliseconds IdleBound() const noexcept {
    return std::chrono::milliseconds(idleMillis.load());
  }

  // A handler starts now, or new workers count as ones that will come free
  // from now on.
  void NoteStart() noexcept { latestStart.store(NowNanos(), std::memory_order_relaxed); }
  [[nodiscard]] Clock::time_point LatestStart() const noexcept {
    return Clock::time_point{std::chrono::nanoseconds(latestStart.load(std::memory_order_relaxed))};
  }

 private:
  // Steady-clock nanoseconds.
  std::atomic<std::int64_t> latestStart{0};
  std::atomic<std::chrono::microseconds::rep> spinMicros;
  std::atomic<std::chrono::milliseconds::rep> idleMillis;
  const bool fewCores;
};

// The calls a worker makes back into the runner that started it. Each takes
// the runner's lock; sleepers they decide to wake are woken after it.
class WorkerHost {
 public:
  WorkerHost(TaskRunner& owner, WorkerBoard& shared) noexcept : runner(&owner), board(&shared) {}

  [[nodiscard]] WorkerSettings Settings() const noexcept { return board->Settings(); }
  void NoteStart() noexcept { board->NoteStart(); }

  // The worker's task is done: true when it took the next waiting task;
  // otherwise it is filed as idle, spinning when `spinning` and a spin slot
  // is free (then `spinning` stays true).
  bool Finish(Worker& worker, bool& spinning);
  // Woken with a task: passes the wake on while tasks wait.
  void Arrived(Worker& worker);
  // Woken by a kick: true when it took a waiting task; otherwise it is
  // filed as idle again, as Finish does.
  bool TakeAfterKick(Worker& worker, bool& spinning);
  // The spin ran out: false when the worker has been given a task
  // meanwhile; otherwise it is filed as sleeping.
  bool StopSpinning(Worker& worker);
  // Idle past the bound: true when the worker has been removed and must end.
  bool RetireIfStillIdle(Worker& worker);
  // The worker's task is done and it stays busy: true when it took the
  // next from the ready ring, without the lock (ReadyRing::TryPop).
  bool TakeReady(Worker& worker) noexcept;

 private:
  TaskRunner* runner;
  WorkerBoard* board;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_RUNNER_WORKER_HOST_H_
