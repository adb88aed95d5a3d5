// The Drain row's floor: the hand-over a vorlisk::Loop makes (a vector
// swapped out whole under a mutex, a drainer that sleeps on a word bumped
// only when it waits), carrying a bare closure, with no emitter, no emission
// and no Job. What the queue alone costs on this machine (loop-floor), and
// with one block per send that the producer allocates and the drainer frees,
// as an emission's is (loop-floor-alloc).
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "load_harness.h"

namespace vorlisk_bench {
namespace {

class FloorQueue {
 public:
  void Push(std::function<void()> job) {
    bool wakeSleeper = false;
    {
      const std::scoped_lock guard(mutex);
      const bool wasEmpty = waiting.empty();
      waiting.push_back(std::move(job));
      if (wasEmpty) {
        nonEmpty.store(true, std::memory_order_seq_cst);
        wakeSleeper = sleepers.load(std::memory_order_seq_cst) != 0;
      }
    }
    if (wakeSleeper) {
      arrivals.fetch_add(1, std::memory_order_release);
      arrivals.notify_one();
    }
  }

  // Runs what waits, after sleeping until something does or `stop` is set.
  void RunOnce(const std::atomic<bool>& stop) {
    if (!nonEmpty.load(std::memory_order_seq_cst)) {
      sleepers.fetch_add(1, std::memory_order_seq_cst);
      while (!stop.load(std::memory_order_acquire)) {
        const std::uint32_t seen = arrivals.load(std::memory_order_acquire);
        if (nonEmpty.load(std::memory_order_seq_cst)) {
          break;
        }
        arrivals.wait(seen, std::memory_order_acquire);
      }
      sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    std::vector<std::function<void()>> batch;
    {
      const std::scoped_lock guard(spareMutex);
      batch.swap(spare);
    }
    {
      const std::scoped_lock guard(mutex);
      batch.swap(waiting);
      nonEmpty.store(false, std::memory_order_relaxed);
    }
    for (std::function<void()>& job : batch) {
      job();
    }
    batch.clear();
    const std::scoped_lock guard(spareMutex);
    if (spare.capacity() < batch.capacity()) {
      spare.swap(batch);
    }
  }

  // Lets a drainer asleep in RunOnce look at its stop flag.
  void Poke() {
    arrivals.fetch_add(1, std::memory_order_release);
    arrivals.notify_all();
  }

 private:
  std::mutex mutex;
  std::vector<std::function<void()>> waiting;
  std::atomic<bool> nonEmpty{false};
  alignas(64) std::mutex spareMutex;
  std::vector<std::function<void()>> spare;
  alignas(64) std::atomic<std::uint32_t> sleepers{0};
  std::atomic<std::uint32_t> arrivals{0};
};

// About an emission's size with its control block; the closure holds only
// its address, so that the closure itself stays in std::function's buffer.
struct Block {
  Probe* probe;
  std::array<char, 72> bytes;
};

template <bool kAllocates>
class LoopFloorDrain {
 public:
  explicit LoopFloorDrain(Probe* probe)
      : counted(probe), drainer([this] {
          while (!stop.load(std::memory_order_acquire)) {
            queue.RunOnce(stop);
          }
        }) {}
  ~LoopFloorDrain() {
    stop.store(true, std::memory_order_release);
    queue.Poke();
    drainer.join();
  }
  LoopFloorDrain(const LoopFloorDrain&) = delete;
  LoopFloorDrain& operator=(const LoopFloorDrain&) = delete;
  LoopFloorDrain(LoopFloorDrain&&) = delete;
  LoopFloorDrain& operator=(LoopFloorDrain&&) = delete;

  void Send() {
    if constexpr (kAllocates) {
      auto made = std::make_unique<Block>(Block{counted, {}});
      queue.Push([block = made.get()] {
        const std::unique_ptr<Block> owned(block);
        benchmark::DoNotOptimize(owned->bytes.data());
        owned->probe->done.fetch_add(1, std::memory_order_release);
      });
      static_cast<void>(made.release());  // the drainer's run frees it
    } else {
      queue.Push([probe = counted] { probe->done.fetch_add(1, std::memory_order_release); });
    }
  }

 private:
  Probe* counted;
  FloorQueue queue;
  std::atomic<bool> stop{false};
  // Joined by the destructor, once poked awake to see `stop`.
  std::thread drainer;
};

template <bool kAllocates>
LoadSubject MakeLoopFloorSubject(std::string name) {
  LoadSubject subject{std::move(name), {}, {}};
  subject.runs.at(static_cast<std::size_t>(LoadCase::kDrain200k)) =
      RowOf<LoopFloorDrain<kAllocates>, LoadCase::kDrain200k>();
  return subject;
}

[[maybe_unused]] const bool kLoopFloor = AddLoadSubject(MakeLoopFloorSubject<false>("loop-floor"));
[[maybe_unused]] const bool kLoopFloorAlloc =
    AddLoadSubject(MakeLoopFloorSubject<true>("loop-floor-alloc"));

}  // namespace
}  // namespace vorlisk_bench
