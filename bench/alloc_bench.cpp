// Allocations per operation, counted in every thread of the process by the
// replacement operator new in alloc_counter.cpp.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
// the emission itself and not the start of new threads. The long name is
// past the short-string buffer: a copy of it kept apart would show here.
template <SyncCase kCase>
void BenchEmitAllocations(benchmark::State& state) {
  static constexpr std::string_view kName = kCase == SyncCase::kLongName ? kLongName : kShortName;
  static AsyncFixture<VorliskAsync> fixture(false, kName);
  std::uint64_t expected = fixture.probe.done.load();
  for (int warmup = 0; warmup < 100; ++warmup) {
    fixture.table.Fire(kName, "hello", "world");
    expected += kAsyncHandlers;
    if (!WaitForCount(fixture.probe.done, expected)) {
      state.SkipWithError("handlers did not all run in time");
      return;
    }
  }
  AllocationCount count;
  for (auto _ : state) {
    fixture.table.Fire(kName, "hello", "world");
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

// One request and its reply: a one-shot on a name, then one emission of
// it, so the name's entry comes and goes every cycle. `kFresh` gives each
// cycle a name of its own (24 characters, past the short-string buffer), as
// request ids do; otherwise one name is used again and again.
template <bool kAsync, bool kFresh>
void BenchOnceCycleAllocations(benchmark::State& state) {
  constexpr std::size_t kNames = 1 << 12;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < (kFresh ? kNames : 1); ++i) {
    names.push_back("reply:request-" + std::to_string(1'000'000'000 + i));
  }
  const auto emitter = vorlisk::NewEmitter();
  std::atomic<std::uint64_t> replies{0};
  std::uint64_t expected = 0;
  const auto reply = [&replies](const ValueList&) {
    replies.fetch_add(1, std::memory_order_release);
  };
  std::size_t next = 0;
  const auto cycle = [&] {
    const std::string& name = names[next];
    next = (next + 1) % names.size();
    emitter->Once(name, reply);
    if constexpr (kAsync) {
      emitter->Emit(name);
    } else {
      emitter->EmitSync(name);
    }
    ++expected;
    return WaitForCount(replies, expected);
  };
  for (std::size_t warmup = 0; warmup < 100; ++warmup) {
    if (!cycle()) {
      state.SkipWithError("replies did not all run in time");
      return;
    }
  }
  AllocationCount count;
  for (auto _ : state) {
    if (!cycle()) {
      state.SkipWithError("replies did not all run in time");
      break;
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
  benchmark::RegisterBenchmark("Allocs/Emit/TwoStrings/vorlisk",
                               &BenchEmitAllocations<SyncCase::kTwoStrings>)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Allocs/Emit/LongName/vorlisk",
                               &BenchEmitAllocations<SyncCase::kLongName>)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Allocs/On/ExistingEvent/vorlisk", &BenchOnAllocations);
  benchmark::RegisterBenchmark("Allocs/OnceCycle/EmitSyncSameName/vorlisk",
                               &BenchOnceCycleAllocations<false, false>);
  benchmark::RegisterBenchmark("Allocs/OnceCycle/EmitSyncFreshNames/vorlisk",
                               &BenchOnceCycleAllocations<false, true>);
  benchmark::RegisterBenchmark("Allocs/OnceCycle/EmitSameName/vorlisk",
                               &BenchOnceCycleAllocations<true, false>)
      ->UseRealTime();
  benchmark::RegisterBenchmark("Allocs/OnceCycle/EmitFreshNames/vorlisk",
                               &BenchOnceCycleAllocations<true, true>)
      ->UseRealTime();
}

}  // namespace vorlisk_bench
