// The producers rows' floors: a bare queue behind one std::mutex, taken
// twice per task (the producer's push, a worker's pop), with a fixed pool of
// one worker per allowed core that sleeps on a condition variable when the
// queue is empty ("locked-queue"), or that never sleeps and only yields
// ("locked-spin", the lock's two holds alone). What a runner built on one
// lock costs here, measured in the same run as vorlisk and the peers.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cores.h"
#include "load_harness.h"

namespace vorlisk_bench {
namespace {

enum class Idle { kSleep, kSpin };

template <Idle kIdle>
class LockedPool {
 public:
  explicit LockedPool(int workers) {
    for (int i = 0; i < workers; ++i) {
      std::thread([this] { Work(); }).detach();
    }
  }

  void Push(std::function<void()> task) {
    bool wake = false;
    {
      const std::scoped_lock guard(mutex);
      tasks.push_back(std::move(task));
      wake = sleeping > 0;
    }
    if (wake) {
      ready.notify_one();
    }
  }

  // One pool for the process, never destroyed: its detached workers run
  // until the process exits.
  static LockedPool& Instance() {
    static auto* const pool = new LockedPool(AllowedCores());
    return *pool;
  }

 private:
  void Work() {
    if constexpr (kIdle == Idle::kSpin) {
      Spin();
      return;
    }
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock guard(mutex);
        ++sleeping;
        ready.wait(guard, [this] { return !tasks.empty(); });
        --sleeping;
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }

  void Spin() {
    for (;;) {
      std::function<void()> task;
      {
        const std::scoped_lock guard(mutex);
        if (!tasks.empty()) {
          task = std::move(tasks.front());
          tasks.pop_front();
        }
      }
      if (task) {
        task();
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> tasks;
  std::size_t sleeping = 0;
};

template <Idle kIdle>
struct LockedPush {
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) const {
    LockedPool<kIdle>::Instance().Push([handler, data] { handler(*data); });
  }
};

[[maybe_unused]] const bool kLocked =
    AddLoadSubject(MakeProducersSubject<AsyncTable<LockedPush<Idle::kSleep>>>("locked-queue"));
[[maybe_unused]] const bool kLockedSpin =
    AddLoadSubject(MakeProducersSubject<AsyncTable<LockedPush<Idle::kSpin>>>("locked-spin"));

}  // namespace
}  // namespace vorlisk_bench
