#include "task_runner.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "machine_probes.h"
#include "worker.h"

namespace vorlisk::detail {
namespace {

using std::chrono::nanoseconds;

constexpr std::chrono::milliseconds kDefaultIdle{5000};
// While thread starts fail, the watcher tries again this often.
constexpr std::chrono::milliseconds kStartRetry{1};
// Threads the watcher starts in one round; the count doubles from one while
// no worker comes free.
constexpr std::size_t kMaxRound = 64;
// How long past the bound the watcher holds back new threads while every
// core is busy: a worker that waits for a core can wait a few scheduler
// slices (3 ms each by default), and a new thread would wait as long.
constexpr std::chrono::milliseconds kSaturatedWait{10};

// The runner that the fork handlers see; set once, before they are
// registered.
std::atomic<TaskRunner*> forkSubject{nullptr};
// The forking thread's hold of the runner's lock, from the prepare handler
// to the parent's or the child's; one per thread, so that threads forking at
// once take the lock in turn rather than release each other's.
thread_local std::optional<MutexLock> heldAcrossFork;

[[noreturn]] void ThrowNoThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "vorlisk: cannot start a thread");
}

}  // namespace

TaskRunner& TaskRunner::Instance() {
  // Never destroyed: detached threads may still use it while the process
  // exits, after static destructors have run.
  static auto* const instance = [] {
    auto* runner = new TaskRunner();
    forkSubject.store(runner);
    pthread_atfork(&TaskRunner::BeforeFork, &TaskRunner::AfterForkInParent,
                   &TaskRunner::AfterForkInChild);
    return runner;
  }();
  return *instance;
}

// Across fork() the runner's lock is held, so the child copies lists that no
// thread is halfway through changing.
void TaskRunner::BeforeFork() noexcept {
  if (TaskRunner* runner = forkSubject.load()) {
    heldAcrossFork.emplace(runner->mutex);
  }
}

void TaskRunner::AfterForkInParent() noexcept { heldAcrossFork.reset(); }

void TaskRunner::AfterForkInChild() noexcept {
  if (TaskRunner* runner = forkSubject.load()) {
    runner->StartAfreshInChild();
    heldAcrossFork.reset();
  }
}

// Only the forking thread exists in the child. The parent's workers, their
// tasks and the queue's tasks are left behind unfreed: they belong to
// threads and emissions of the parent, which runs them. The first Emit in
// the child starts a worker and the watcher as in a new process.
void TaskRunner::StartAfreshInChild() {
  queue.AbandonInChild();
  if (Worker* self = Worker::Current()) {
    self->Orphan();
  }
  spinners.clear();
  sleepers.clear();
  LeaveBehind(everyWorker);
  workers = 0;
  wakesInFlight = 0;
  watcherRunning = false;
  watcherArmed = false;
  BeginForkGeneration();
}

TaskRunner::TaskRunner() : TaskRunner(AllowedCores()) {}

TaskRunner::TaskRunner(int cores)
    : maxSpinning(static_cast<std::size_t>(std::clamp(cores - 1, 2, 8))),
      spinMicros(kDefaultSpin.count()),
      idleMillis(kDefaultIdle.count()),
      allowedCores(cores),
      fewCores(allowedCores <= 2) {}

void TaskRunner::SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound) {
  spinMicros.store(spin.count());
  idleMillis.store(idleBound.count());
}

void TaskRunner::SetBound(std::chrono::microseconds bound) { boundMicros.store(bound.count()); }

void TaskRunner::SetFailThreadStarts(bool fail) { failThreadStarts.store(fail); }

void TaskRunner::SetKeepOneWorker(bool keep) { keepOneWorker.store(keep); }

std::size_t TaskRunner::WorkerCount() {
  const MutexLock guard(mutex);
  return workers;
}

std::size_t TaskRunner::IdleCount() {
  const MutexLock guard(mutex);
  return spinners.size() + sleepers.size();
}

bool TaskRunner::WatcherRunning() {
  const MutexLock guard(mutex);
  return watcherRunning;
}

void TaskRunner::Start(Callback& handler, const std::shared_ptr<const Emission>& data,
                       Wakes& wakes) {
  const MutexLock guard(mutex);
  if (workers == 0) {
    // Nothing could take a queued task: a worker is started here, or Start
    // fails before anything is taken. The watcher comes first, so that no
    // worker ever runs without one.
    if (!watcherRunning) {
      StartWatcher();
    }
    ReserveIdleLists(1);
    const bool olderWaits = !queue.Empty();
    Task task;
    if (olderWaits) {
      task = queue.PopFront();  // first in, first out
    } else {
      task.handler.swap(handler);
      task.data = data;
    }
    try {
      SpawnWorker(task);
    } catch (...) {
      if (olderWaits) {
        queue.PushFront(std::move(task));
      } else {
        handler.swap(task.handler);
      }
      throw;
    }
    ++workers;
    // The new worker counts as one that will come free from now on.
    latestStart.store(NowNanos(), std::memory_order_relaxed);
    if (!olderWaits) {
      return;
    }
  }
  queue.PushBack(std::move(handler), data);
  Dispatch(wakes, false);
}

void TaskRunner::Dispatch(Wakes& wakes, bool kick) {
  while (!queue.Empty()) {
    if (!spinners.empty()) {
      Worker* spinner = spinners.back();
      spinners.pop_back();
      static_cast<void>(GiveHead(*spinner));
      continue;
    }
    // The callers of Emit wake one sleeper at most; each worker that arrives
    // wakes up to two more while tasks wait, so a large fan-out reaches many
    // sleepers in a few rounds rather than one by one.
    if (wakesInFlight >= (kick ? queue.Size() : 1)) {
      return;  // enough sleepers on their way, and each passes the wake on
    }
    if (sleepers.empty()) {
      // Every worker is busy: the watcher sees to it that no task waits
      // behind a handler that has overrun the bound.
      if (!watcherArmed) {
        watcherArmed = true;
        wakes.watcher = true;
      }
      return;
    }
    if (wakes.count == wakes.workers.size()) {
      return;
    }
    Worker* sleeper = TakeSleeper();
    if (!kick) {
      if (GiveHead(*sleeper)) {
        ++wakesInFlight;
        sleeper->OweWake();
        wakes.workers.at(wakes.count++) = sleeper;
        return;
      }
      continue;  // not asleep yet: it finds the task itself, like a spinner
    }
    // Whoever comes first takes a waiting task: the worker passing the wake
    // on, once its own handler has returned if that was short, or the
    // sleeper once awake.
    ++wakesInFlight;
    if (sleeper->Kick()) {
      sleeper->OweWake();
      wakes.workers.at(wakes.count++) = sleeper;
    }
  }
}

bool TaskRunner::GiveHead(Worker& worker) { return worker.Give(queue.PopFront()); }

Worker* TaskRunner::TakeSleeper() {
  const auto taken = sleepers.end() - std::min<std::ptrdiff_t>(2, std::ssize(sleepers));
  Worker* sleeper = *taken;
  sleepers.erase(taken);
  return sleeper;
}

void TaskRunner::WakeAfterBatch(const Wakes& wakes) noexcept {
  for (Worker* sleeper : std::span(wakes.workers).first(wakes.count)) {
    sleeper->Wake();
  }
  if (wakes.watcher) {
    WakeWatcher();
  }
}

void TaskRunner::WakeWatcher() noexcept {
  std::atomic_ref<std::uint32_t>(watcherWord).fetch_add(1, std::memory_order_acq_rel);
  FutexWake(&watcherWord);
}

void TaskRunner::ReserveIdleLists(std::size_t count) {
  spinners.reserve(workers + count);
  sleepers.reserve(workers + count);
  everyWorker.reserve(workers + count);
}

void TaskRunner::SpawnWorker(Task& task) {
  if (failThreadStarts.load()) {
    ThrowNoThread();
  }
  auto worker = std::make_unique<Worker>(*this);
  // Given before its thread exists, the task needs no wake-up.
  static_cast<void>(worker->Give(std::move(task)));
  try {
    std::thread thread(&Worker::Run, worker.get());
    // From here on the thread owns the worker; the list has room for it.
    everyWorker.push_back(worker.release());
    thread.detach();
  } catch (...) {
    worker->TakeBack(task);
    throw;
  }
}

void TaskRunner::StartWatcher() {
  if (failThreadStarts.load()) {
    ThrowNoThread();
  }
  std::thread(&TaskRunner::WatchLoop, this).detach();
  watcherRunning = true;
}

bool TaskRunner::Finish(Worker& worker, bool& spinning, Wakes& wakes) {
  const MutexLock guard(mutex);
  ++completions;
  return TakeOrPark(worker, spinning, wakes);
}

bool TaskRunner::TakeOrPark(Worker& worker, bool& spinning, Wakes& wakes) {
  if (!queue.Empty()) {
    worker.TakeNext(queue.PopFront());
    Dispatch(wakes, true);
    return true;
  }
  worker.MarkIdle();
  // Neither push allocates: both lists have room for every worker.
  if (spinning && spinners.size() < maxSpinning) {
    spinners.push_back(&worker);
    return false;
  }
  spinning = false;
  sleepers.push_back(&worker);
  return false;
}

void TaskRunner::Arrived(Wakes& wakes) {
  const MutexLock guard(mutex);
  --wakesInFlight;
  Dispatch(wakes, true);
}

bool TaskRunner::ArrivedKicked(Worker& worker, bool& spinning, Wakes& wakes) {
  const MutexLock guard(mutex);
  --wakesInFlight;
  return TakeOrPark(worker, spinning, wakes);
}

bool TaskRunner::StopSpinning(Worker& worker) {
  const MutexLock guard(mutex);
  if (!worker.IsIdle()) {
    return false;
  }
  spinners.erase(std::find(spinners.begin(), spinners.end(), &worker));
  sleepers.push_back(&worker);
  return true;
}

bool TaskRunner::RetireIfStillIdle(Worker& worker) {
  {
    const MutexLock guard(mutex);
    if (!worker.IsIdle() || worker.IsOwedWake() || (workers == 1 && keepOneWorker.load())) {
      return false;
    }
    const auto found = std::find(sleepers.begin(), sleepers.end(), &worker);
    if (found != sleepers.end()) {
      sleepers.erase(found);
    }
    everyWorker.erase(std::find(everyWorker.begin(), everyWorker.end(), &worker));
    if (--workers > 0) {
      return true;
    }
  }
  // The last worker is gone: the watcher ends too.
  WakeWatcher();
  return true;
}

// The watcher thread: started with the first worker, it sleeps until tasks
// wait while every worker is busy, then until the latest handler start plus
// the bound; if by then no worker has come free, it starts threads for the
// waiting tasks. It ends, freeing nothing (it owns nothing), once no worker
// is left.
void TaskRunner::WatchLoop() {
  // Its deadlines are a few tens of microseconds; the default slack would
  // add up to 50 more.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
  prctl(PR_SET_NAME, "vorlisk-watcher", 0UL, 0UL, 0UL);
  // Enough to find a core's worth of runnable workers when most compute,
  // few enough that reading their states stays cheap when most block.
  const std::size_t probed = 2 * static_cast<std::size_t>(allowedCores);
  std::vector<BusyThread> busy;
  busy.reserve(probed);
  CoreJudge judge(probed);
  std::size_t lastRound = 0;
  std::uint64_t completionsAtRound = 0;
  Clock::time_point retryAt{};
  Clock::time_point disarmedAt{};
  // One more look per spell of overdue tasks at most, so that slow looks
  // never hold a thread back for good.
  bool lookedAgain = false;
  for (;;) {
    const std::uint32_t seen =
        std::atomic_ref<std::uint32_t>(watcherWord).load(std::memory_order_acquire);
    std::vector<Task> released;
    Wakes wakes;
    Clock::duration sleepFor = std::chrono::milliseconds(idleMillis.load());
    std::size_t toStart = 0;
    Clock::duration overdueFor{};
    {
      const MutexLock guard(mutex);
      const auto now = Clock::now();
      if (!watcherArmed || queue.Empty()) {
        if (watcherArmed) {
          watcherArmed = false;
          disarmedAt = now;
        }
        lastRound = 0;
        // A ring grown by a burst is kept for the next one, and freed once
        // the runner has been quiet for the idle bound.
        if (now - disarmedAt >= std::chrono::milliseconds(idleMillis.load())) {
          released = queue.ReleaseIfLarge();
        }
        if (workers == 0) {
          watcherRunning = false;
          return;
        }
      } else {
        Dispatch(wakes, false);
        const std::chrono::microseconds bound(boundMicros.load());
        const Clock::time_point started{nanoseconds(latestStart.load(std::memory_order_relaxed))};
        if (queue.Empty()) {
          sleepFor = bound;
        } else if (now - started < bound || wakesInFlight > 0) {
          // A worker still counts as one that will come free.
          sleepFor = std::max<Clock::duration>(started + bound - now, bound / 8);
        } else if (now < retryAt) {
          sleepFor = retryAt - now;
        } else {
          overdueFor = now - started - bound;
          // No worker has come free since the last round: double it.
          toStart = (lastRound > 0 && completions == completionsAtRound)
                        ? std::min(2 * lastRound, kMaxRound)
                        : 1;
          busy.clear();
          if (overdueFor < kSaturatedWait) {
            ListBusy(busy, probed);
          }
        }
      }
    }
    WakeAfterBatch(wakes);
    released.clear();
    // Workers that overran only because they wait for a core would gain
    // nothing from more threads: while no core is free to the process, none
    // starts, for up to kSaturatedWait past the bound. Workers blocked in
    // the kernel never hold one back.
    if (toStart == 0) {
      lookedAgain = false;
    }
    if (toStart > 0 && overdueFor < kSaturatedWait) {
      const std::chrono::microseconds bound(boundMicros.load());
      // The looks come a bound or half of one apart; a late wake-up of the
      // watcher still pairs them.
      const Clock::duration fresh =
          std::max<Clock::duration>(std::chrono::milliseconds(1), 4 * bound);
      switch (judge.Look(busy, static_cast<std::size_t>(allowedCores), fresh)) {
        case CoreJudge::Verdict::kFree:
          break;
        case CoreJudge::Verdict::kFull:
          toStart = 0;
          sleepFor = bound;
          break;
        case CoreJudge::Verdict::kLookAgain:
          if (!lookedAgain) {
            lookedAgain = true;
            toStart = 0;
            sleepFor = bound / 2;
          }
          break;
      }
    }
    if (toStart == 0) {
      FutexWait(&watcherWord, seen, sleepFor);
      continue;
    }
    const std::size_t started = StartOverdue(toStart);
    if (started < toStart) {
      retryAt = Clock::now() + kStartRetry;
    }
    lastRound = std::max<std::size_t>(started, 1);
    {
      const MutexLock guard(mutex);
      completionsAtRound = completions;
    }
    // The new workers count as ones that will come free from now on.
    latestStart.store(NowNanos(), std::memory_order_relaxed);
  }
}

void TaskRunner::ListBusy(std::vector<BusyThread>& busy, std::size_t limit) {
  for (Worker* worker : everyWorker) {
    if (busy.size() == limit) {
      return;
    }
    if (worker->IsBusy() && worker->ThreadId() != 0) {
      busy.push_back({worker->ThreadId(), worker->CpuClock()});
    }
  }
}

std::size_t TaskRunner::StartOverdue(std::size_t count) {
  std::size_t started = 0;
  for (; started < count; ++started) {
    // One start per hold of the lock, so emitters and workers get in
    // between; the task leaves the queue only once its thread exists, so
    // none is ever dispatched ahead of it.
    const MutexLock guard(mutex);
    if (queue.Empty()) {
      break;
    }
    try {
      ReserveIdleLists(1);
      Task task = queue.PopFront();
      try {
        SpawnWorker(task);
      } catch (...) {
        queue.PushFront(std::move(task));
        throw;
      }
    } catch (...) {
      break;
    }
    ++workers;
  }
  return started;
}

}  // namespace vorlisk::detail
