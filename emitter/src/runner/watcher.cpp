// The runner's watcher thread: it sees to it that no task waits behind a
// handler that has overrun the bound. What it does is decided by
// DecideWatch; this is only what feeds it and carries its decisions out.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emission.h"
#include "runner/core_judge.h"
#include "runner/task_runner.h"
#include "runner/tuning.h"
#include "runner/watch_policy.h"
#include "runner/worker.h"

namespace vorlisk::detail {
namespace {

// Every platform read behind the core judge's verdict, made after the lock
// is let go: a thread's state comes from a file. `probes` has room for all
// of `busy`, so that a look allocates nothing.
CoreLook ProbeBusy(std::span<const BusyThread> busy, std::size_t cores,
                   std::vector<ThreadProbe>& probes) {
  CoreLook look;
  look.statesKnown = ThreadStateKnown();
  look.at = std::chrono::steady_clock::now();
  look.cores = cores;
  probes.clear();
  for (const BusyThread& thread : busy) {
    ThreadProbe& probe = probes.emplace_back();
    probe.tid = thread.tid;
    if (!look.statesKnown) {
      continue;
    }
    probe.runnable = ThreadRunnable(thread.tid);
    // A blocked thread's CPU time tells the judge nothing.
    if (probe.runnable) {
      probe.cpuNanos = ThreadCpuNanos(thread.cpuClock);
    }
    probe.pastHandler = thread.handlerPhase % 2 == 0;
    probe.handlerPhase = thread.handlerPhase;
  }
  look.threads = probes;
  return look;
}

}  // namespace

// Started with the first worker, it ends, freeing nothing (it owns
// nothing), once no worker is left.
void TaskRunner::WatchLoop() {
  LoosenTimerSlack(tuning::kWatcherTimerSlackNanos);
  const std::size_t probed = tuning::kProbedPerCore * static_cast<std::size_t>(allowedCores);
  std::vector<BusyThread> busy;
  busy.reserve(probed);
  std::vector<ThreadProbe> probes;
  probes.reserve(probed);
  CoreJudge judge(probed, tuning::kPastHandlerHold);
  // Named once its own allocations are made, so that a test can tell from
  // the name that this thread no longer allocates outside the runner's lock.
  NameThisThread("vorlisk-watcher");
  WatchMemory memory;
  for (;;) {
    const std::uint32_t seen = watcherWord.load(std::memory_order_acquire);
    std::vector<Task> released;
    WatchSnapshot snapshot;
    WatchDecision decision;
    {
      Batch batch(*this);
      const LibraryLock guard(mutex);
      snapshot = LookForWatcher(batch.wakes);
      decision = DecideWatch(memory, snapshot);
      ApplyForWatcher(decision, released, batch.wakes);
      if (decision.action == WatchDecision::Action::kProbe) {
        busy.clear();
        ListBusy(busy, probed);
      }
    }
    released.clear();
    if (decision.action == WatchDecision::Action::kProbe) {
      const CoreLook look = ProbeBusy(busy, static_cast<std::size_t>(allowedCores), probes);
      snapshot.cores = judge.Look(look, LookFreshness(snapshot.bound));
      decision = DecideWatch(memory, snapshot);
    }
    memory = decision.memory;
    switch (decision.action) {
      case WatchDecision::Action::kEnd:
        return;
      case WatchDecision::Action::kStart:
        memory = decision.idleStart ? StartIdle(memory) : StartRound(memory, decision.toStart);
        break;
      case WatchDecision::Action::kSleep:
      case WatchDecision::Action::kProbe:
        WaitOnWord(watcherWord, seen, decision.sleepFor);
        break;
    }
  }
}

WatchSnapshot TaskRunner::LookForWatcher(WakeList& wakes) {
  DrainIngress();
  // In the watcher's sight: the ready ring's tasks wait in the queue again.
  ready.ReclaimInto(queue);
  WatchSnapshot snapshot;
  snapshot.now = Clock::now();
  snapshot.armed = watcherArmed;
  if (queue.Empty()) {
    snapshot.queue = WatchSnapshot::Queue::kNone;
  } else if (!watcherArmed) {
    snapshot.queue = WatchSnapshot::Queue::kWaiting;
  } else {
    Dispatch(wakes);
    snapshot.queue =
        queue.Empty() ? WatchSnapshot::Queue::kHandedOut : WatchSnapshot::Queue::kWaiting;
  }
  snapshot.latestStart = board.LatestStart();
  snapshot.bound = std::chrono::microseconds(boundMicros.load());
  snapshot.idleBound = board.IdleBound();
  snapshot.wakesInFlight = wakesInFlight > 0;
  snapshot.completions = Completions();
  snapshot.queueTaken = queue.Taken();
  snapshot.queueEnd = queue.End();
  snapshot.workers = workers;
  snapshot.busy = workers - spinners.size() - sleepers.size();
  snapshot.allowedCores = static_cast<std::size_t>(allowedCores);
  return snapshot;
}

void TaskRunner::ApplyForWatcher(const WatchDecision& decision, std::vector<Task>& released,
                                 WakeList& wakes) {
  if (decision.disarm) {
    watcherArmed = false;
    CloseIngress();
    if (!queue.Empty()) {
      // Put in since the look: dispatched as Emit would, arming afresh.
      Dispatch(wakes);
    }
  }
  if (decision.freeRing) {
    released = queue.ReleaseIfLarge();
  }
  if (decision.action == WatchDecision::Action::kEnd) {
    watcherRunning = false;
  }
}

void TaskRunner::ListBusy(std::vector<BusyThread>& busy, std::size_t limit) {
  for (Worker* worker : everyWorker) {
    if (busy.size() == limit) {
      return;
    }
    if (worker->IsBusy() && worker->ThreadId() != 0) {
      busy.push_back({worker->ThreadId(), worker->CpuClock(), worker->HandlerPhase()});
    }
  }
}

WatchMemory TaskRunner::StartRound(const WatchMemory& memory, std::size_t count) {
  const std::size_t started = StartOverdue(count);
  const Clock::time_point now = Clock::now();
  std::uint64_t finished = 0;
  {
    const LibraryLock guard(mutex);
    finished = Completions();
  }
  // The new workers count as ones that will come free from now on.
  board.NoteStart();
  return AfterRound(memory, count, started, now, finished);
}

std::size_t TaskRunner::StartOverdue(std::size_t count) {
  std::size_t started = 0;
  for (; started < count; ++started) {
    // One start per hold of the lock, so emitters and workers get in
    // between; the task leaves the queue only once its thread exists, so
    // none is ever dispatched ahead of it.
    const LibraryLock guard(mutex);
    ready.ReclaimInto(queue);
    if (queue.Empty()) {
      break;
    }
    try {
      SpawnWorkerForHead();
    } catch (...) {
      break;
    }
  }
  return started;
}

WatchMemory TaskRunner::StartIdle(const WatchMemory& memory) {
  WatchMemory next = memory;
  const LibraryLock guard(mutex);
  if (workers >= static_cast<std::size_t>(allowedCores)) {
    return next;
  }
  try {
    // Made under the lock, which a fork waits for, so that a child never
    // inherits it half made; leaked on purpose, since workers started idle
    // may still hold it at exit.
    static const auto* const nothing =
        new std::shared_ptr<const Emission>(MakeEmission({}, ValueList{}));
    ReserveIdleLists(1);
    // A task that does nothing: the worker runs it, finds the queue empty,
    // and parks as any worker does after its task.
    Task task{Callback([](const ValueList& /*values*/) {}), *nothing, false};
    SpawnWorker(task);
  } catch (...) {
    next.retryAt = Clock::now() + tuning::kStartRetry;
    return next;
  }
  ++workers;
  return next;
}

}  // namespace vorlisk::detail
