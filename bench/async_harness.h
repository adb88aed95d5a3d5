// Emit harness: one event with two handlers, fired with two short strings,
// measured as the caller's cost, as throughput until every handler has run,
// and as the latency from the call to each handler's first line.
#ifndef VORLISK_BENCH_ASYNC_HARNESS_H_
#define VORLISK_BENCH_ASYNC_HARNESS_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bench_registry.h"
#include "sync_harness.h"

namespace vorlisk_bench {

using Clock = std::chrono::steady_clock;

inline constexpr int kAsyncHandlers = 2;
// Emissions per iteration of the throughput case.
inline constexpr int kBurst = 100;
// Well past the runner's spin (50 us), so its workers have gone to sleep.
inline constexpr std::chrono::milliseconds kIdlePause{4};
// Bound on every wait for handlers; only a broken table gets near it.
inline constexpr std::chrono::seconds kPatience{20};

inline std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// What the handlers report back to the emitting thread.
struct Probe {
  std::atomic<std::uint64_t> done{0};
  std::array<std::atomic<std::int64_t>, kAsyncHandlers> started{};
};

// True when `counter` reached `target` by `deadline`. Spins briefly, then
// yields, so on two cores the waiter does not keep the handlers off a CPU.
inline bool WaitAtLeast(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                        Clock::time_point deadline) {
  constexpr unsigned kSpins = 2000;
  for (unsigned round = 0; counter.load(std::memory_order_acquire) < target; ++round) {
    if (round < kSpins) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      continue;
    }
    std::this_thread::yield();
    if (round % 256 == 0 && Clock::now() >= deadline) {
      return counter.load(std::memory_order_acquire) >= target;
    }
  }
  return true;
}

// The same, within kPatience.
inline bool WaitForCount(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  return WaitAtLeast(counter, target, Clock::now() + kPatience);
}

// Returns the p-th percentile (0..100) of `samples`, reordering them.
double Percentile(std::vector<std::int64_t>& samples, int p);

class VorliskAsync {
 public:
  void On(std::string_view event, Callback callback) { emitter_->On(event, std::move(callback)); }
  void OnInOrder(std::string_view event, Callback callback) {
    emitter_->On(event, std::move(callback), vorlisk::Delivery::kInOrder);
  }
  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    emitter_->Emit(event, std::forward<Values>(values)...);
  }

 private:
  std::shared_ptr<vorlisk::EventEmitter> emitter_ = vorlisk::NewEmitter();
};

// The floor's table, starting one task per handler through `Launch`, with
// the value list shared by the tasks of one emission as vorlisk shares it.
template <typename Launch>
class AsyncTable {
 public:
  void On(std::string_view event, Callback callback) {
    const std::scoped_lock guard(mutex_);
    AppendHandler(callbacks_, event, std::move(callback));
  }

  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    const auto data =
        std::make_shared<const ValueList>(MakeValues(std::forward<Values>(values)...));
    const std::scoped_lock guard(mutex_);
    if (const auto found = callbacks_.find(event); found != callbacks_.end()) {
      for (const Callback& handler : found->second) {
        launch_(handler, data);
      }
    }
  }

 private:
  std::mutex mutex_;
  NameMap<std::vector<Callback>> callbacks_;
  Launch launch_;
};

struct ThreadPerTask {
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) const {
    std::thread([handler, data] { handler(*data); }).detach();
  }
};

template <typename Table>
struct AsyncFixture {
  // Stamping handlers note when they start; counting ones only count.
  explicit AsyncFixture(bool stamping, std::string_view event = kShortName) {
    for (std::size_t index = 0; index < kAsyncHandlers; ++index) {
      Probe* const target = &probe;
      if (stamping) {
        table.On(event, [target, index](const ValueList& data) {
          target->started[index].store(NowNanos(), std::memory_order_relaxed);
          benchmark::DoNotOptimize(data.data());
          target->done.fetch_add(1, std::memory_order_release);
        });
      } else {
        table.On(event, [target](const ValueList& data) {
          benchmark::DoNotOptimize(data.data());
          target->done.fetch_add(1, std::memory_order_release);
        });
      }
    }
  }

  Probe probe;
  Table table;
};

template <typename Table>
void BenchCallerCost(benchmark::State& state) {
  static AsyncFixture<Table> fixture(false);
  std::uint64_t expected = fixture.probe.done.load();
  for (auto _ : state) {
    const auto begin = Clock::now();
    fixture.table.Fire(kShortName, "hello", "world");
    const auto end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    expected += kAsyncHandlers;
    if (!WaitForCount(fixture.probe.done, expected)) {
      state.SkipWithError("handlers did not all run in time");
      break;
    }
  }
}

template <typename Table>
void BenchThroughput(benchmark::State& state) {
  static AsyncFixture<Table> fixture(false);
  std::uint64_t expected = fixture.probe.done.load();
  for (auto _ : state) {
    for (int emission = 0; emission < kBurst; ++emission) {
      fixture.table.Fire(kShortName, "hello", "world");
    }
    expected += std::uint64_t{kBurst} * kAsyncHandlers;
    if (!WaitForCount(fixture.probe.done, expected)) {
      state.SkipWithError("handlers did not all run in time");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}

template <typename Table, bool kIdle>
void BenchLatency(benchmark::State& state) {
  static AsyncFixture<Table> fixture(true);
  std::uint64_t expected = fixture.probe.done.load();
  std::vector<std::int64_t> samples;
  samples.reserve(static_cast<std::size_t>(state.max_iterations) * kAsyncHandlers);
  for (auto _ : state) {
    const std::int64_t begin = NowNanos();
    fixture.table.Fire(kShortName, "hello", "world");
    expected += kAsyncHandlers;
    if (!WaitForCount(fixture.probe.done, expected)) {
      state.SkipWithError("handlers did not all run in time");
      break;
    }
    state.SetIterationTime(static_cast<double>(NowNanos() - begin) * 1e-9);
    for (const auto& started : fixture.probe.started) {
      samples.push_back(started.load(std::memory_order_relaxed) - begin);
    }
    if constexpr (kIdle) {
      std::this_thread::sleep_for(kIdlePause);
    }
  }
  if (!samples.empty()) {
    state.counters["p50_us"] = Percentile(samples, 50) / 1000.0;
    state.counters["p99_us"] = Percentile(samples, 99) / 1000.0;
  }
}

template <typename Table>
AsyncEntry MakeAsyncEntry(std::string impl) {
  return AsyncEntry{std::move(impl),
                    {&BenchCallerCost<Table>, &BenchThroughput<Table>, &BenchLatency<Table, false>,
                     &BenchLatency<Table, true>}};
}

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_ASYNC_HARNESS_H_
