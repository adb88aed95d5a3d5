#include "runner/worker.h"

#include <algorithm>
#include <exception>

#include "failure_hook.h"
#include "runner/tuning.h"

namespace vorlisk::detail {

using std::chrono::nanoseconds;

namespace {

thread_local Worker* currentWorker = nullptr;

}  // namespace

Worker* Worker::Current() noexcept { return currentWorker; }

void Worker::Run() {
  currentWorker = this;
  // Named so that top -H, ps -L and debuggers tell the library's threads apart.
  NameThisThread("vorlisk-worker");
  cpuClock.store(CurrentCpuClock(), std::memory_order_relaxed);
  tid.store(CurrentThreadTag(), std::memory_order_release);
  for (;;) {
    RunTask();
    if (orphaned) {
      break;
    }
    if (host.TakeReady(*this)) {
      continue;
    }
    const WorkerSettings settings = host.Settings();
    bool spinning = SpinBudget(settings) > nanoseconds::zero();
    if (!host.Finish(*this, spinning) && !WaitForTask(spinning, settings)) {
      break;
    }
  }
  delete this;
}

void Worker::RunTask() noexcept {
  host.NoteStart();
  {
    // The failure hook's call is part of the task: WaitForTasks waits for it.
    const Emission& emission = *task.emission;
    const EmissionCount* owner = emission.counted.Owner();
    const RunningTask running(owner);
    StepHandlerPhase();
    try {
      task.handler(emission.values);
    } catch (...) {
      ReportTaskFailure(owner != nullptr ? &owner->FailureHook() : nullptr,
                        TaskFailure{emission.name, std::current_exception(), task.oneShot});
    }
    StepHandlerPhase();
    // An in-order task's first run finishes here too, with its batch; the
    // runs after it finish one by one (InOrderSequence::RunFrom).
    emission.counted.FinishRun();
  }
  // Let go of the task's references before parking, so the value list dies
  // with the emission's last task rather than with this worker's next one,
  // and the emission leaves its emitter's count as soon as it is done.
  task.handler = nullptr;
  task.emission.reset();
}

nanoseconds Worker::SpinBudget(const WorkerSettings& settings) const noexcept {
  const nanoseconds cap = settings.spinCap;
  if (cap <= nanoseconds::zero() || idleAverage >= cap) {
    return nanoseconds::zero();
  }
  return std::clamp<nanoseconds>(2 * idleAverage, std::min<nanoseconds>(tuning::kMinSpin, cap),
                                 cap);
}

void Worker::NoteIdle(Clock::time_point since) noexcept {
  // Capped, so that one long pause does not outweigh a run of short ones.
  const nanoseconds idle =
      std::clamp<nanoseconds>(givenAt - since, nanoseconds::zero(), tuning::kIdleAverageCap);
  idleAverage += (idle - idleAverage) / 4;
}

bool Worker::WaitForTask(bool spinning, WorkerSettings settings) {
  for (;;) {
    const auto parkedAt = Clock::now();
    switch (WaitOnce(spinning, parkedAt, settings)) {
      case Waited::kTask:
        // A new gap: a look before the worker went idle must not count its
        // time asleep toward a hold on this one.
        StepHandlerPhase(2);
        return true;
      case Waited::kRetired:
        return false;
      case Waited::kParkedAgain:
        settings = host.Settings();
        break;  // kicked for a task that someone else took
    }
  }
}

Worker::Waited Worker::WaitOnce(bool& spinning, Clock::time_point parkedAt,
                                const WorkerSettings& settings) {
  if (spinning &&
      (Spin(parkedAt + SpinBudget(settings), settings.fewCores) || !host.StopSpinning(*this))) {
    NoteIdle(parkedAt);
    return Waited::kTask;
  }
  // True once a Give would see this worker asleep: that giver counted a
  // wake in flight, which this worker passes on when it arrives.
  bool slept = false;
  const auto idleBound = settings.idleBound;
  auto deadline = parkedAt + idleBound;
  for (;;) {
    std::uint32_t expected = kIdle;
    if (state.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
      slept = true;
    } else if (expected == kBusy) {
      break;
    } else if (expected == kKicked) {
      return AnswerKick(spinning, parkedAt, settings);
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      if (host.RetireIfStillIdle(*this)) {
        return Waited::kRetired;
      }
      deadline = now + idleBound;
      continue;
    }
    WaitOnWord(state, kSleeping, deadline - now);
    if (IsBusy()) {
      break;
    }
  }
  NoteIdle(parkedAt);
  if (slept) {
    host.Arrived(*this);
  }
  return Waited::kTask;
}

Worker::Waited Worker::AnswerKick(bool& spinning, Clock::time_point parkedAt,
                                  const WorkerSettings& settings) {
  if (settings.fewCores) {
    // A kick that finds no task still ends the spell, at the kick: a worker
    // kicked for tasks another takes kept its last task's spin budget and
    // spun it out beside the caller after every emission, however slow the
    // pace. With cores to spare, counting it held back a spinner that paced
    // emissions needed.
    NoteIdle(parkedAt);
  }
  // Awake anyway: parked afresh, it may spin for the next task.
  spinning = SpinBudget(settings) > nanoseconds::zero();
  if (!host.TakeAfterKick(*this, spinning)) {
    return Waited::kParkedAgain;
  }
  if (!settings.fewCores) {
    NoteIdle(parkedAt);
  }
  return Waited::kTask;
}

bool Worker::Spin(Clock::time_point deadline, bool fewCores) noexcept {
  for (unsigned round = 1;; ++round) {
    if (IsBusy()) {
      return true;
    }
    CpuRelax();
    if (round % tuning::kSpinRoundsPerCheck == 0) {
      if (fewCores) {
        // Leave the core to the emitting thread when it wants it.
        YieldCore();
      }
      if (Clock::now() >= deadline) {
        return false;
      }
    }
  }
}

}  // namespace vorlisk::detail
