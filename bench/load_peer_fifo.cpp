// The producers rows' lock-free floors, each with a fixed pool of one worker
// per allowed core that never sleeps and only yields when it finds nothing:
// "fifo-spin", one bounded ring that every producer claims a slot of and
// every worker claims the head of (two contended read-modify-writes per task,
// what any runner pays that starts every task from one first-in, first-out
// line); and "sharded-spin", a ring per producing thread that any worker
// takes from (each thread's tasks keep their order, and nothing orders one
// thread's against another's), the shape of a runner without the one line;
// and "values-floor", the same rings carrying only what every library here
// moves from the producer to a worker: the list of values (made by the
// producer, freed by the worker) and the handler's address, with no task
// object, no shared count and no lookup under a lock.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cores.h"
#include "load_harness.h"

namespace vorlisk_bench {
namespace {

constexpr std::size_t kLine = 128;

// A bounded multi-producer, multi-consumer ring: a slot's sequence says
// whose turn it is, so a push and a pop each claim their end with one
// compare-and-swap and publish with one store.
template <typename Task>
class Ring {
 public:
  Ring() {
    for (std::size_t i = 0; i < kSlots; ++i) {
      slots[i].sequence.store(i, std::memory_order_relaxed);
    }
  }

  bool TryPush(Task& task) noexcept {
    std::uint64_t position = tail.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots[position & kMask];
      const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
      if (sequence == position) {
        if (tail.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          slot.task.swap(task);
          slot.sequence.store(position + 1, std::memory_order_release);
          return true;
        }
      } else if (sequence < position) {
        return false;
      } else {
        position = tail.load(std::memory_order_relaxed);
      }
    }
  }

  bool TryPop(Task& task) noexcept {
    std::uint64_t position = head.load(std::memory_order_relaxed);
    for (;;) {
      Slot& slot = slots[position & kMask];
      const std::uint64_t sequence = slot.sequence.load(std::memory_order_acquire);
      if (sequence == position + 1) {
        if (head.compare_exchange_weak(position, position + 1, std::memory_order_relaxed)) {
          task.swap(slot.task);
          slot.sequence.store(position + kSlots, std::memory_order_release);
          return true;
        }
      } else if (sequence < position + 1) {
        return false;
      } else {
        position = head.load(std::memory_order_relaxed);
      }
    }
  }

 private:
  static constexpr std::size_t kSlots = std::size_t{1} << 14;
  static constexpr std::size_t kMask = kSlots - 1;
  struct alignas(kLine) Slot {
    std::atomic<std::uint64_t> sequence{0};
    Task task;
  };
  alignas(kLine) std::atomic<std::uint64_t> tail{0};
  alignas(kLine) std::atomic<std::uint64_t> head{0};
  std::unique_ptr<Slot[]> slots = std::make_unique<Slot[]>(kSlots);
};

enum class Shape { kOneLine, kPerThread };

// One handler's run with its values, as values-floor moves it.
struct ValuesRun {
  const Callback* handler = nullptr;
  ValueList values;

  void swap(ValuesRun& other) noexcept {  // NOLINT(readability-identifier-naming): Ring's
    std::swap(handler, other.handler);
    values.swap(other.values);
  }
};

// Runs a popped task and lets go of what it holds, as a worker does.
void RunAndRelease(std::function<void()>& task) {
  task();
  task = nullptr;
}
void RunAndRelease(ValuesRun& run) {
  (*run.handler)(run.values);
  run.values = ValueList();
}

template <Shape kShape, typename Task = std::function<void()>>
class SpinPool {
 public:
  explicit SpinPool(int workers) {
    for (int i = 0; i < workers; ++i) {
      std::thread([this, i] { Work(static_cast<std::size_t>(i)); }).detach();
    }
  }

  void Push(Task task) {
    Ring<Task>& ring = rings[kShape == Shape::kOneLine ? 0 : OwnRing()];
    while (!ring.TryPush(task)) {
      std::this_thread::yield();  // full: the workers are behind
    }
  }

  // One pool for the process, never destroyed: its detached workers run
  // until the process exits.
  static SpinPool& Instance() {
    static auto* const pool = new SpinPool(AllowedCores());
    return *pool;
  }

 private:
  static constexpr std::size_t kRings = kShape == Shape::kOneLine ? 1 : 16;

  std::size_t OwnRing() {
    thread_local const std::size_t own = nextRing.fetch_add(1) % kRings;
    return own;
  }

  void Work(std::size_t first) {
    Task task;
    for (;;) {
      bool ran = false;
      // Each worker starts its round at a ring of its own, so that the
      // workers spread over the producers' rings.
      for (std::size_t i = 0; i < kRings; ++i) {
        Ring<Task>& ring = rings[(first + i) % kRings];
        while (ring.TryPop(task)) {
          RunAndRelease(task);
          ran = true;
        }
      }
      if (!ran) {
        std::this_thread::yield();
      }
    }
  }

  std::atomic<std::size_t> nextRing{0};
  std::array<Ring<Task>, kRings> rings;
};

template <Shape kShape>
struct SpinPush {
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) const {
    SpinPool<kShape>::Instance().Push([handler, data] { handler(*data); });
  }
};

// The rows' handlers are registered before any producer starts, so Fire
// reads them without a lock.
class ValuesFloorTable {
 public:
  void On(std::string_view event, Callback callback) {
    handlers.emplace_back(event, std::move(callback));
  }
  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    for (const auto& [name, handler] : handlers) {
      if (name == event) {
        SpinPool<Shape::kPerThread, ValuesRun>::Instance().Push(
            ValuesRun{&handler, MakeValues(std::forward<Values>(values)...)});
      }
    }
  }

 private:
  std::vector<std::pair<std::string, Callback>> handlers;
};

[[maybe_unused]] const bool kFifo =
    AddLoadSubject(MakeProducersSubject<AsyncTable<SpinPush<Shape::kOneLine>>>("fifo-spin"));
[[maybe_unused]] const bool kSharded =
    AddLoadSubject(MakeProducersSubject<AsyncTable<SpinPush<Shape::kPerThread>>>("sharded-spin"));

[[maybe_unused]] const bool kValuesFloor =
    AddLoadSubject(MakeProducersSubject<ValuesFloorTable>("values-floor"));

}  // namespace
}  // namespace vorlisk_bench
