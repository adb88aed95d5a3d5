// vorlisk-bench: EmitSync, Emit and allocation benchmarks. Rows are named
// <group>/<case>/<implementation>; bench/compare.py turns a JSON run into the
// table of ratios.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "async_harness.h"
#include "bench_registry.h"
#include "cores.h"

namespace vorlisk_bench {

void RegisterAllocationBenchmarks();
// These take the statistic as a pointer because Fastest has internal linkage and cannot be named
// from another translation unit.
void RegisterTypedBenchmarks(benchmark::StatisticsFunc* fastest);
void RegisterWaitBenchmarks(benchmark::StatisticsFunc* fastest);
void RegisterLookupBenchmarks(benchmark::StatisticsFunc* fastest);

// A function-local static is built on first use, so static initialisers in other translation units
// can add entries whatever order they run in.
std::vector<SyncEntry>& SyncEntries() {
  static std::vector<SyncEntry> entries;
  return entries;
}

std::vector<AsyncEntry>& AsyncEntries() {
  static std::vector<AsyncEntry> entries;
  return entries;
}

// The result is always true; it exists so that a call can initialise a namespace-scope constant.
bool AddSyncEntry(SyncEntry entry) {
  SyncEntries().push_back(std::move(entry));
  return true;
}

bool AddAsyncEntry(AsyncEntry entry) {
  AsyncEntries().push_back(std::move(entry));
  return true;
}

namespace {

// With repetitions, the fastest one is reported too: on a shared machine it
// is the one least disturbed by other work.
double Fastest(const std::vector<double>& values) {
  // min_element on an empty vector returns end(), which must not be dereferenced.
  return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

std::string RowName(std::string_view group, std::string_view which, std::string_view impl) {
  std::string name(group);
  name.append("/").append(which).append("/").append(impl);
  return name;
}

// Here `which` indexes the case names and each entry's `runs`, and is cast to the enum, so all
// three must keep the same order. The entries must be complete by now: one added later gets no
// row.
void RegisterAll() {
  for (std::size_t which = 0; which < kSyncCaseNames.size(); ++which) {
    for (const SyncEntry& entry : SyncEntries()) {
      auto* bench = benchmark::RegisterBenchmark(
          RowName("EmitSync", kSyncCaseNames[which], entry.impl).c_str(), entry.runs[which]);
      bench->UseRealTime()->ComputeStatistics("min", &Fastest);
      // The other cases keep the library's default of one thread.
      if (static_cast<SyncCase>(which) == SyncCase::kThreads8) {
        bench->Threads(kSyncThreads);
      }
    }
  }
  for (std::size_t which = 0; which < kAsyncCaseNames.size(); ++which) {
    for (const AsyncEntry& entry : AsyncEntries()) {
      auto* bench = benchmark::RegisterBenchmark(
          RowName("Emit", kAsyncCaseNames[which], entry.impl).c_str(), entry.runs[which]);
      bench->ComputeStatistics("min", &Fastest);
      switch (static_cast<AsyncCase>(which)) {
        // BenchCallerCost reports only the time spent inside Fire, leaving out its wait for the
        // handlers.
        case AsyncCase::kCallerCost:
          bench->UseManualTime();
          break;
        case AsyncCase::kThroughput:
          // Handlers may run on other threads, whose work the calling thread's CPU time would
          // miss.
          bench->UseRealTime();
          break;
        case AsyncCase::kLatencyWarm:
          bench->UseManualTime()->Iterations(kLatencyWarmIterations);
          break;
        // The 4 ms pause after each emission is not in the reported time, so a count chosen from
        // that time could run very long. 300 iterations sleep about 1.2 s and give 600 samples
        // from two handlers.
        case AsyncCase::kLatencyIdle:
          bench->UseManualTime()->Iterations(kLatencyIdleIterations);
          break;
      }
    }
  }
  RegisterAllocationBenchmarks();
  RegisterTypedBenchmarks(&Fastest);
  RegisterWaitBenchmarks(&Fastest);
  RegisterLookupBenchmarks(&Fastest);
}

}  // namespace
}  // namespace vorlisk_bench

int main(int argc, char** argv) {
  // Removes the flags the library knows from argv, so whatever is left is reported as an error
  // before any benchmark runs.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  // Context has to be added before the run starts, as it is printed ahead of the rows.
  vorlisk_bench::AddRunContext("vorlisk-bench", vorlisk_bench::SkippedPeers());
  benchmark::AddCustomContext("vorlisk_emit_burst", std::to_string(vorlisk_bench::kBurst));
  vorlisk_bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
