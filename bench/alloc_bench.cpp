// Allocations per operation, counted in every thread of the process by the
// replacement operator new in alloc_counter.cpp.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "alloc_counter.h"
#include "async_harness.h"
#include "bench_registry.h"
#include "sync_harness.h"

namespace vorlisk_bench {
namespace {

void ReportAllocations(benchmark::State& state, std::uint64_t allocations) {
  state.counters["allocs/op"] = static_cast<double>(allocations) /
                                static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

template <typename Table, SyncCase kCase>
void BenchEmitSyncAllocations(benchmark::State& state) {
  static SyncFixture<Table> fixture(kCase);
  const std::string_view name = fixture.name;
  AllocationCount count;
  for (auto _ : state) {
    if constexpr (kCase == SyncCase::kTwoStrings) {
      fixture.table.Fire(name, "hello", "world");
    } else {
      fixture.table.Fire(name);
    }
  }
  ReportAllocations(state, count.Stop());
}

// Counted warm: the workers exist and are idle before counting starts, and
// every emission's handlers have run before the next, so what is counted is
// the emission itself and not the start of new threads.
void BenchEmitAllocations(benchmark::State& state) {
  static AsyncFixture<VorliskAsync> fixture(false);
  std::uint64_t expected = fixture.probe.done.load();
  for (int warmup = 0; warmup < 100; ++warmup) {
    fixture.table.Fire(kShortName, "hello", "world");
    expected += kAsyncHandlers;
    if (!WaitForCount(fixture.probe.done, expected)) {
      state.SkipWithError("handlers did not all run in time");
      return;
    }
  }
  AllocationCount count;
  for (auto _ : state) {
    fixture.table.Fire(kShortName, "hello", "world");
    expected += kAsyncHandlers;
    if (!WaitForCount(fixture.probe.done, expected)) {
      state.SkipWithError("handlers did not all run in time");
      break;
    }
  }
  ReportAllocations(state, count.Stop());
}

// Registration into an event that already has handlers; the emitter is
// replaced now and then, uncounted and untimed, to bound its size.
void BenchOnAllocations(benchmark::State& state) {
  constexpr int kPerEmitter = 1 << 14;
  auto emitter = vorlisk::NewEmitter();
  emitter->On(kShortName, kCountCall);
  int registered = 0;
  AllocationCount count;
  for (auto _ : state) {
    emitter->On(kShortName, kCountCall);
    if (++registered == kPerEmitter) {
      count.Stop();
      state.PauseTiming();
      emitter = vorlisk::NewEmitter();
      emitter->On(kShortName, kCountCall);
      registered = 0;
      state.ResumeTiming();
      count.Resume();
    }
  }
  ReportAllocations(state, count.Stop());
}

}  // namespace

void RegisterAllocationBenchmarks() {
  benchmark::RegisterBenchmark("Allocs/EmitSync/NoValues/vorlisk",
                               &BenchEmitSyncAllocations<VorliskSync, SyncCase::kNoValues>);
  benchmark::RegisterBenchmark("Allocs/EmitSync/LongName/vorlisk",
                               &BenchEmitSyncAllocations<VorliskSync, SyncCase::kLongName>);
  benchmark::RegisterBenchmark("Allocs/EmitSync/TwoStrings/vorlisk",
                               &BenchEmitSyncAllocations<VorliskSync, SyncCase::kTwoStrings>);
  benchmark::RegisterBenchmark("Allocs/EmitSync/TwoStrings/floor-2map",
                               &BenchEmitSyncAllocations<FloorTwoMaps, SyncCase::kTwoStrings>);
  benchmark::RegisterBenchmark("Allocs/Emit/TwoStrings/vorlisk", &BenchEmitAllocations)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Allocs/On/ExistingEvent/vorlisk", &BenchOnAllocations);
}

}  // namespace vorlisk_bench
