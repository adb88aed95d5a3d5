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

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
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
// TaskRunner::StartWorker and owns this object: Run() deletes it when the
// worker retires after being idle past the bound. Nothing joins it.
class Worker {
 public:
  enum State : std::uint32_t { kIdle = 0, kSleeping = 1, kBusy = 2 };

  explicit Worker(TaskRunner& owner) : runner(owner) {}

  // Thread body: runs tasks until retirement, then frees the worker.
  void Run() {
    while (WaitForTask()) {
      do {
        RunTask();
      } while (!runner.ParkOrTakePending(*this));
    }
    delete this;
  }

  // Called by the runner, under its mutex, on a worker that is not busy.
  void Give(Callback&& handler, const std::shared_ptr<const ValueList>& data) noexcept {
    taskHandler = std::move(handler);
    taskData = data;
    if (StateRef().exchange(kBusy, std::memory_order_acq_rel) == kSleeping) {
      FutexWake(&state);
    }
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

  // Spins briefly, then sleeps; false when the worker has retired.
  bool WaitForTask() {
    if (Spin()) {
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

  bool Spin() {
    const auto spin = std::chrono::microseconds(runner.spinMicros.load());
    if (spin.count() <= 0) {
      return false;
    }
    // Never more spinners than cores - 1, so spinning cannot starve the
    // threads that do the work.
    if (runner.spinning.fetch_add(1) >= runner.maxSpinning) {
      runner.spinning.fetch_sub(1);
      return false;
    }
    const auto deadline = Clock::now() + spin;
    bool busy = false;
    for (unsigned round = 1;; ++round) {
      if (IsBusy()) {
        busy = true;
        break;
      }
      CpuRelax();
      if (round % 64 == 0 && Clock::now() >= deadline) {
        break;
      }
    }
    runner.spinning.fetch_sub(1);
    return busy;
  }

  TaskRunner& runner;
  // Accessed only through atomic_ref; a plain word so the futex calls can
  // take its address.
  alignas(std::atomic_ref<std::uint32_t>::required_alignment) std::uint32_t state = kIdle;
  // Written by the runner before it flips state to kBusy, read by this
  // thread after it sees kBusy.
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
      maxSpinning(AllowedCores() - 1),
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
  return idle.size();
}

void TaskRunner::Start(Callback& handler, const std::shared_ptr<const ValueList>& data) {
  MutexLock guard(mutex);
  if (!idle.empty()) {
    Worker* worker = idle.back();
    idle.pop_back();
    worker->Give(std::move(handler), data);
    return;
  }
  StartWorker(handler, data);
}

void TaskRunner::StartWorker(Callback& handler, const std::shared_ptr<const ValueList>& data) {
  try {
    if (failThreadStarts) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "vorlisk: cannot start a worker thread");
    }
    // Room for every worker to park without allocating.
    idle.reserve(workers + 1);
    auto worker = std::make_unique<Worker>(*this);
    std::thread(&Worker::Run, worker.get()).detach();
    // From here on the thread owns the worker.
    Worker* started = worker.release();
    ++workers;
    started->Give(std::move(handler), data);
  } catch (const std::system_error&) {
    if (workers == 0) {
      throw;
    }
    // No thread of its own to be had: the next worker that becomes free
    // takes it, rather than losing it.
    pending->tasks.emplace_back(std::move(handler), data);
  }
}

bool TaskRunner::ParkOrTakePending(Worker& worker) {
  MutexLock guard(mutex);
  if (!pending->tasks.empty()) {
    worker.TakePending(std::move(pending->tasks.front()));
    pending->tasks.pop_front();
    return false;
  }
  worker.MarkIdle();
  idle.push_back(&worker);  // never allocates: reserved in StartWorker
  return true;
}

bool TaskRunner::RetireIfStillIdle(Worker& worker) {
  MutexLock guard(mutex);
  if (worker.IsBusy() || openBatches.load() > 0) {
    return false;
  }
  const auto found = std::find(idle.begin(), idle.end(), &worker);
  if (found != idle.end()) {
    idle.erase(found);
  }
  --workers;
  return true;
}

}  // namespace vorlisk::detail
