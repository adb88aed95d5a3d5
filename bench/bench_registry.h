// The implementations under test register here; bench_main.cpp then adds
// their benchmarks case by case, so each case's rows sit side by side.
#ifndef VORLISK_BENCH_BENCH_REGISTRY_H_
#define VORLISK_BENCH_BENCH_REGISTRY_H_

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vorlisk_bench {

using BenchFunction = void (*)(benchmark::State&);

// The EmitSync cases, in the order of SyncEntry::runs.
enum class SyncCase { kNoValues, kTwoStrings, kEvents64, kLongName, kThreads8 };
inline constexpr std::array<std::string_view, 5> kSyncCaseNames = {
    "NoValues", "TwoStrings", "Events64", "LongName", "Threads8"};
inline constexpr int kSyncThreads = 8;

// The Emit measurements, in the order of AsyncEntry::runs.
enum class AsyncCase { kCallerCost, kThroughput, kLatencyWarm, kLatencyIdle };
inline constexpr std::array<std::string_view, 4> kAsyncCaseNames = {"CallerCost", "Throughput",
                                                                    "LatencyWarm", "LatencyIdle"};
// Latency runs a fixed number of emissions, each giving one sample per handler.
inline constexpr benchmark::IterationCount kLatencyWarmIterations = 20000;
inline constexpr benchmark::IterationCount kLatencyIdleIterations = 300;

struct SyncEntry {
  std::string impl;
  std::array<BenchFunction, kSyncCaseNames.size()> runs;
};

struct AsyncEntry {
  std::string impl;
  std::array<BenchFunction, kAsyncCaseNames.size()> runs;
};

std::vector<SyncEntry>& SyncEntries();
std::vector<AsyncEntry>& AsyncEntries();

// For a peer's translation unit: `const bool kAdded = AddSyncEntry(...)`
// registers it during static initialisation, before main runs.
bool AddSyncEntry(SyncEntry entry);
bool AddAsyncEntry(AsyncEntry entry);

// Peers the build did not find, comma separated; empty when none.
std::string_view SkippedPeers();

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_BENCH_REGISTRY_H_
