// Load harness, the producers rows: several threads that emit back to back
// at once, as the components of a server would, each to an emitter of its
// own or all to one shared emitter, to one handler per emitter that is
// trivial or computes for a fixed while.
#ifndef VORLISK_BENCH_LOAD_PRODUCERS_H_
#define VORLISK_BENCH_LOAD_PRODUCERS_H_

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_harness.h"
#include "load_cases.h"
#include "load_tools.h"

namespace vorlisk_bench {

// The runs' count, spread over cache lines by the running thread, so that
// the count itself is not the contended line that every handler meets.
class StripedCount {
 public:
  void Add() noexcept { stripes[Stripe()].value.fetch_add(1, std::memory_order_release); }
  [[nodiscard]] std::uint64_t Sum() const noexcept {
    std::uint64_t sum = 0;
    for (const Line& line : stripes) {
      sum += line.value.load(std::memory_order_acquire);
    }
    return sum;
  }

 private:
  static constexpr std::size_t kStripes = 64;
  struct alignas(128) Line {
    std::atomic<std::uint64_t> value{0};
  };
  static std::size_t Stripe() noexcept;
  std::array<Line, kStripes> stripes{};
};

// Process-wide counts of the row's cost, read before and after each run.
struct ProcessCost {
  std::int64_t cpuNanos = 0;
  std::int64_t systemNanos = 0;
  std::int64_t switches = 0;
  static ProcessCost Now();
};

// Waits until `count` reaches `target` or `deadline` passes, looking every
// few tens of microseconds so that the look itself does not pull the
// stripes away from the handlers; true when it reached the target.
bool WaitForSum(const StripedCount& count, std::uint64_t target, Clock::time_point deadline);

// Computes for about `nanos`, reading the clock as it goes.
void ComputeNanos(int nanos) noexcept;

// The case's producers each emit its emissions back to back once
// all are ready; the time is from their release until every run has
// finished.
template <typename Table, LoadCase kWhich>
void BenchProducers(benchmark::State& state) {
  constexpr std::uint64_t kEmissions = CaseOf(kWhich).emissions;
  constexpr int kProducers = CaseOf(kWhich).shape.producers;
  constexpr int kHandlerNanos = CaseOf(kWhich).shape.handlerNanos;
  constexpr bool kShared = CaseOf(kWhich).shape.emitters == Emitters::kShared;
  static_assert(kProducers > 0);
  Guarded(state, [&state] {
    auto* const count = new StripedCount();  // NOLINT(cppcoreguidelines-owning-memory): kept
    std::vector<std::unique_ptr<Table>> tables(kShared ? 1 : kProducers);
    for (auto& table : tables) {
      table = std::make_unique<Table>();
      table->On(kShortName, [count](const ValueList& data) {
        benchmark::DoNotOptimize(data.data());
        if constexpr (kHandlerNanos > 0) {
          ComputeNanos(kHandlerNanos);
        }
        count->Add();
      });
    }
    std::uint64_t expected = 0;
    std::vector<std::int64_t> times;
    ProcessCost spent{};
    for (auto _ : state) {
      std::latch ready(kProducers + 1);
      std::vector<std::jthread> producers;
      producers.reserve(kProducers);
      for (int producer = 0; producer < kProducers; ++producer) {
        Table& table = *tables.at(kShared ? 0 : static_cast<std::size_t>(producer));
        producers.emplace_back([&table, &ready] {
          ready.arrive_and_wait();
          for (std::uint64_t emission = 0; emission < kEmissions; ++emission) {
            table.Fire(kShortName, "hello", "world");
          }
        });
      }
      ready.arrive_and_wait();
      const ProcessCost before = ProcessCost::Now();
      const std::int64_t begin = NowNanos();
      expected += kEmissions * kProducers;
      const bool ran = WaitForSum(*count, expected, Clock::now() + kLoadPatience);
      const std::int64_t end = NowNanos();
      const ProcessCost after = ProcessCost::Now();
      producers.clear();
      if (!ran) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      state.SetIterationTime(Seconds(end - begin));
      times.push_back(end - begin);
      spent.cpuNanos += after.cpuNanos - before.cpuNanos;
      spent.systemNanos += after.systemNanos - before.systemNanos;
      spent.switches += after.switches - before.switches;
    }
    const double median = Quantile(times, 50);
    const auto emissions = static_cast<double>(times.size() * kEmissions * kProducers);
    state.counters["time_ms"] = median / 1e6;
    state.counters["emits_per_s"] = static_cast<double>(kEmissions * kProducers) / (median / 1e9);
    state.counters["cpu_per_emit_us"] = static_cast<double>(spent.cpuNanos) / 1e3 / emissions;
    state.counters["sys_share"] = spent.cpuNanos > 0 ? static_cast<double>(spent.systemNanos) /
                                                           static_cast<double>(spent.cpuNanos)
                                                     : 0.0;
    state.counters["switches_per_emit"] = static_cast<double>(spent.switches) / emissions;
  });
}

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_LOAD_PRODUCERS_H_
