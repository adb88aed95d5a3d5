// The one place the load bench reads the runner's internals: how many
// workers it has right now, so that the bound can block every one of them.
// In a file of its own so that a change of the runner's interface touches
// this file alone. It also sets the runner's bound, for the runs that
// compare bounds, and shortens its idle bound for the rows after idle.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "load_harness.h"
#include "load_tools.h"
#include "runner/task_runner.h"

namespace vorlisk_bench {
namespace {

// One more than the workers there are, so that the last blocker needs a new
// thread and the probe after it finds no idle worker either. Read at every
// repetition: each leaves the runner two workers more (the new blocker's and
// the probe's), which the next must block too.
std::size_t EveryWorkerPlusOne() {
  return vorlisk::detail::TaskRunner::Instance().WorkerCount() + 1;
}

using namespace std::chrono_literals;

// Short enough for a row of a few seconds, as long past the last emission as
// a program that emits every few seconds is past the default 5 s.
constexpr auto kShortIdle = 100ms;

// One Emit of a trivial handler after the case's pause, which outlasts the
// runner's idle bound (EmitAfterIdleBound) or does not (EmitWarm): the
// caller's cost, the handler's start from just before the call, and the
// workers the runner kept.
template <LoadCase kWhich>
void BenchEmitAfterPause(benchmark::State& state) {
  constexpr std::chrono::microseconds kPause{CaseOf(kWhich).pauseMicros};
  constexpr bool kAfterIdle = kPause > kShortIdle;
  auto& runner = vorlisk::detail::TaskRunner::Instance();
  runner.SetTiming(50us, kShortIdle);
  // Workers parked before the call keep the default bound once more.
  std::this_thread::sleep_for(kAfterIdle ? 5500ms : 10ms);
  const auto probe = std::make_shared<Probe>();
  VorliskAsync table;
  table.On(kShortName, [probe](const ValueList&) {
    probe->started[0].store(NowNanos(), std::memory_order_relaxed);
    probe->done.fetch_add(1, std::memory_order_release);
  });
  std::vector<std::int64_t> caller;
  std::vector<std::int64_t> start;
  std::size_t kept = 0;
  std::uint64_t expected = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kPause);
    kept = std::max(kept, runner.WorkerCount());
    const std::int64_t begin = NowNanos();
    table.Fire(kShortName, "hello", "world");
    const std::int64_t called = NowNanos();
    if (!WaitAtLeast(probe->done, ++expected, Clock::now() + kLoadPatience)) {
      state.SkipWithError("the handler did not run in time");
      break;
    }
    state.SetIterationTime(Seconds(called - begin));
    caller.push_back(called - begin);
    start.push_back(probe->started[0].load(std::memory_order_relaxed) - begin);
  }
  runner.SetTiming(50us, 5000ms);
  state.counters["caller_p50_us"] = Micros(static_cast<std::int64_t>(Quantile(caller, 50)));
  state.counters["start_p50_us"] = Micros(static_cast<std::int64_t>(Quantile(start, 50)));
  state.counters["workers_kept"] = static_cast<double>(kept);
}

}  // namespace

BenchFunction VorliskIdleRow(LoadCase which) {
  return which == LoadCase::kIdleCold ? &BenchEmitAfterPause<LoadCase::kIdleCold>
                                      : &BenchEmitAfterPause<LoadCase::kIdleWarm>;
}

BenchFunction VorliskBoundAllWorkers() { return &BenchBound<VorliskAsync, &EveryWorkerPlusOne>; }

void SetVorliskBound(std::chrono::microseconds bound) {
  vorlisk::detail::TaskRunner::Instance().SetBound(bound);
}

}  // namespace vorlisk_bench
