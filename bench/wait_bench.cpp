// WaitForTasks against a hand-written countdown latch: one Emit fans out to
// 100 trivial handlers, each of which counts the latch down, and the caller
// waits for all of them, on the emitter's count or on the latch. The handlers
// and the run are the same; only the wait differs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string_view>

#include "vorlisk/emitter.h"

namespace vorlisk_bench {
namespace {

constexpr int kFanOut = 100;
constexpr std::string_view kEvent = "fan";

// The latch a program would write without WaitForTasks: the last handler to
// count down wakes the waiter, through C++20 atomic wait.
struct Latch {
  std::atomic<int> left{0};
  void CountDown() {
    if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      left.notify_all();
    }
  }
  void Wait() {
    for (int seen = left.load(std::memory_order_acquire); seen != 0;
         seen = left.load(std::memory_order_acquire)) {
      left.wait(seen, std::memory_order_acquire);
    }
  }
};

struct FanOut {
  FanOut() {
    for (int handler = 0; handler < kFanOut; ++handler) {
      emitter->On(kEvent, [latch = latch](const vorlisk::ValueList&) { latch->CountDown(); });
    }
  }
  std::shared_ptr<vorlisk::EventEmitter> emitter = vorlisk::NewEmitter();
  std::shared_ptr<Latch> latch = std::make_shared<Latch>();
};

template <bool kWaitForTasks>
void BenchFanOut(benchmark::State& state) {
  static FanOut fixture;
  for (auto _ : state) {
    fixture.latch->left.store(kFanOut, std::memory_order_relaxed);
    fixture.emitter->Emit(kEvent);
    if constexpr (kWaitForTasks) {
      fixture.emitter->WaitForTasks();
    } else {
      fixture.latch->Wait();
    }
  }
  // A latch wait returns as the last handler counts down, before its task
  // has let go; the next round starts from a quiet emitter either way.
  fixture.emitter->WaitForTasks();
}

}  // namespace

void RegisterWaitBenchmarks(benchmark::StatisticsFunc* fastest) {
  for (auto* bench :
       {benchmark::RegisterBenchmark("Wait/FanOut100/WaitForTasks", &BenchFanOut<true>),
        benchmark::RegisterBenchmark("Wait/FanOut100/latch", &BenchFanOut<false>)}) {
    bench->ComputeStatistics("min", fastest)->UseRealTime();
  }
}

}  // namespace vorlisk_bench
