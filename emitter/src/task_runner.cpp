#include "task_runner.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace vorlisk::detail {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr std::chrono::microseconds kDefaultSpin{50};
constexpr std::chrono::milliseconds kDefaultIdle{5000};
// A spinner never gives up sooner than this: back-to-back emissions are
// that close, and a missed one costs the caller a wake-up.
constexpr std::chrono::microseconds kMinSpin{5};
// While thread starts fail, the watcher tries again this often.
constexpr std::chrono::milliseconds kStartRetry{1};
// Threads the watcher starts in one round; the count doubles from one while
// no worker comes free.
constexpr std::size_t kMaxRound = 64;
// How long past the bound the watcher holds back new threads while every
// core is busy: a worker that waits for a core can wait a few scheduler
// slices (3 ms each by default), and a new thread would wait as long.
constexpr std::chrono::milliseconds kSaturatedWait{10};
// A queue ring that grew past this during a burst is freed once drained.
constexpr std::size_t kKeptSlots = 4096;

std::int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Sleeps while `*word == expected`, for at most `timeout`. Wakes early on
// FutexWake, on a change of the word, or spuriously; callers re-check.
void FutexWait(std::uint32_t* word, std::uint32_t expected, Clock::duration timeout) {
  const auto nanos =
      std::max<std::int64_t>(0, std::chrono::duration_cast<nanoseconds>(timeout).count());
  timespec relative{};
  relative.tv_sec = static_cast<std::time_t>(nanos / 1'000'000'000);
  relative.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void FutexWake(std::uint32_t* word) noexcept {
  syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Cores this process may run on, which under taskset or a container's cpuset
// can be far fewer than the machine has.
int AllowedCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) {
    return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
  }
  return std::max(1, CPU_COUNT(&set));
}

// The number of runnable threads on the machine, from the fourth field of
// /proc/loadavg ("0.01 0.02 0.00 3/187 4242"), read without allocating.
class RunnableCount {
 public:
  RunnableCount() : fd(open("/proc/loadavg", O_RDONLY | O_CLOEXEC)) {}
  ~RunnableCount() {
    if (fd >= 0) {
      close(fd);
    }
  }
  RunnableCount(const RunnableCount&) = delete;
  RunnableCount& operator=(const RunnableCount&) = delete;
  RunnableCount(RunnableCount&&) = delete;
  RunnableCount& operator=(RunnableCount&&) = delete;

  // True when more threads are runnable than this process has cores, not
  // counting the watcher itself. False when it cannot tell.
  [[nodiscard]] bool Saturated(int cores) const {
    std::array<char, 128> text{};
    if (fd < 0) {
      return false;
    }
    const ssize_t length = pread(fd, text.data(), text.size() - 1, 0);
    if (length <= 0) {
      return false;
    }
    const std::string_view line(text.data(), static_cast<std::size_t>(length));
    const std::size_t slash = line.find('/');
    const std::size_t space = line.rfind(' ', slash);
    if (slash == std::string_view::npos || space == std::string_view::npos) {
      return false;
    }
    long runnable = 0;
    for (const char digit : line.substr(space + 1, slash - space - 1)) {
      if (digit < '0' || digit > '9') {
        return false;
      }
      runnable = runnable * 10 + (digit - '0');
    }
    return runnable - 1 >= cores;
  }

 private:
  int fd;
};

[[noreturn]] void ThrowNoThread() {
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                          "vorlisk: cannot start a thread");
}

}  // namespace

void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

void TaskQueue::Reserve(std::size_t extra) {
  if (count + extra <= slots.size()) {
    return;
  }
  std::size_t capacity = std::max<std::size_t>(64, slots.size() * 2);
  while (capacity < count + extra) {
    capacity *= 2;
  }
  std::vector<Task> grown(capacity);
  for (std::size_t i = 0; i < count; ++i) {
    grown[i].Swap(slots[(head + i) & (slots.size() - 1)]);
  }
  slots.swap(grown);
  head = 0;
}

void TaskQueue::PushBack(Callback&& handler, const std::shared_ptr<const ValueList>& data) {
  Reserve(1);
  Task& slot = slots[(head + count) & (slots.size() - 1)];
  slot.handler.swap(handler);
  slot.data = data;
  ++count;
}

void TaskQueue::PushFront(Task&& task) noexcept {
  head = (head + slots.size() - 1) & (slots.size() - 1);
  slots[head].Swap(task);
  ++count;
}

Task TaskQueue::PopFront() noexcept {
  Task task;
  task.Swap(slots[head]);
  head = (head + 1) & (slots.size() - 1);
  --count;
  return task;
}

std::vector<Task> TaskQueue::ReleaseIfLarge() noexcept {
  std::vector<Task> released;
  if (count == 0 && slots.size() > kKeptSlots) {
    released.swap(slots);
    head = 0;
  }
  return released;
}

// One worker thread's state. The thread is started detached by
// TaskRunner::SpawnWorker and owns this object: Run() deletes it when the
// worker retires after being idle past the bound. Nothing joins it.
class Worker {
 public:
  // kKicked: woken without a task, to look at the queue itself.
  enum State : std::uint32_t { kIdle = 0, kSleeping = 1, kBusy = 2, kKicked = 3 };

  explicit Worker(TaskRunner& owner) : runner(owner) {}

  // Thread body: a worker is born with a task; it runs tasks until it
  // retires, then frees itself.
  void Run() {
    for (;;) {
      RunTask();
      bool spinning = SpinBudget() > nanoseconds::zero();
      TaskRunner::Wakes wakes;
      const bool tookNext = runner.Finish(*this, spinning, wakes);
      runner.WakeAfterBatch(wakes);
      if (!tookNext && !WaitForTask(spinning)) {
        break;
      }
    }
    delete this;
  }

  // Called under the runner's mutex on a worker that is not busy, or on a
  // new one before its thread exists. True when the worker sleeps and must
  // be woken.
  bool Give(Task&& given) noexcept {
    task.Swap(given);
    givenAt = Clock::now();
    return StateRef().exchange(kBusy, std::memory_order_acq_rel) == kSleeping;
  }
  // Called under the runner's mutex on an idle worker: it is to take a task
  // from the queue when it arrives, if one is still there. True when the
  // worker sleeps and must be woken.
  bool Kick() noexcept {
    givenAt = Clock::now();
    return StateRef().exchange(kKicked, std::memory_order_acq_rel) == kSleeping;
  }
  // Undoes Give on a worker whose thread could not be started.
  void TakeBack(Task& into) noexcept { into.Swap(task); }
  // Under the runner's mutex, by the worker itself after its task.
  void TakeNext(Task&& next) noexcept {
    task.Swap(next);
    StateRef().store(kBusy, std::memory_order_release);
  }

  void MarkIdle() noexcept { StateRef().store(kIdle, std::memory_order_release); }
  bool IsBusy() noexcept { return StateRef().load(std::memory_order_acquire) == kBusy; }
  bool IsIdle() noexcept { return StateRef().load(std::memory_order_acquire) <= kSleeping; }

  // A claim on this worker by a waker that will call Wake() after the
  // runner's lock is gone; taken under the lock. Each waker holds a claim of
  // its own, so one waker's Wake() never drops another's.
  void OweWake() noexcept { wakesOwed.fetch_add(1, std::memory_order_relaxed); }
  // Under the runner's lock: a worker with a claim outstanding must not
  // retire and free itself.
  [[nodiscard]] bool IsOwedWake() const noexcept {
    return wakesOwed.load(std::memory_order_acquire) != 0;
  }
  // Gives the claim back as the waker's last touch of this worker.
  void Wake() noexcept {
    FutexWake(&state);
    wakesOwed.fetch_sub(1, std::memory_order_release);
  }

 private:
  std::atomic_ref<std::uint32_t> StateRef() noexcept {
    return std::atomic_ref<std::uint32_t>(state);
  }

  void RunTask() noexcept {
    runner.latestStart.store(NowNanos(), std::memory_order_relaxed);
    try {
      task.handler(*task.data);
    } catch (...) {
      ReportTaskFailure(std::current_exception());
    }
    // Let go of the task's references before parking, so the value list dies
    // with the emission's last task rather than with this worker's next one.
    task.handler = nullptr;
    task.data.reset();
  }

  // Spinning pays only when the next task tends to come within the spin:
  // twice the usual idle time, within [kMinSpin, the runner's cap]; none
  // when this worker usually waits longer than the cap.
  [[nodiscard]] nanoseconds SpinBudget() const noexcept {
    const nanoseconds cap = std::chrono::microseconds(runner.spinMicros.load());
    if (cap <= nanoseconds::zero() || idleAverage >= cap) {
      return nanoseconds::zero();
    }
    return std::clamp<nanoseconds>(2 * idleAverage, std::min<nanoseconds>(kMinSpin, cap), cap);
  }

  // Measured to when the task was handed over, not to when a sleeping worker
  // noticed it: the wake-up's own delay must not make spinning look useless.
  void NoteIdle(Clock::time_point since) noexcept {
    // Capped, so that one long pause does not outweigh a run of short ones.
    const nanoseconds idle =
        std::clamp<nanoseconds>(givenAt - since, nanoseconds::zero(), 4 * kDefaultSpin);
    idleAverage += (idle - idleAverage) / 4;
  }

  // Spins briefly if it holds a spin slot, then sleeps; false when the
  // worker has retired.
  bool WaitForTask(bool spinning) {
    for (;;) {
      const auto parkedAt = Clock::now();
      switch (WaitOnce(spinning, parkedAt)) {
        case Waited::kTask:
          NoteIdle(parkedAt);
          return true;
        case Waited::kRetired:
          return false;
        case Waited::kParkedAgain:
          break;  // kicked for a task that someone else took
      }
    }
  }

  enum class Waited { kTask, kRetired, kParkedAgain };

  // One wait from parking: `spinning` is updated when the worker is parked
  // again after a kick that found nothing.
  Waited WaitOnce(bool& spinning, Clock::time_point parkedAt) {
    if (spinning && (Spin(parkedAt + SpinBudget()) || !runner.StopSpinning(*this))) {
      return Waited::kTask;
    }
    // True once a Give would see this worker asleep: that giver counted a
    // wake in flight, which this worker passes on when it arrives.
    bool slept = false;
    const auto idleBound = std::chrono::milliseconds(runner.idleMillis.load());
    auto deadline = parkedAt + idleBound;
    for (;;) {
      std::uint32_t expected = kIdle;
      if (StateRef().compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
        slept = true;
      } else if (expected == kBusy) {
        break;
      } else if (expected == kKicked) {
        // Awake anyway: parked afresh, it may spin for the next task.
        spinning = SpinBudget() > nanoseconds::zero();
        TaskRunner::Wakes wakes;
        const bool took = runner.ArrivedKicked(*this, spinning, wakes);
        runner.WakeAfterBatch(wakes);
        return took ? Waited::kTask : Waited::kParkedAgain;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        if (runner.RetireIfStillIdle(*this)) {
          return Waited::kRetired;
        }
        deadline = now + idleBound;
        continue;
      }
      FutexWait(&state, kSleeping, deadline - now);
      if (IsBusy()) {
        break;
      }
    }
    if (slept) {
      TaskRunner::Wakes wakes;
      runner.Arrived(wakes);
      runner.WakeAfterBatch(wakes);
    }
    return Waited::kTask;
  }

  // True when a task arrived before `deadline`.
  bool Spin(Clock::time_point deadline) noexcept {
    for (unsigned round = 1;; ++round) {
      if (IsBusy()) {
        return true;
      }
      CpuRelax();
      if (round % 32 == 0) {
        if (runner.fewCores) {
          // Leave the core to the emitting thread when it wants it.
          sched_yield();
        }
        if (Clock::now() >= deadline) {
          return false;
        }
      }
    }
  }

  TaskRunner& runner;
  // Accessed only through atomic_ref; a plain word so the futex calls can
  // take its address.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t state = kIdle;
  // Written by the runner before it flips state to kBusy (or before the
  // thread starts), read by this thread after it sees kBusy.
  Task task;
  // This worker's recent idle time between tasks, for its spin budget.
  nanoseconds idleAverage{0};
  Clock::time_point givenAt{};
  // Wakers holding this worker outside the lock; see OweWake.
  std::atomic<std::uint32_t> wakesOwed{0};
};

TaskRunner& TaskRunner::Instance() {
  // Never destroyed: detached threads may still use it while the process
  // exits, after static destructors have run.
  static auto* const instance = new TaskRunner();
  return *instance;
}

TaskRunner::TaskRunner()
    : maxSpinning(static_cast<std::size_t>(std::clamp(AllowedCores() - 1, 2, 8))),
      spinMicros(kDefaultSpin.count()),
      idleMillis(kDefaultIdle.count()),
      allowedCores(AllowedCores()),
      fewCores(allowedCores <= 2) {}

void TaskRunner::SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound) {
  spinMicros.store(spin.count());
  idleMillis.store(idleBound.count());
}

void TaskRunner::SetBound(std::chrono::microseconds bound) { boundMicros.store(bound.count()); }

void TaskRunner::SetFailThreadStarts(bool fail) { failThreadStarts.store(fail); }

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

void TaskRunner::Start(Callback& handler, const std::shared_ptr<const ValueList>& data,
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
    // From here on the thread owns the worker.
    static_cast<void>(worker.release());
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
    if (!worker.IsIdle() || worker.IsOwedWake()) {
      return false;
    }
    const auto found = std::find(sleepers.begin(), sleepers.end(), &worker);
    if (found != sleepers.end()) {
      sleepers.erase(found);
    }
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
  const RunnableCount load;
  std::size_t lastRound = 0;
  std::uint64_t completionsAtRound = 0;
  Clock::time_point retryAt{};
  Clock::time_point disarmedAt{};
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
        }
      }
    }
    WakeAfterBatch(wakes);
    released.clear();
    // Workers that overran only because they wait for a core would gain
    // nothing from more threads: a busy CPU alone starts none, for up to
    // kSaturatedWait past the bound.
    if (toStart > 0 && overdueFor < kSaturatedWait && load.Saturated(allowedCores)) {
      toStart = 0;
      sleepFor = std::chrono::microseconds(boundMicros.load());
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
