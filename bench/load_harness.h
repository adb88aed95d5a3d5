// Load harness: the ways a program really drives Emit, beyond the warm loop
// of async_harness.h. Paced emissions that leave the runner idle for a
// while, emissions from a caller that goes on computing on its own core,
// bursts that pile up far more tasks than cores, handlers that block on each
// other, and a task started while every worker is blocked. Each subject is a
// table with On and Fire, as in async_harness.h.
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
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "alloc_counter.h"
#include "async_harness.h"
#include "cores.h"

namespace vorlisk_bench {

// The rows of one subject, in the order they run in its process. The busy
// rows follow the paced ones and come before the bursts, which leave idle
// workers behind for a later row to wake. The bound comes before the blocked
// rows: those leave a thousand idle workers behind in an elastic runner, and
// "every worker blocked" would then mean blocking all of them at every
// repetition.
//
// BusyW_P: after each Emit the caller computes for W us on its own core, then
// sleeps P us. Yield_P: the same emissions from a caller that sleeps the P us
// at once, the figure a busy row is held to.
enum class LoadCase {
  kPaced0,
  kPaced20,
  kPaced100,
  kPaced500,
  kPaced2000,
  kBusy2000Then2000,
  kBusy1000Then500,
  kBusy200Then2000,
  kYieldThen2000,
  kYieldThen500,
  kBurst10k,
  kBurst100k,
  kBound,
  kBoundAllWorkers,
  kBlockedFanout,
  kBlockedChain,
};
inline constexpr std::array<std::string_view, 16> kLoadCaseNames = {
    "Paced0",       "Paced20",         "Paced100",      "Paced500",    "Paced2000", "Busy2000_2000",
    "Busy1000_500", "Busy200_2000",    "Yield_2000",    "Yield_500",   "Burst10k",  "Burst100k",
    "Bound",        "BoundAllWorkers", "BlockedFanout", "BlockedChain"};

// The pause of a paced or busy row, the work of a busy row and the size of a
// burst row, in one place for the rows' functions and their iteration
// counts; 0 for the other rows.
constexpr int PauseMicros(LoadCase which) {
  switch (which) {
    case LoadCase::kPaced20:
      return 20;
    case LoadCase::kPaced100:
      return 100;
    case LoadCase::kPaced500:
    case LoadCase::kBusy1000Then500:
    case LoadCase::kYieldThen500:
      return 500;
    case LoadCase::kPaced2000:
    case LoadCase::kBusy2000Then2000:
    case LoadCase::kBusy200Then2000:
    case LoadCase::kYieldThen2000:
      return 2000;
    default:
      return 0;
  }
}
constexpr int WorkMicros(LoadCase which) {
  switch (which) {
    case LoadCase::kBusy2000Then2000:
      return 2000;
    case LoadCase::kBusy1000Then500:
      return 1000;
    case LoadCase::kBusy200Then2000:
      return 200;
    default:
      return 0;
  }
}
constexpr int BurstSize(LoadCase which) {
  switch (which) {
    case LoadCase::kBurst10k:
      return 10000;
    case LoadCase::kBurst100k:
      return 100000;
    default:
      return 0;
  }
}

// A subject leaves a case's entry empty when it has no such row, and may
// run a row fewer times than the others where each time is costly.
struct LoadSubject {
  std::string name;
  std::array<BenchFunction, kLoadCaseNames.size()> runs{};
  std::array<benchmark::IterationCount, kLoadCaseNames.size()> iterations{};
};

std::vector<LoadSubject>& LoadSubjects();
// For a subject's translation unit, during static initialisation.
bool AddLoadSubject(LoadSubject subject);
// Peers the build did not find, comma separated; empty when none.
std::string_view LoadSkippedPeers();

// Emissions measured per paced row, after kPacedWarmup uncounted ones.
// Fewer at long pauses, where each emission costs the pause itself.
constexpr benchmark::IterationCount PacedEmissions(int pauseMicros) {
  if (pauseMicros < 100) {
    return 10000;
  }
  return pauseMicros < 1000 ? 2000 : 500;
}
inline constexpr int kPacedWarmup = 200;
// Pauses this long or longer sleep; shorter ones spin, as a caller with work
// of its own between emissions would keep its core.
inline constexpr int kSleepFromMicros = 100;
inline constexpr unsigned long kTimerSlackNanos = 1000;

// Emissions measured per busy row, after kPacedWarmup uncounted ones: a row
// of 2 to 4 ms cycles takes about two seconds, and a shorter pause gets more
// emissions. A busy row and the yield row of its pause measure as many.
constexpr benchmark::IterationCount BusyEmissions(int pauseMicros) {
  return pauseMicros < 1000 ? 1000 : 500;
}

constexpr benchmark::IterationCount BurstIterations(int emissions) {
  return emissions >= 100000 ? 3 : 5;
}
inline constexpr std::uint64_t kBlockedTasks = 1000;
inline constexpr benchmark::IterationCount kBlockedIterations = 3;
inline constexpr benchmark::IterationCount kBoundRepetitions = 200;

// A correct subject is never near these; they only keep a broken one from
// hanging the suite.
inline constexpr std::chrono::seconds kLoadPatience{20};
// How long a blocked row waits for its tasks to start. A thread per task
// needs a few tens of milliseconds for a thousand; a fixed pool never gets
// there.
inline constexpr std::chrono::seconds kStartDeadline{3};
// Within that deadline, a row also gives up once no further task has started
// for this long: a fixed pool stops for good as soon as its threads are all
// held, and a subject that starts threads is never this slow to start one.
inline constexpr std::chrono::seconds kStartStall{1};
// A blocked handler gives up by itself after this, should the row that owns
// it never open its gate.
inline constexpr std::chrono::seconds kHoldBackstop{60};

inline constexpr std::string_view kBlockName = "block";
inline constexpr std::string_view kProbeName = "probe";

// Threads of this process when main began, before any subject existed.
std::size_t StartupThreads();
// The p-th percentile (0..100) by nearest rank, reordering `samples`.
double Quantile(std::vector<std::int64_t>& samples, int p);
std::int64_t ProcessCpuNanos();
std::int64_t ThreadCpuNanos();
// Waits `micros` from now: spinning on steady_clock below kSleepFromMicros,
// sleeping from there on.
void Pause(int micros);
// Computes for `micros` from now on the calling thread, as a caller with
// work of its own would: no pause instruction, no yield, no sleep, so the
// scheduler sees a thread that wants its core throughout. Returns what it
// computed, for the caller to keep, so that the work cannot be dropped.
std::uint64_t Compute(int micros);

// Sets the calling thread's timer slack for the scope (0: leaves it be), so
// that a 100 us sleep is not stretched by the default 50 us of slack.
// Threads started meanwhile inherit it, hence the scope.
class TimerSlack {
 public:
  explicit TimerSlack(unsigned long nanos);
  ~TimerSlack();
  TimerSlack(const TimerSlack&) = delete;
  TimerSlack& operator=(const TimerSlack&) = delete;
  TimerSlack(TimerSlack&&) = delete;
  TimerSlack& operator=(TimerSlack&&) = delete;

 private:
  int saved_;
};

// Samples the process's thread count ("Threads:" in /proc/self/status)
// every ~50 us on a thread of its own, from construction until Stop(). It
// allocates nothing once started, so it stays out of the allocation count.
class ThreadSampler {
 public:
  ThreadSampler();
  ~ThreadSampler();
  ThreadSampler(const ThreadSampler&) = delete;
  ThreadSampler& operator=(const ThreadSampler&) = delete;
  ThreadSampler(ThreadSampler&&) = delete;
  ThreadSampler& operator=(ThreadSampler&&) = delete;

  // The subject's peak: the most threads seen, less the ones that existed
  // before any subject started (StartupThreads(): the main thread) and the
  // sampler itself.
  std::size_t Stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Holds blocking handlers until `target` of them have arrived, or until
// Open(). A handler calls Hold(first-line time) and returns once released.
class Gate {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  Gate(std::uint64_t target, Clock::time_point backstop) : target_(target), backstop_(backstop) {}

  void Hold(std::int64_t startedAt);
  void Open();
  // Arrivals seen when `count` was reached, `deadline` passed, or none came
  // for kStartStall. Polls: the figures come from the handlers' own stamps,
  // so the row need not be woken at once, and it stays off the cores while
  // it waits.
  std::uint64_t WaitArrivals(std::uint64_t count, Clock::time_point deadline) const;
  bool WaitFinished(std::uint64_t count, Clock::time_point deadline) const;
  std::int64_t LastStart() const { return lastStart_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
  std::atomic<std::uint64_t> arrived_{0};
  std::atomic<std::uint64_t> finished_{0};
  std::atomic<std::int64_t> lastStart_{std::numeric_limits<std::int64_t>::min()};
  const std::uint64_t target_;
  const Clock::time_point backstop_;
};

// Opens a gate on every way out of a row and waits, bounded, until the
// tasks fired at it have ended, so that none of them is left in a pool to
// delay the next row.
class GateRelease {
 public:
  explicit GateRelease(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  ~GateRelease() { Finish(); }
  GateRelease(const GateRelease&) = delete;
  GateRelease& operator=(const GateRelease&) = delete;
  GateRelease(GateRelease&&) = delete;
  GateRelease& operator=(GateRelease&&) = delete;

  void Fired(std::uint64_t tasks) { fired_ += tasks; }
  // False when some task had still not ended kLoadPatience after the gate
  // opened.
  bool Finish() {
    if (finished_) {
      return drained_;
    }
    finished_ = true;
    gate_->Open();
    drained_ = gate_->WaitFinished(fired_, Clock::now() + kLoadPatience);
    return drained_;
  }

 private:
  std::shared_ptr<Gate> gate_;
  std::uint64_t fired_ = 0;
  bool finished_ = false;
  bool drained_ = false;
};

inline std::string StartWaitWording() {
  return " (none more for " + std::to_string(kStartStall.count()) + " s, or past the " +
         std::to_string(kStartDeadline.count()) + " s deadline)";
}

inline double Micros(std::int64_t nanos) { return static_cast<double>(nanos) / 1e3; }
inline double Seconds(std::int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

// A subject may fail to start a thread; the row reports it instead of
// letting the exception end the process.
template <typename Body>
void Guarded(benchmark::State& state, Body&& body) {
  try {
    body();
  } catch (const std::exception& failure) {
    state.SkipWithError((std::string("exception: ") + failure.what()).c_str());
  }
}

// The handlers capture a plain pointer, as trivial handlers do: std::function
// stores such a capture inline, so copying a handler for a task allocates
// nothing. The probe is never freed, so a task still running after a
// timeout never touches a dead one.
inline Probe* LeakedProbe() {
  return new Probe();  // NOLINT(cppcoreguidelines-owning-memory): kept on purpose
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

// The figures of the rows that time each emission: the call, and the
// earlier and later of the two handlers' starts, all from just before the
// call; and the CPU that the subject's threads burnt meanwhile, the emitting
// thread's own (its spinning, waits and work included) left out.
class EmissionSamples {
 public:
  explicit EmissionSamples(std::size_t count)
      : processBefore_(ProcessCpuNanos()), threadBefore_(ThreadCpuNanos()) {
    caller_.reserve(count);
    first_.reserve(count);
    second_.reserve(count);
  }

  void Add(std::int64_t begin, std::int64_t called, const Probe& probe) {
    const std::int64_t one = probe.started[0].load(std::memory_order_relaxed);
    const std::int64_t other = probe.started[1].load(std::memory_order_relaxed);
    caller_.push_back(called - begin);
    first_.push_back(std::min(one, other) - begin);
    second_.push_back(std::max(one, other) - begin);
  }

  // The counters: caller cost p50, and first and second start at each of
  // `percentiles`.
  void Report(benchmark::State& state, std::initializer_list<int> percentiles) {
    const std::int64_t others =
        (ProcessCpuNanos() - processBefore_) - (ThreadCpuNanos() - threadBefore_);
    const auto emissions = static_cast<double>(caller_.size());
    state.counters["emissions"] = emissions;
    state.counters["caller_p50_us"] = Micros(static_cast<std::int64_t>(Quantile(caller_, 50)));
    for (const int p : percentiles) {
      const std::string suffix = "_p" + std::to_string(p) + "_us";
      state.counters["first" + suffix] = Micros(static_cast<std::int64_t>(Quantile(first_, p)));
      state.counters["second" + suffix] = Micros(static_cast<std::int64_t>(Quantile(second_, p)));
    }
    state.counters["cpu_per_emit_us"] = Micros(others) / emissions;
  }

 private:
  std::vector<std::int64_t> caller_;
  std::vector<std::int64_t> first_;
  std::vector<std::int64_t> second_;
  const std::int64_t processBefore_;
  const std::int64_t threadBefore_;
};

// One emission, then a bounded wait until both handlers have run, then the
// pause. The figures are per emission, from just before the call.
template <typename Table, int kPauseMicros>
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
      if (!WaitAtLeast(probe->done, expected, Clock::now() + kLoadPatience)) {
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
      if (!WaitAtLeast(probe->done, expected, Clock::now() + kLoadPatience)) {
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

// The busy row of case `kWhich`: a caller that computes when the case has
// work, one that yields at once when it has none.
template <typename Table, LoadCase kWhich>
constexpr BenchFunction BusyRow() {
  constexpr Caller kCaller = WorkMicros(kWhich) > 0 ? Caller::kComputes : Caller::kYields;
  return &BenchBusy<Table, kCaller, WorkMicros(kWhich), PauseMicros(kWhich)>;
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

// kBlockedTasks tasks that each wait until all of them have started: as
// one Emit to that many handlers (fan-out), or as that many Emits to one
// handler (chain). The time is from the first call to the last start.
template <typename Table, bool kFanout>
void BenchBlocked(benchmark::State& state) {
  Guarded(state, [&state] {
    std::vector<std::int64_t> times;
    for (auto _ : state) {
      const auto gate = std::make_shared<Gate>(kBlockedTasks, Clock::now() + kHoldBackstop);
      Table table;
      const std::uint64_t handlers = kFanout ? kBlockedTasks : 1;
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

// Twice the cores: more tasks than any pool sized to the machine can hold.
std::size_t TwiceTheCores();

template <typename Table>
LoadSubject MakeLoadSubject(std::string name) {
  LoadSubject subject{std::move(name), {}, {}};
  const auto set = [&subject](LoadCase which, BenchFunction run) {
    subject.runs.at(static_cast<std::size_t>(which)) = run;
  };
  set(LoadCase::kPaced0, &BenchPaced<Table, PauseMicros(LoadCase::kPaced0)>);
  set(LoadCase::kPaced20, &BenchPaced<Table, PauseMicros(LoadCase::kPaced20)>);
  set(LoadCase::kPaced100, &BenchPaced<Table, PauseMicros(LoadCase::kPaced100)>);
  set(LoadCase::kPaced500, &BenchPaced<Table, PauseMicros(LoadCase::kPaced500)>);
  set(LoadCase::kPaced2000, &BenchPaced<Table, PauseMicros(LoadCase::kPaced2000)>);
  set(LoadCase::kBusy2000Then2000, BusyRow<Table, LoadCase::kBusy2000Then2000>());
  set(LoadCase::kBusy1000Then500, BusyRow<Table, LoadCase::kBusy1000Then500>());
  set(LoadCase::kBusy200Then2000, BusyRow<Table, LoadCase::kBusy200Then2000>());
  set(LoadCase::kBurst10k, &BenchBurst<Table, BurstSize(LoadCase::kBurst10k)>);
  set(LoadCase::kBurst100k, &BenchBurst<Table, BurstSize(LoadCase::kBurst100k)>);
  set(LoadCase::kBound, &BenchBound<Table, &TwiceTheCores>);
  set(LoadCase::kBlockedFanout, &BenchBlocked<Table, true>);
  set(LoadCase::kBlockedChain, &BenchBlocked<Table, false>);
  return subject;
}

// vorlisk's row of the bound with one blocker more than its runner has
// workers at each repetition, so that no idle worker is left for the probe.
BenchFunction VorliskBoundAllWorkers();
// vorlisk's rows of an Emit after its idle bound and of a warm one, named
// Idle/...; run them with --benchmark_filter=^Idle/.
void RegisterVorliskIdleRows();
// Sets the runner's bound, for runs that compare values of it.
void SetVorliskBound(std::chrono::microseconds bound);

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_LOAD_HARNESS_H_
