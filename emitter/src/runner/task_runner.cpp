#include "runner/task_runner.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "base/check.h"
#include "base/fork.h"
#include "platform/platform.h"
#include "runner/worker.h"

namespace vorlisk::detail {
namespace {

using std::chrono::nanoseconds;

[[noreturn]] void ThrowNoThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "vorlisk: cannot start a thread");
}

}  // namespace

TaskRunner& TaskRunner::Instance() {
  // Never destroyed: detached threads may still use it while the process
  // exits, after static destructors have run.
  static auto* const instance = new TaskRunner();
  return *instance;
}

// Across fork() the runner's lock is held (see ForkHold), so the child
// copies lists that no thread is halfway through changing.
void TaskRunner::AfterForkInChild(void* runner) noexcept {
  static_cast<TaskRunner*>(runner)->StartAfreshInChild();
}

// Only the forking thread exists in the child. The parent's workers, their
// tasks and the queue's tasks are left behind unfreed: they belong to
// threads and emissions of the parent, which runs them. The first Emit in
// the child starts a worker and the watcher as in a new process.
void TaskRunner::StartAfreshInChild() {
  // The count goes on across the ready ring's new start.
  completions = Completions();
  ready.AbandonInChild();
  queue.AbandonInChild();
  ingress.AbandonInChild();
  if (Worker* self = Worker::Current()) {
    self->Orphan();
  }
  spinners.clear();
  sleepers.clear();
  LeaveBehind(everyWorker);
  workers = 0;
  wakesInFlight = 0;
  // The in-order runs left waiting belong to the parent's sequences.
  inOrderWaiting.store(0, std::memory_order_relaxed);
  watcherRunning = false;
  watcherArmed = false;
}

TaskRunner::TaskRunner() : TaskRunner(AllowedCores()) {}

TaskRunner::TaskRunner(int cores)
    : mutex(cores > 1 ? tuning::kLockRetries : 0),
      board({tuning::kDefaultSpin, tuning::kDefaultIdle, cores <= tuning::kFewCores}),
      maxSpinning(static_cast<std::size_t>(
          std::clamp(cores - 1, tuning::kMinSpinners, tuning::kMaxSpinners))),
      allowedCores(cores) {}

void TaskRunner::SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound) {
  board.SetTiming(spin, idleBound);
}

void TaskRunner::SetBound(std::chrono::microseconds bound) { boundMicros.store(bound.count()); }

void TaskRunner::SetFailThreadStarts(bool fail) { failThreadStarts.store(fail); }

void TaskRunner::SetKeepOneWorker(bool keep) { keepOneWorker.store(keep); }

std::size_t TaskRunner::WorkerCount() {
  const LibraryLock guard(mutex);
  return workers;
}

std::size_t TaskRunner::IdleCount() {
  const LibraryLock guard(mutex);
  return spinners.size() + sleepers.size();
}

std::size_t TaskRunner::AsleepCount() {
  const LibraryLock guard(mutex);
  return static_cast<std::size_t>(std::count_if(sleepers.begin(), sleepers.end(),
                                                [](Worker* worker) { return worker->IsAsleep(); }));
}

bool TaskRunner::WatcherRunning() {
  const LibraryLock guard(mutex);
  return watcherRunning;
}

RunnerStats TaskRunner::Stats() {
  const LibraryLock guard(mutex);
  DrainIngress();
  RunnerStats stats;
  stats.Threads = workers;
  stats.Idle = spinners.size() + sleepers.size();
  stats.WaitingTasks = queue.Size() + ready.Size();
  stats.InOrderWaiting = static_cast<std::size_t>(inOrderWaiting.load(std::memory_order_relaxed));
  stats.TasksStarted = tasksStarted;
  stats.ThreadsStarted = threadsStarted;
  return stats;
}

void TaskRunner::Start(Callback& handler, const std::shared_ptr<const Emission>& emission,
                       bool oneShot, WakeList& wakes) {
  // Counted before any worker can run the task, and taken back should it
  // not be taken.
  emission->counted.AddRun();
  if (ingress.IsOpen() && ingress.TryPush(handler, emission, oneShot)) {
    if (!ingress.IsOpen()) {
      DispatchPushed(wakes);
    }
    return;
  }
  try {
    Take(handler, emission, oneShot, wakes);
  } catch (...) {
    emission->counted.FinishRun();
    throw;
  }
}

void TaskRunner::Take(Callback& handler, const std::shared_ptr<const Emission>& emission,
                      bool oneShot, WakeList& wakes) {
  const LibraryLock guard(mutex);
  // Every push claimed by now goes in first: queued while one of them is
  // unpublished, this task would pass all published after it, this thread's
  // own earlier ones among them.
  tasksStarted += ingress.DrainAllClaimedInto(queue);
  if (workers == 0) {
    // Nothing could take a queued task: a worker is started here, or Start
    // fails before anything is taken.
    if (!queue.Empty()) {
      SpawnForHead();  // first in, first out
    } else {
      if (!watcherRunning) {
        StartWatcher();
      }
      ReserveIdleLists(1);
      Task task;
      task.handler.swap(handler);
      task.emission = emission;
      task.oneShot = oneShot;
      try {
        SpawnWorker(task);
      } catch (...) {
        handler.swap(task.handler);
        throw;
      }
      ++workers;
      // The new worker counts as one that will come free from now on.
      board.NoteStart();
      ++tasksStarted;
      return;
    }
  }
  queue.PushBack(std::move(handler), emission, oneShot);
  ++tasksStarted;
  Dispatch(wakes);
  CheckWakes();
}

void TaskRunner::DispatchPushed(WakeList& wakes) noexcept {
  const LibraryLock guard(mutex);
  DrainIngress();
  if (workers == 0 && !queue.Empty()) {
    // The last worker retired between the push and the look again.
    try {
      SpawnForHead();
    } catch (...) {
      // No thread, or no room to list one: the task is taken and stays
      // queued, and the next Emit starts a worker for it before its own.
      return;
    }
  }
  Dispatch(wakes);
  CheckWakes();
}

void TaskRunner::SpawnForHead() {
  // The watcher comes first, so that no worker ever runs without one.
  if (!watcherRunning) {
    StartWatcher();
  }
  SpawnWorkerForHead();
  board.NoteStart();
}

void TaskRunner::SpawnWorkerForHead() {
  ReserveIdleLists(1);
  // The head of the line may wait in the ready ring.
  ready.ReclaimInto(queue);
  Task task = queue.PopFront();
  try {
    SpawnWorker(task);
  } catch (...) {
    queue.PushFront(std::move(task));
    throw;
  }
  ++workers;
}

void TaskRunner::FillReady() {
  // Open: no worker is idle, the watcher is armed and a worker alive.
  if (!ingress.IsOpen() || workers < tuning::kReadyFromWorkers) {
    return;
  }
  while (!queue.Empty() && ready.Room() > 0) {
    ready.Push(queue.PopFront());
  }
}

void TaskRunner::DrainIngress() { tasksStarted += ingress.DrainInto(queue); }

void TaskRunner::OpenIngressIfNoWake() {
  if (spinners.empty() && sleepers.empty() && watcherArmed && workers > 0 && !ingress.IsOpen()) {
    ingress.Open();
  }
}

void TaskRunner::CloseIngress() {
  if (ingress.IsOpen()) {
    ingress.Close();
    DrainIngress();
  }
}

bool TaskRunner::FeedSpinners() {
  while (!queue.Empty() && !spinners.empty()) {
    Worker* spinner = spinners.back();
    spinners.pop_back();
    const bool asleep = GiveHead(*spinner);
    VORLISK_ASSERT(!asleep, "a spinner never sleeps while on the spinners list");
    static_cast<void>(asleep);
  }
  return !queue.Empty();
}

// True when no sleeper is to be woken: enough are on their way, and each
// passes the wake on, or none is left, and the watcher is to look.
bool TaskRunner::EnoughWakes(WakeList& wakes, std::size_t inFlight) {
  if (wakesInFlight >= inFlight) {
    return true;
  }
  if (sleepers.empty()) {
    // Every worker is busy: the watcher sees to it that no task waits
    // behind a handler that has overrun the bound.
    if (!watcherArmed) {
      watcherArmed = true;
      wakes.watcher = true;
    }
    return true;
  }
  return wakes.Full();
}

void TaskRunner::Dispatch(WakeList& wakes) {
  if (wakesInFlight == 0 && wakes.Full()) {
    // A caller's batch spans its emission's starts, and the sleepers it woke
    // may have arrived meanwhile (a sleeper sees its task without the wake
    // when its wait times out), run their tasks and parked again. Counting
    // their spent wakes as enough would leave the queue with nobody coming.
    wakes.ForgetArrived();
  }
  // The callers of Emit wake one sleeper at most; each worker that arrives
  // passes the wake on (PassWakeOn).
  while (FeedSpinners() && !EnoughWakes(wakes, 1)) {
    Worker* sleeper = TakeSleeper();
    if (GiveHead(*sleeper)) {
      SendWake(*sleeper);
      wakes.Add(*sleeper);
      return;
    }
    // Not asleep yet: it finds the task itself, like a spinner.
  }
  OpenIngressIfNoWake();
}

void TaskRunner::PassWakeOn(WakeList& wakes) {
  // Up to tuning::kWakesPerArrival sleepers per arrival, while tasks wait,
  // so a large fan-out reaches many sleepers in a few rounds rather than
  // one by one.
  while (FeedSpinners() && !EnoughWakes(wakes, queue.Size())) {
    Worker* sleeper = TakeSleeper();
    // Whoever comes first takes a waiting task: the worker passing the wake
    // on, once its own handler has returned if that was short, or the
    // sleeper once awake.
    SendWake(*sleeper);
    if (sleeper->Kick()) {
      wakes.Add(*sleeper);
    }
  }
}

void TaskRunner::SendWake(Worker& sleeper) {
  VORLISK_ASSERT(!sleeper.OwesArrival(), "a worker owes one arrival at most");
  sleeper.OweArrival();
  ++wakesInFlight;
}

void TaskRunner::Arrive(Worker& woken) {
  VORLISK_ASSERT(woken.OwesArrival() && wakesInFlight > 0,
                 "only a worker that owes an arrival arrives");
  woken.Arrive();
  --wakesInFlight;
}

void TaskRunner::CheckWakes() const {
  if constexpr (kAssertions) {
    const auto owing = std::count_if(everyWorker.begin(), everyWorker.end(),
                                     [](const Worker* worker) { return worker->OwesArrival(); });
    VORLISK_ASSERT(static_cast<std::size_t>(owing) == wakesInFlight,
                   "every wake in flight is owed by exactly one worker not yet arrived");
    VORLISK_ASSERT(
        !ingress.IsOpen() || (spinners.empty() && sleepers.empty() && watcherArmed && workers > 0),
        "the ingress is open only while a new task needs no wake");
    VORLISK_ASSERT(ready.Empty() || (spinners.empty() && sleepers.empty()),
                   "tasks wait in the ready ring only while no worker is idle");
  }
}

bool TaskRunner::GiveHead(Worker& worker) {
  VORLISK_ASSERT(!worker.IsBusy(), "a task is given only to a worker that is not busy");
  return worker.Give(queue.PopFront());
}

Worker* TaskRunner::TakeSleeper() {
  VORLISK_ASSERT(!sleepers.empty(), "TakeSleeper is never called on an empty list");
  const auto taken =
      sleepers.end() - std::min<std::ptrdiff_t>(tuning::kSleeperChoice, std::ssize(sleepers));
  Worker* sleeper = *taken;
  sleepers.erase(taken);
  return sleeper;
}

void TaskRunner::WakeList::Add(Worker& sleeper) {
  sleeper.OweWake();
  workers.at(count++) = &sleeper;
}

void TaskRunner::WakeList::ForgetArrived() noexcept {
  for (Worker* sleeper : Workers()) {
    sleeper->ForgetWake();
  }
  count = 0;
}

void TaskRunner::WakeAfterBatch(const WakeList& wakes) noexcept {
  for (Worker* sleeper : wakes.Workers()) {
    VORLISK_ASSERT(sleeper->IsOwedWake(), "every wake of a batch holds a wake claim");
    sleeper->Wake();
  }
  if (wakes.watcher) {
    WakeWatcher();
  }
}

void TaskRunner::WakeWatcher() noexcept {
  watcherWord.fetch_add(1, std::memory_order_acq_rel);
  WakeOne(watcherWord);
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
  auto worker = std::make_unique<Worker>(WorkerHost(*this, board));
  // Given before its thread exists, the task needs no wake-up.
  static_cast<void>(worker->Give(std::move(task)));
  try {
    std::thread thread(&Worker::Run, worker.get());
    // From here on the thread owns the worker; the list has room for it.
    everyWorker.push_back(worker.release());
    thread.detach();
    ++threadsStarted;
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

bool WorkerHost::Finish(Worker& worker, bool& spinning) { return runner->Finish(worker, spinning); }
void WorkerHost::Arrived(Worker& worker) { runner->Arrived(worker); }
bool WorkerHost::TakeAfterKick(Worker& worker, bool& spinning) {
  return runner->TakeAfterKick(worker, spinning);
}
bool WorkerHost::StopSpinning(Worker& worker) { return runner->StopSpinning(worker); }
bool WorkerHost::RetireIfStillIdle(Worker& worker) { return runner->RetireIfStillIdle(worker); }

bool WorkerHost::TakeReady(Worker& worker) noexcept { return runner->TakeReady(worker); }

bool TaskRunner::TakeReady(Worker& worker) noexcept { return ready.TryPop(worker.EmptySlot()); }

bool TaskRunner::Finish(Worker& worker, bool& spinning) {
  Batch batch(*this);
  if (allowedCores > tuning::kFewCores) {
    // Held, the lock is most often another worker's, refilling the ready
    // ring: the next task may come from there without waiting for the lock.
    for (int round = 0; round < tuning::kFinishRounds; ++round) {
      if (mutex.TryLock()) {
        const LibraryLock guard(mutex, std::adopt_lock);
        return FinishLocked(worker, spinning, batch.wakes);
      }
      if (TakeReady(worker)) {
        return true;
      }
      CpuRelax();
    }
  }
  const LibraryLock guard(mutex);
  return FinishLocked(worker, spinning, batch.wakes);
}

bool TaskRunner::FinishLocked(Worker& worker, bool& spinning, WakeList& wakes) {
  ++completions;
  const bool took = TakeOrPark(worker, spinning, wakes);
  CheckWakes();
  return took;
}

bool TaskRunner::TakeOrPark(Worker& worker, bool& spinning, WakeList& wakes) {
  DrainIngress();
  // The ready ring holds the oldest tasks.
  if (Task next; ready.PopLocked(next)) {
    worker.TakeNext(std::move(next));
    FillReady();
    PassWakeOn(wakes);
    return true;
  }
  if (queue.Empty()) {
    // Filed as idle, this worker would need a wake for the next task.
    CloseIngress();
  }
  if (!queue.Empty()) {
    worker.TakeNext(queue.PopFront());
    FillReady();
    PassWakeOn(wakes);
    return true;
  }
  worker.MarkIdle();
  // Neither push allocates: both lists have room for every worker.
  VORLISK_ASSERT(spinners.size() < spinners.capacity() && sleepers.size() < sleepers.capacity(),
                 "the idle lists have room for every worker");
  if (spinning && spinners.size() < maxSpinning) {
    spinners.push_back(&worker);
    return false;
  }
  spinning = false;
  sleepers.push_back(&worker);
  return false;
}

void TaskRunner::Arrived(Worker& worker) {
  Batch batch(*this);
  const LibraryLock guard(mutex);
  Arrive(worker);
  // Its handler starts once this lock is let go; a watcher that takes the
  // lock first must not read the start before as this worker overrunning.
  board.NoteStart();
  PassWakeOn(batch.wakes);
  CheckWakes();
}

bool TaskRunner::TakeAfterKick(Worker& worker, bool& spinning) {
  Batch batch(*this);
  const LibraryLock guard(mutex);
  Arrive(worker);
  const bool took = TakeOrPark(worker, spinning, batch.wakes);
  if (took) {
    board.NoteStart();  // as in Arrived
  }
  CheckWakes();
  return took;
}

bool TaskRunner::StopSpinning(Worker& worker) {
  const LibraryLock guard(mutex);
  if (!worker.IsIdle()) {
    return false;
  }
  const auto found = std::find(spinners.begin(), spinners.end(), &worker);
  VORLISK_ASSERT(found != spinners.end(), "an idle spinner is on the spinners list");
  spinners.erase(found);
  sleepers.push_back(&worker);
  return true;
}

bool TaskRunner::RetireIfStillIdle(Worker& worker) {
  {
    const LibraryLock guard(mutex);
    if (!worker.IsIdle() || worker.IsOwedWake() || (workers == 1 && keepOneWorker.load())) {
      return false;
    }
    const auto found = std::find(sleepers.begin(), sleepers.end(), &worker);
    VORLISK_ASSERT(found != sleepers.end(), "a worker idle past the bound is on the sleepers list");
    if (found != sleepers.end()) {
      sleepers.erase(found);
    }
    const auto listed = std::find(everyWorker.begin(), everyWorker.end(), &worker);
    VORLISK_ASSERT(listed != everyWorker.end(), "every live worker is on everyWorker");
    everyWorker.erase(listed);
    if (--workers > 0) {
      return true;
    }
  }
  // The last worker is gone: the watcher ends too.
  WakeWatcher();
  return true;
}

}  // namespace vorlisk::detail

namespace vorlisk {

RunnerStats ReadRunnerStats() { return detail::TaskRunner::Instance().Stats(); }

}  // namespace vorlisk
