// Load harness, the rows: the ways a program really drives Emit, beyond the
// warm loop of async_harness.h. Paced emissions that leave the runner idle
// for a while, waited for in two ways, emissions from a caller that goes on
// computing on its own core, bursts that pile up far more tasks than cores,
// handlers that block on each other, a backlog of handlers that compute, and
// a task started while every worker is blocked. Each subject is a table with
// On and Fire, as in async_harness.h. The cases and the figures each row is
// built from are in load_cases.h; what the rows measure with is in
// load_tools.h.
//
// Every wait is bounded. A fixed pool cannot run tasks that wait on tasks
// still queued behind them, so the blocked rows are expected to fail there;
// they do so by a timeout, and then open the gate so that the stuck tasks
// end and the process can go on and exit.
#ifndef VORLISK_BENCH_LOAD_HARNESS_H_
#define VORLISK_BENCH_LOAD_HARNESS_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "async_harness.h"
#include "load_cases.h"
#include "load_producers.h"
#include "load_tools.h"

namespace vorlisk_bench {

// A subject leaves a case's entry empty when it has no such row, and may
// run a row fewer times than the others where each time is costly.
struct LoadSubject {
  std::string name;
  std::array<BenchFunction, kLoadCases.size()> runs{};
  std::array<benchmark::IterationCount, kLoadCases.size()> iterations{};
};

std::vector<LoadSubject>& LoadSubjects();
// For a subject's translation unit, during static initialisation.
bool AddLoadSubject(LoadSubject subject);
// Peers the build did not find, comma separated; empty when none.
std::string_view LoadSkippedPeers();

// A blocked handler gives up by itself after this, should the row that owns
// it never open its gate.
inline constexpr std::chrono::seconds kHoldBackstop{60};

inline constexpr std::string_view kBlockName = "block";
inline constexpr std::string_view kProbeName = "probe";

inline std::string StartWaitWording() {
  return " (none more for " + std::to_string(kStartStall.count()) + " s, or past the " +
         std::to_string(kStartDeadline.count()) + " s deadline)";
}

// The handlers capture a plain pointer, as trivial handlers do: std::function
// stores such a capture inline, so copying a handler for a task allocates
// nothing. The probe is never freed, so a task still running after a
// timeout never touches a dead one.
template <typename Kind = Probe>
Kind* LeakedProbe() {
  return new Kind();  // NOLINT(cppcoreguidelines-owning-memory): kept on purpose
}

template <typename Table>
void AddStampingHandlers(Table& table, Probe* probe) {
  for (std::size_t index = 0; index < kAsyncHandlers; ++index) {
    table.On(kShortName, [probe, index](const ValueList& data) {
      probe->started[index].store(NowNanos(), std::memory_order_relaxed);
      benchmark::DoNotOptimize(data.data());
      probe->done.fetch_add(1, std::memory_order_release);
    });
  }
}

// How the caller of a paced row waits for its handlers to have run.
enum class HandlerWait {
  // WaitAtLeast: spins a while, then yields at every look (Paced).
  kSpinsFirst,
  // WaitInRounds: a short spin and a yield, again and again, as a caller
  // that hands its core over at once but comes back for it (PacedWait).
  kRounds,
};

template <HandlerWait kWait>
bool WaitForHandlers(const std::atomic<std::uint64_t>& done, std::uint64_t expected) {
  const auto deadline = Clock::now() + kLoadPatience;
  if constexpr (kWait == HandlerWait::kSpinsFirst) {
    return WaitAtLeast(done, expected, deadline);
  } else {
    return WaitInRounds(done, expected, deadline);
  }
}

// One emission, then a bounded wait (kWait) until both handlers have run,
// then the pause. The figures are per emission, from just before the call.
template <typename Table, HandlerWait kWait, int kPauseMicros>
void BenchPaced(benchmark::State& state) {
  Guarded(state, [&state] {
    const TimerSlack slack(kPauseMicros >= kSleepFromMicros ? kTimerSlackNanos : 0);
    Probe* const probe = LeakedProbe();
    Table table;
    AddStampingHandlers(table, probe);
    std::uint64_t expected = 0;
    for (int emission = 0; emission < kPacedWarmup; ++emission) {
      table.Fire(kShortName, "hello", "world");
      expected += kAsyncHandlers;
      if (!WaitForHandlers<kWait>(probe->done, expected)) {
        state.SkipWithError("handlers did not all run in time (warm-up)");
        return;
      }
      Pause(kPauseMicros);
    }
    EmissionSamples samples(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
      const std::int64_t begin = NowNanos();
      table.Fire(kShortName, "hello", "world");
      const std::int64_t called = NowNanos();
      expected += kAsyncHandlers;
      if (!WaitForHandlers<kWait>(probe->done, expected)) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      state.SetIterationTime(Seconds(called - begin));
      samples.Add(begin, called, *probe);
      Pause(kPauseMicros);
    }
    samples.Report(state, {50, 99});
  });
}

// What the emitting thread of a busy row does once Emit has returned.
enum class Caller {
  // Computes for the row's work on its core, then waits for the handlers,
  // then sleeps the pause. A worker woken on that core waits behind it
  // until the scheduler moves one of them.
  kComputes,
  // Leaves its core at once: sleeps the pause first, then waits for the
  // handlers, which have run by then unless something else held them.
  kYields,
};

// One emission, then the caller's part (kCaller), again. The figures are per
// emission, from just before the call, as in the paced row; every busy
// pause sleeps, so the timer slack is set throughout.
template <typename Table, Caller kCaller, int kWorkMicros, int kPauseMicros>
void BenchBusy(benchmark::State& state) {
  static_assert(kPauseMicros >= kSleepFromMicros, "a busy row's caller sleeps its pause");
  static_assert((kCaller == Caller::kComputes) == (kWorkMicros > 0));
  Guarded(state, [&state] {
    const TimerSlack slack(kTimerSlackNanos);
    Probe* const probe = LeakedProbe();
    Table table;
    AddStampingHandlers(table, probe);
    std::uint64_t expected = 0;
    std::uint64_t computed = 0;
    std::int64_t begin = 0;
    std::int64_t called = 0;
    // False when the handlers did not all run in time.
    const auto cycle = [&] {
      begin = NowNanos();
      table.Fire(kShortName, "hello", "world");
      called = NowNanos();
      expected += kAsyncHandlers;
      if constexpr (kCaller == Caller::kComputes) {
        computed += Compute(kWorkMicros);
        if (!WaitAtLeast(probe->done, expected, Clock::now() + kLoadPatience)) {
          return false;
        }
        Pause(kPauseMicros);
      } else {
        Pause(kPauseMicros);
        if (!WaitAtLeast(probe->done, expected, Clock::now() + kLoadPatience)) {
          return false;
        }
      }
      return true;
    };
    for (int emission = 0; emission < kPacedWarmup; ++emission) {
      if (!cycle()) {
        state.SkipWithError("handlers did not all run in time (warm-up)");
        return;
      }
    }
    EmissionSamples samples(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
      if (!cycle()) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      state.SetIterationTime(Seconds(called - begin));
      samples.Add(begin, called, *probe);
    }
    benchmark::DoNotOptimize(computed);
    samples.Report(state, {50, 90, 99});
  });
}

// kEmissions back to back, then a bounded wait until every handler has run.
template <typename Table, int kEmissions>
void BenchBurst(benchmark::State& state) {
  Guarded(state, [&state] {
    Probe* const probe = LeakedProbe();
    Table table;
    for (int handler = 0; handler < kAsyncHandlers; ++handler) {
      table.On(kShortName, [probe](const ValueList& data) {
        benchmark::DoNotOptimize(data.data());
        probe->done.fetch_add(1, std::memory_order_release);
      });
    }
    std::uint64_t expected = 0;
    std::vector<std::int64_t> times;
    std::size_t peakThreads = 0;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
      ThreadSampler sampler;
      AllocationCount counted;
      const std::int64_t begin = NowNanos();
      for (int emission = 0; emission < kEmissions; ++emission) {
        table.Fire(kShortName, "hello", "world");
      }
      expected += std::uint64_t{kEmissions} * kAsyncHandlers;
      const bool ran = WaitAtLeast(probe->done, expected, Clock::now() + kLoadPatience);
      const std::int64_t end = NowNanos();
      allocations += counted.Stop();
      peakThreads = std::max(peakThreads, sampler.Stop());
      if (!ran) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      state.SetIterationTime(Seconds(end - begin));
      times.push_back(end - begin);
    }
    const double median = Quantile(times, 50);
    const auto emissions = static_cast<double>(times.size()) * kEmissions;
    state.counters["time_ms"] = median / 1e6;
    state.counters["emits_per_s"] = kEmissions / (median / 1e9);
    state.counters["peak_threads"] = static_cast<double>(peakThreads);
    state.counters["allocs_per_emit"] = static_cast<double>(allocations) / emissions;
  });
}

inline constexpr std::string_view kInOrderName = "ordered";

// One burst of kEmissions to `event`, then a bounded wait until its handler
// has run each: the time from the first call to the last run, in ns, or -1
// when the runs did not all happen in time.
template <typename Table>
std::int64_t TimedBurst(Table& table, std::string_view event, int emissions,
                        std::atomic<std::uint64_t>& done, std::uint64_t& expected) {
  const std::int64_t begin = NowNanos();
  for (int emission = 0; emission < emissions; ++emission) {
    table.Fire(event, "hello", "world");
  }
  expected += static_cast<std::uint64_t>(emissions);
  const bool ran = WaitAtLeast(done, expected, Clock::now() + kLoadPatience);
  return ran ? NowNanos() - begin : -1;
}

// kEmissions back to back to one in-order trivial handler, and the same
// burst to one concurrent handler of another event, alternately first, in
// each iteration. The table's OnInOrder registers a handler whose runs go
// one at a time in emission order. time_ms is the in-order burst's median;
// to_concurrent the median of the two bursts' ratio within each iteration,
// so that a slow stretch of the machine weighs on both.
template <typename Table, int kEmissions>
void BenchInOrder(benchmark::State& state) {
  Guarded(state, [&state] {
    Probe* const inOrder = LeakedProbe();
    Probe* const concurrent = LeakedProbe();
    Table table;
    table.On(kShortName, [concurrent](const ValueList& data) {
      benchmark::DoNotOptimize(data.data());
      concurrent->done.fetch_add(1, std::memory_order_release);
    });
    table.OnInOrder(kInOrderName, [inOrder](const ValueList& data) {
      benchmark::DoNotOptimize(data.data());
      inOrder->done.fetch_add(1, std::memory_order_release);
    });
    std::uint64_t expectedInOrder = 0;
    std::uint64_t expectedConcurrent = 0;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> concurrentTimes;
    std::vector<double> ratios;
    std::uint64_t allocations = 0;
    bool inOrderFirst = false;
    for (auto _ : state) {
      std::int64_t concurrentTime = 0;
      if (!inOrderFirst) {
        concurrentTime =
            TimedBurst(table, kShortName, kEmissions, concurrent->done, expectedConcurrent);
      }
      AllocationCount counted;
      const std::int64_t inOrderTime =
          TimedBurst(table, kInOrderName, kEmissions, inOrder->done, expectedInOrder);
      allocations += counted.Stop();
      if (inOrderFirst) {
        concurrentTime =
            TimedBurst(table, kShortName, kEmissions, concurrent->done, expectedConcurrent);
      }
      inOrderFirst = !inOrderFirst;
      if (inOrderTime < 0 || concurrentTime < 0) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      state.SetIterationTime(Seconds(inOrderTime));
      times.push_back(inOrderTime);
      concurrentTimes.push_back(concurrentTime);
      ratios.push_back(static_cast<double>(inOrderTime) / static_cast<double>(concurrentTime));
    }
    const double median = Quantile(times, 50);
    state.counters["time_ms"] = median / 1e6;
    state.counters["concurrent_ms"] = Quantile(concurrentTimes, 50) / 1e6;
    std::sort(ratios.begin(), ratios.end());
    state.counters["to_concurrent"] = ratios.at(ratios.size() / 2);
    state.counters["emits_per_s"] = kEmissions / (median / 1e9);
    state.counters["allocs_per_emit"] =
        static_cast<double>(allocations) / (static_cast<double>(times.size()) * kEmissions);
  });
}

// The size of the backlog row's one value, a string longer than any that
// std::string keeps inline, so that each Emit copies it to the heap.
inline constexpr std::size_t kBacklogValueBytes = 100;

// What the backlog's handler reports back: its runs, when the latest of
// them ended, and what they computed, kept so that the work is not dropped.
struct BacklogProbe {
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::int64_t> lastEnd{0};
  std::atomic<std::uint64_t> computed{0};

  void Ran(std::uint64_t result) {
    computed.fetch_xor(result, std::memory_order_relaxed);
    const std::int64_t now = NowNanos();
    std::int64_t seen = lastEnd.load(std::memory_order_relaxed);
    while (seen < now && !lastEnd.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
    // Releases the end stamp with the count, for the row that reads both.
    done.fetch_add(1, std::memory_order_release);
  }
};

// kEmissions back to back from one producer to one handler that computes
// kWorkMicros at each run, with one string value the caller built once, as
// a program that hands out work faster than one thread does it would. The
// producer's time is from the first call to the last one's return; the
// drain's from the first call to the end of the last run.
template <typename Table, int kEmissions, int kWorkMicros>
void BenchBacklog(benchmark::State& state) {
  Guarded(state, [&state] {
    BacklogProbe* const probe = LeakedProbe<BacklogProbe>();
    Table table;
    table.On(kShortName, [probe](const ValueList& data) {
      benchmark::DoNotOptimize(data.data());
      probe->Ran(Compute(kWorkMicros));
    });
    const std::string value(kBacklogValueBytes, 'v');
    std::uint64_t expected = 0;
    std::vector<std::int64_t> producing;
    std::vector<std::int64_t> draining;
    std::vector<double> ratios;
    std::size_t peakThreads = 0;
    std::size_t peakResident = 0;
    std::size_t residentRise = 0;
    for (auto _ : state) {
      const std::size_t residentBefore = ResidentBytesNow();
      ThreadSampler sampler;
      const std::int64_t begin = NowNanos();
      for (int emission = 0; emission < kEmissions; ++emission) {
        table.Fire(kShortName, value);
      }
      const std::int64_t produced = NowNanos();
      expected += std::uint64_t{kEmissions};
      // The drain is timed to the last handler's own end, not to this wait.
      const bool ran = WaitSleeping(probe->done, expected, Clock::now() + kLoadPatience);
      peakThreads = std::max(peakThreads, sampler.Stop());
      if (!ran) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      const std::int64_t drained = probe->lastEnd.load(std::memory_order_relaxed) - begin;
      peakResident = std::max(peakResident, sampler.PeakResidentBytes());
      if (sampler.PeakResidentBytes() > residentBefore) {
        residentRise = std::max(residentRise, sampler.PeakResidentBytes() - residentBefore);
      }
      state.SetIterationTime(Seconds(drained));
      producing.push_back(produced - begin);
      draining.push_back(drained);
      ratios.push_back(static_cast<double>(drained) / static_cast<double>(produced - begin));
    }
    benchmark::DoNotOptimize(probe->computed.load(std::memory_order_relaxed));
    constexpr double kMiB = 1024.0 * 1024.0;
    state.counters["producer_ms"] = Quantile(producing, 50) / 1e6;
    state.counters["drain_ms"] = Quantile(draining, 50) / 1e6;
    std::sort(ratios.begin(), ratios.end());
    state.counters["drain_to_producer"] = ratios.at(ratios.size() / 2);
    state.counters["peak_threads"] = static_cast<double>(peakThreads);
    state.counters["peak_rss_mib"] = static_cast<double>(peakResident) / kMiB;
    state.counters["rss_rise_mib"] = static_cast<double>(residentRise) / kMiB;
  });
}

// kBlockedTasks tasks that each wait until all of them have started, fired
// by kEmissions Emits: one Emit to that many handlers (fan-out), or that many
// Emits to one handler (chain). The time is from the first call to the last
// start.
template <typename Table, std::uint64_t kEmissions>
void BenchBlocked(benchmark::State& state) {
  static_assert(kEmissions > 0 && kBlockedTasks % kEmissions == 0);
  Guarded(state, [&state] {
    std::vector<std::int64_t> times;
    for (auto _ : state) {
      const auto gate = std::make_shared<Gate>(kBlockedTasks, Clock::now() + kHoldBackstop);
      Table table;
      const std::uint64_t handlers = kBlockedTasks / kEmissions;
      for (std::uint64_t handler = 0; handler < handlers; ++handler) {
        table.On(kBlockName, [gate](const ValueList&) { gate->Hold(NowNanos()); });
      }
      GateRelease release(gate);
      const auto deadline = Clock::now() + kStartDeadline;
      const std::int64_t begin = NowNanos();
      for (std::uint64_t emission = 0; emission < kBlockedTasks / handlers; ++emission) {
        table.Fire(kBlockName, "hello", "world");
        release.Fired(handlers);
      }
      const std::uint64_t started = gate->WaitArrivals(kBlockedTasks, deadline);
      const bool drained = release.Finish();
      if (started < kBlockedTasks) {
        state.SkipWithError(("timeout: only " + std::to_string(started) + " of " +
                             std::to_string(kBlockedTasks) + " handlers started" +
                             StartWaitWording() +
                             (drained ? "" : "; some still held after release"))
                                .c_str());
        return;
      }
      if (!drained) {
        state.SkipWithError("handlers did not all end after their release");
        return;
      }
      state.SetIterationTime(Seconds(gate->LastStart() - begin));
      times.push_back(gate->LastStart() - begin);
    }
    state.counters["last_start_ms"] = Quantile(times, 50) / 1e6;
    state.counters["started"] = static_cast<double>(kBlockedTasks);
  });
}

// Start latency of one task while kBlockers() tasks hold their threads:
// the blockers are fired and waited for until all have started, then the
// probe is fired on another event and timed from just before its Emit.
template <typename Table, std::size_t (*kBlockers)()>
void BenchBound(benchmark::State& state) {
  Guarded(state, [&state] {
    std::vector<std::int64_t> samples;
    samples.reserve(static_cast<std::size_t>(state.max_iterations));
    std::size_t blockers = 0;
    for (auto _ : state) {
      blockers = kBlockers();
      const auto gate = std::make_shared<Gate>(Gate::kNever, Clock::now() + kHoldBackstop);
      const auto probe = std::make_shared<Probe>();
      Table table;
      table.On(kBlockName, [gate](const ValueList&) { gate->Hold(NowNanos()); });
      table.On(kProbeName, [probe](const ValueList& data) {
        probe->started[0].store(NowNanos(), std::memory_order_relaxed);
        benchmark::DoNotOptimize(data.data());
        probe->done.fetch_add(1, std::memory_order_release);
      });
      GateRelease release(gate);
      const auto deadline = Clock::now() + kStartDeadline;
      for (std::size_t blocker = 0; blocker < blockers; ++blocker) {
        table.Fire(kBlockName, "hello", "world");
        release.Fired(1);
      }
      const std::uint64_t started = gate->WaitArrivals(blockers, deadline);
      if (started < blockers) {
        release.Finish();
        state.SkipWithError(("timeout: only " + std::to_string(started) + " of " +
                             std::to_string(blockers) + " blockers started" + StartWaitWording())
                                .c_str());
        return;
      }
      const std::int64_t begin = NowNanos();
      table.Fire(kProbeName, "hello", "world");
      const bool ran = WaitAtLeast(probe->done, 1, Clock::now() + kStartDeadline);
      const bool drained = release.Finish();
      if (!ran) {
        state.SkipWithError(("timeout: the probe did not start within " +
                             std::to_string(kStartDeadline.count()) + " s while " +
                             std::to_string(blockers) + " blockers were held")
                                .c_str());
        return;
      }
      if (!drained) {
        state.SkipWithError("blockers did not all end after their release");
        return;
      }
      const std::int64_t latency = probe->started[0].load(std::memory_order_relaxed) - begin;
      state.SetIterationTime(Seconds(latency));
      samples.push_back(latency);
    }
    state.counters["blockers"] = static_cast<double>(blockers);
    state.counters["p50_us"] = Micros(static_cast<std::int64_t>(Quantile(samples, 50)));
    state.counters["p99_us"] = Micros(static_cast<std::int64_t>(Quantile(samples, 99)));
  });
}

// kEmissions back to back from this thread to one trivial handler that a
// second thread, the program's own, runs: a Drain is made with the probe its
// handler counts in, starts that thread, hands one run over per Send, and
// ends the thread when it goes. time_ms is the median from the first Send to
// the last run; producer_ms the median of the Sends alone, the caller's own
// cost.
template <typename Drain, int kEmissions>
void BenchDrain(benchmark::State& state) {
  Guarded(state, [&state] {
    Probe* const probe = LeakedProbe();
    Drain drain(probe);
    std::uint64_t expected = 0;
    std::vector<std::int64_t> times;
    std::vector<std::int64_t> producerTimes;
    std::uint64_t allocations = 0;
    for (auto _ : state) {
      AllocationCount counted;
      const std::int64_t begin = NowNanos();
      for (int emission = 0; emission < kEmissions; ++emission) {
        drain.Send();
      }
      const std::int64_t sent = NowNanos();
      expected += static_cast<std::uint64_t>(kEmissions);
      const bool ran = WaitAtLeast(probe->done, expected, Clock::now() + kLoadPatience);
      const std::int64_t end = NowNanos();
      allocations += counted.Stop();
      if (!ran) {
        state.SkipWithError("handlers did not all run in time");
        return;
      }
      state.SetIterationTime(Seconds(end - begin));
      times.push_back(end - begin);
      producerTimes.push_back(sent - begin);
    }
    const double median = Quantile(times, 50);
    state.counters["time_ms"] = median / 1e6;
    state.counters["producer_ms"] = Quantile(producerTimes, 50) / 1e6;
    state.counters["emits_per_s"] = kEmissions / (median / 1e9);
    state.counters["allocs_per_emit"] =
        static_cast<double>(allocations) / (static_cast<double>(times.size()) * kEmissions);
  });
}

// Twice the cores: more tasks than any pool sized to the machine can hold.
std::size_t TwiceTheCores();

// The row of case `kWhich` for a subject's table, built from the case's
// figures in kLoadCases.
template <typename Table, LoadCase kWhich>
constexpr BenchFunction RowOf() {
  constexpr LoadCaseRow kRow = CaseOf(kWhich);
  if constexpr (kRow.group == LoadGroup::kPaced) {
    return &BenchPaced<Table, HandlerWait::kSpinsFirst, kRow.pauseMicros>;
  } else if constexpr (kRow.group == LoadGroup::kPacedWait) {
    return &BenchPaced<Table, HandlerWait::kRounds, kRow.pauseMicros>;
  } else if constexpr (kRow.group == LoadGroup::kBusy) {
    // A caller that computes when the case has work, one that yields at once
    // when it has none.
    constexpr Caller kCaller = kRow.workMicros > 0 ? Caller::kComputes : Caller::kYields;
    return &BenchBusy<Table, kCaller, kRow.workMicros, kRow.pauseMicros>;
  } else if constexpr (kRow.group == LoadGroup::kBursts) {
    return &BenchBurst<Table, static_cast<int>(kRow.emissions)>;
  } else if constexpr (kRow.group == LoadGroup::kInOrder) {
    return &BenchInOrder<Table, static_cast<int>(kRow.emissions)>;
  } else if constexpr (kRow.group == LoadGroup::kDrain) {
    return &BenchDrain<Table, static_cast<int>(kRow.emissions)>;
  } else if constexpr (kRow.group == LoadGroup::kBacklog) {
    return &BenchBacklog<Table, static_cast<int>(kRow.emissions), kRow.workMicros>;
  } else if constexpr (kRow.group == LoadGroup::kBlocked) {
    return &BenchBlocked<Table, kRow.emissions>;
  } else if constexpr (kRow.group == LoadGroup::kProducers) {
    return &BenchProducers<Table, kWhich>;
  } else {
    static_assert(kWhich == LoadCase::kBound,
                  "the bound over every worker counts vorlisk's: VorliskBoundAllWorkers()");
    return &BenchBound<Table, &TwiceTheCores>;
  }
}

// The row of case `kWhich` when every subject has one; none when it is
// vorlisk's own, which its subject adds (load_subjects.cpp).
template <typename Table, LoadCase kWhich>
constexpr BenchFunction EverySubjectsRow() {
  if constexpr (CaseOf(kWhich).subjects == CaseSubjects::kEvery) {
    return RowOf<Table, kWhich>();
  } else {
    return nullptr;
  }
}

template <typename Table, std::size_t... kIndex>
LoadSubject MakeLoadSubject(std::string name, std::index_sequence<kIndex...> /*cases*/) {
  return LoadSubject{
      std::move(name), {EverySubjectsRow<Table, static_cast<LoadCase>(kIndex)>()...}, {}};
}

template <typename Table>
LoadSubject MakeLoadSubject(std::string name) {
  return MakeLoadSubject<Table>(std::move(name), std::make_index_sequence<kLoadCases.size()>());
}

// A subject of the producers rows only: the floors measure the hand-off
// across producers, and have nothing to say of the other rows.
template <typename Table>
LoadSubject MakeProducersSubject(std::string name) {
  LoadSubject subject = MakeLoadSubject<Table>(std::move(name));
  for (const LoadCaseRow& row : kLoadCases) {
    if (row.group != LoadGroup::kProducers) {
      subject.runs.at(static_cast<std::size_t>(row.which)) = nullptr;
    }
  }
  return subject;
}

// vorlisk's row of the bound with one blocker more than its runner has
// workers at each repetition, so that no idle worker is left for the probe.
BenchFunction VorliskBoundAllWorkers();
// vorlisk's rows of an Emit after its idle bound (kIdleCold) and of a warm
// one (kIdleWarm), named Idle/...; bench/load.py --cases Idle runs them, as
// does --benchmark_filter=^Idle/.
BenchFunction VorliskIdleRow(LoadCase which);
// Sets the runner's bound, for runs that compare values of it.
void SetVorliskBound(std::chrono::microseconds bound);

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_LOAD_HARNESS_H_
