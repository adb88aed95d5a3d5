// What the load bench's rows measure with: percentiles, CPU clocks, a caller's
// pause and work, the process's thread count, and the gate that holds
// blocking handlers. Every wait is bounded.
#ifndef VORLISK_BENCH_LOAD_TOOLS_H_
#define VORLISK_BENCH_LOAD_TOOLS_H_

#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <utility>
#include <vector>

#include "async_harness.h"

namespace vorlisk_bench {

// Pauses this long or longer sleep; shorter ones spin, as a caller with work
// of its own between emissions would keep its core.
inline constexpr int kSleepFromMicros = 100;
inline constexpr unsigned long kTimerSlackNanos = 1000;

// A correct subject is never near these; they only keep a broken one from
// hanging the suite.
inline constexpr std::chrono::seconds kLoadPatience{20};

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
// How long a blocked row waits for its tasks to start. A thread per task
// needs a few tens of milliseconds for a thousand; a fixed pool never gets
// there.
inline constexpr std::chrono::seconds kStartDeadline{3};
// Within that deadline, a row also gives up once no further task has started
// for this long: a fixed pool stops for good as soon as its threads are all
// held, and a subject that starts threads is never this slow to start one.
inline constexpr std::chrono::seconds kStartStall{1};

// Reads the process's thread count now, before anything could start a
// thread: the baseline the burst rows take off their thread counts. For
// main, once.
void NoteStartupThreads();
// Threads of this process when main began, before any subject existed.
std::size_t StartupThreads();
// The process's resident set now ("VmRSS:" in /proc/self/status); 0 when
// it cannot be read.
std::size_t ResidentBytesNow();
// The p-th percentile (0..100) by nearest rank, reordering `samples`.
double Quantile(std::vector<std::int64_t>& samples, int p);
std::int64_t ProcessCpuNanos();
std::int64_t ThreadCpuNanos();
// Waits `micros` from now: spinning on steady_clock below kSleepFromMicros,
// sleeping from there on.
void Pause(int micros);
// True when `counter` reached `target` by `deadline`, waiting as a caller
// that wants its core back soon but not before others had their turn: in
// rounds of kWaitRoundPauses pause instructions, each followed by a yield.
// Unlike WaitAtLeast, which spins longer before it first yields.
bool WaitInRounds(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                  Clock::time_point deadline);
inline constexpr int kWaitRoundPauses = 64;
// True when `counter` reached `target` by `deadline`, looking every
// kSleepingLook and sleeping between looks: for a wait whose figure the
// handlers stamp themselves, where a yielding waiter would only take a share
// of the cores from the handlers it waits for (half of two cores, measured).
bool WaitSleeping(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                  Clock::time_point deadline);
inline constexpr std::chrono::microseconds kSleepingLook{200};
// Computes for `micros` from now on the calling thread, as a caller with
// work of its own would: no pause instruction, no yield, no sleep, so the
// scheduler sees a thread that wants its core throughout. Returns what it
// computed, for the caller to keep, so that the work cannot be dropped.
std::uint64_t Compute(int micros);

inline double Micros(std::int64_t nanos) { return static_cast<double>(nanos) / 1e3; }
inline double Seconds(std::int64_t nanos) { return static_cast<double>(nanos) / 1e9; }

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

// Samples the process's thread count and resident set ("Threads:" and
// "VmRSS:" in /proc/self/status) every ~50 us on a thread of its own, from
// construction until Stop(). It allocates nothing once started, so it stays
// out of the allocation count. The resident set is sampled rather than read
// from VmHWM, which holds the peak of the process's whole life, earlier rows
// included.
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
  // The largest resident set seen, in bytes, once stopped.
  std::size_t PeakResidentBytes() const;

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

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_LOAD_TOOLS_H_
