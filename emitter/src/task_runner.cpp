#include "task_runner.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <deque>
#include <system_error>
#include <thread>
#include <utility>

namespace vorlisk::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::microseconds kDefaultSpin{50};
constexpr std::chrono::milliseconds kDefaultIdle{5000};

// Sleeps while `*word == expected`, for at most `timeout`. Wakes early on
// FutexWake, on a change of the word, or spuriously; callers re-check.
void FutexWait(std::uint32_t* word, std::uint32_t expected, Clock::duration timeout) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  timespec relative{};
  relative.tv_sec = static_cast<std::time_t>(nanos / 1'000'000'000);
  relative.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0);
}

void FutexWake(std::uint32_t* word) {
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

}  // namespace

void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

struct PendingTasks {
  struct Task {
    // Taken by rvalue reference so that a failed emplace leaves the caller's
    // handler untouched.
    Task(Callback&& handlerIn, std::shared_ptr<const ValueList> dataIn)
        : handler(std::move(handlerIn)), data(std::move(dataIn)) {}
    Callback handler;
    std::shared_ptr<const ValueList> data;
  };
  std::deque<Task> tasks;
};

// One worker thread's state. The thread is started detached by
// TaskRunner::SpawnWorker and owns this object: Run() deletes it when the
// worker retires after being idle past the bound. Nothing joins it.
class Worker {
 public:
  enum State : std::uint32_t { kIdle = 0, kSleeping = 1, kBusy = 2 };

  explicit Worker(TaskRunner& owner) : runner(owner) {}

  // Thread body: a worker is born with a task; it runs tasks until it
  // retires, then frees itself.
  void Run() {
    for (;;) {
      RunTask();
      const TaskRunner::Parked parked = runner.Park(*this);
      if (parked == TaskRunner::Parked::kTookPending) {
        continue;
      }
      if (!WaitForTask(parked == TaskRunner::Parked::kSpinning)) {
        break;
      }
    }
    delete this;
  }

  // Called by the runner, under its mutex, on a worker that is not busy.
  // True when the worker sleeps and must be woken through RequestWake.
  bool Give(Callback&& handler, const std::shared_ptr<const ValueList>& data) noexcept {
    taskHandler = std::move(handler);
    taskData = data;
    return StateRef().exchange(kBusy, std::memory_order_acq_rel) == kSleeping;
  }
  void Wake() noexcept { FutexWake(&state); }

  // Undoes Give on a worker whose thread could not be started.
  Callback TakeBack() noexcept {
    taskData.reset();
    return std::move(taskHandler);
  }

  // Under the runner's mutex: takes a queued task directly.
  void TakePending(PendingTasks::Task&& task) noexcept {
    taskHandler = std::move(task.handler);
    taskData = std::move(task.data);
  }

  void MarkIdle() noexcept { StateRef().store(kIdle, std::memory_order_release); }
  bool IsBusy() noexcept { return StateRef().load(std::memory_order_acquire) == kBusy; }

 private:
  std::atomic_ref<std::uint32_t> StateRef() noexcept {
    return std::atomic_ref<std::uint32_t>(state);
  }

  void RunTask() noexcept {
    try {
      taskHandler(*taskData);
    } catch (...) {
      ReportTaskFailure(std::current_exception());
    }
    // Let go of the task's references before parking, so the value list dies
    // with the emission's last task rather than with this worker's next one.
    taskHandler = nullptr;
    taskData.reset();
  }

  // Spins briefly if it holds a spin slot, then sleeps; false when the
  // worker has retired.
  bool WaitForTask(bool spinning) {
    if (spinning && (Spin() || !runner.StopSpinning(*this))) {
      return true;
    }
    const auto idleBound = std::chrono::milliseconds(runner.idleMillis.load());
    auto deadline = Clock::now() + idleBound;
    for (;;) {
      std::uint32_t expected = kIdle;
      StateRef().compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel);
      if (expected == kBusy) {
        return true;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        if (runner.RetireIfStillIdle(*this)) {
          return false;
        }
        if (IsBusy()) {
          return true;
        }
        deadline = now + idleBound;
        continue;
      }
      FutexWait(&state, kSleeping, deadline - now);
      if (IsBusy()) {
        return true;
      }
    }
  }

  // True when a task arrived within the spin time.
  bool Spin() noexcept {
    const auto deadline = Clock::now() + std::chrono::microseconds(runner.spinMicros.load());
    for (unsigned round = 1;; ++round) {
      if (IsBusy()) {
        return true;
      }
      CpuRelax();
      if (round % 64 == 0 && Clock::now() >= deadline) {
        return false;
      }
    }
  }

  TaskRunner& runner;
  // Accessed only through atomic_ref; a plain word so the futex calls can
  // take its address.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t state = kIdle;
  // Written by the runner before it flips state to kBusy (or before the
  // thread starts), read by this thread after it sees kBusy.
  Callback taskHandler;
  std::shared_ptr<const ValueList> taskData;
};

TaskRunner& TaskRunner::Instance() {
  // Never destroyed: detached workers may still use it while the process
  // exits, after static destructors have run.
  static auto* const instance = new TaskRunner();
  return *instance;
}

TaskRunner::TaskRunner()
    : pending(std::make_unique<PendingTasks>()),
      maxSpinning(static_cast<std::size_t>(AllowedCores() - 1)),
      spinMicros(kDefaultSpin.count()),
      idleMillis(kDefaultIdle.count()) {}

void TaskRunner::SetTiming(std::chrono::microseconds spin, std::chrono::milliseconds idleBound) {
  spinMicros.store(spin.count());
  idleMillis.store(idleBound.count());
}

void TaskRunner::SetFailThreadStarts(bool fail) {
  MutexLock guard(mutex);
  failThreadStarts = fail;
}

std::size_t TaskRunner::WorkerCount() {
  MutexLock guard(mutex);
  return workers;
}

std::size_t TaskRunner::IdleCount() {
  MutexLock guard(mutex);
  return spinners.size() + sleepers.size();
}

Worker* TaskRunner::Start(Callback& handler, const std::shared_ptr<const ValueList>& data) {
  MutexLock guard(mutex);
  std::vector<Worker*>& idle = spinners.empty() ? sleepers : spinners;
  if (idle.empty()) {
    StartWorker(handler, data);
    return nullptr;
  }
  Worker* worker = idle.back();
  idle.pop_back();
  const bool needsWake = worker->Give(std::move(handler), data);
  RetryPending();
  return needsWake ? worker : nullptr;
}

void TaskRunner::RequestWake(Worker& worker) noexcept { worker.Wake(); }

void TaskRunner::StartWorker(Callback& handler, const std::shared_ptr<const ValueList>& data) {
  try {
    SpawnWorker(handler, data);
  } catch (const std::system_error&) {
    if (workers == 0) {
      throw;
    }
    // No thread of its own to be had: the next worker that becomes free
    // takes it, rather than losing it.
    pending->tasks.emplace_back(std::move(handler), data);
    return;
  }
  RetryPending();
}

void TaskRunner::SpawnWorker(Callback& handler, const std::shared_ptr<const ValueList>& data) {
  if (failThreadStarts) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "vorlisk: cannot start a worker thread");
  }
  // Room for every worker to park without allocating.
  spinners.reserve(workers + 1);
  sleepers.reserve(workers + 1);
  auto worker = std::make_unique<Worker>(*this);
  // Given before its thread exists, the task needs no wake-up.
  static_cast<void>(worker->Give(std::move(handler), data));
  try {
    std::thread thread(&Worker::Run, worker.get());
    // From here on the thread owns the worker.
    static_cast<void>(worker.release());
    thread.detach();
  } catch (...) {
    handler = worker->TakeBack();
    throw;
  }
  ++workers;
}

void TaskRunner::RetryPending() {
  while (!pending->tasks.empty() && !failThreadStarts) {
    PendingTasks::Task& task = pending->tasks.front();
    try {
      SpawnWorker(task.handler, task.data);
    } catch (const std::system_error&) {
      return;
    }
    pending->tasks.pop_front();
  }
}

TaskRunner::Parked TaskRunner::Park(Worker& worker) {
  MutexLock guard(mutex);
  if (!pending->tasks.empty()) {
    worker.TakePending(std::move(pending->tasks.front()));
    pending->tasks.pop_front();
    return Parked::kTookPending;
  }
  worker.MarkIdle();
  // Neither push allocates: both lists were reserved in SpawnWorker.
  if (spinMicros.load() > 0 && spinners.size() < maxSpinning) {
    spinners.push_back(&worker);
    return Parked::kSpinning;
  }
  sleepers.push_back(&worker);
  return Parked::kSleeping;
}

bool TaskRunner::StopSpinning(Worker& worker) {
  MutexLock guard(mutex);
  if (worker.IsBusy()) {
    return false;
  }
  spinners.erase(std::find(spinners.begin(), spinners.end(), &worker));
  sleepers.push_back(&worker);
  return true;
}

bool TaskRunner::RetireIfStillIdle(Worker& worker) {
  MutexLock guard(mutex);
  if (worker.IsBusy() || openBatches.load() > 0) {
    return false;
  }
  const auto found = std::find(sleepers.begin(), sleepers.end(), &worker);
  if (found != sleepers.end()) {
    sleepers.erase(found);
  }
  --workers;
  return true;
}

}  // namespace vorlisk::detail
