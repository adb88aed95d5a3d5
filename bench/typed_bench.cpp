// What vorlisk::Typed costs: three handlers that read two strings, typed
// against hand-written ones that check the count and read both values with
// pointer any_casts, no copies. The EmitSync rows time whole emissions as
// users make them, and count their allocations; the key row makes the same
// emission through a vorlisk::Event to handlers given through it. The Call
// rows call the three callbacks on a ready list, leaving the adapter's own
// cost alone.
#include <benchmark/benchmark.h>

#include <any>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "alloc_counter.h"
#include "vorlisk/emitter.h"

namespace vorlisk_bench {
namespace {

constexpr int kHandlers = 3;
constexpr std::string_view kEvent = "typed";

vorlisk::Callback RawHandler() {
  return [](const vorlisk::ValueList& values) {
    if (values.size() != 2) {
      return;
    }
    const auto* first = std::any_cast<std::string>(values.data());
    const auto* second = std::any_cast<std::string>(&values[1]);
    if (first == nullptr || second == nullptr) {
      return;
    }
    std::size_t length = first->size() + second->size();
    benchmark::DoNotOptimize(length);
  };
}

vorlisk::Callback TypedHandler() {
  return vorlisk::Typed([](const std::string& first, const std::string& second) {
    std::size_t length = first.size() + second.size();
    benchmark::DoNotOptimize(length);
  });
}

template <bool kTyped>
vorlisk::Callback MakeHandler() {
  return kTyped ? TypedHandler() : RawHandler();
}

// How the EmitSync rows register their handlers and name their event.
enum class Form { kRaw, kTyped, kKey };

inline constexpr vorlisk::Event<std::string, std::string> kKey{kEvent};

template <Form kForm>
void Register(vorlisk::EventEmitter& emitter) {
  if constexpr (kForm == Form::kKey) {
    emitter.On(kKey, [](const std::string& first, const std::string& second) {
      std::size_t length = first.size() + second.size();
      benchmark::DoNotOptimize(length);
    });
  } else {
    emitter.On(kEvent, MakeHandler<kForm == Form::kTyped>());
  }
}

template <Form kForm>
void Fire(vorlisk::EventEmitter& emitter) {
  if constexpr (kForm == Form::kKey) {
    emitter.EmitSync(kKey, "hello", "world");
  } else {
    emitter.EmitSync(kEvent, "hello", "world");
  }
}

template <Form kForm>
void BenchEmitSync(benchmark::State& state) {
  const auto emitter = vorlisk::NewEmitter();
  for (int handler = 0; handler < kHandlers; ++handler) {
    Register<kForm>(*emitter);
  }
  // Counted before the timed loop, which then runs with the counter off.
  constexpr int kCounted = 1000;
  AllocationCount count;
  for (int emission = 0; emission < kCounted; ++emission) {
    Fire<kForm>(*emitter);
  }
  state.counters["allocs/op"] = static_cast<double>(count.Stop()) / kCounted;
  for (auto _ : state) {
    Fire<kForm>(*emitter);
  }
}

template <bool kTyped>
void BenchCall(benchmark::State& state) {
  std::array<vorlisk::Callback, kHandlers> handlers;
  for (auto& handler : handlers) {
    handler = MakeHandler<kTyped>();
  }
  const vorlisk::ValueList values{std::string("hello"), std::string("world")};
  for (auto _ : state) {
    for (const auto& handler : handlers) {
      handler(values);
    }
  }
}

}  // namespace

void RegisterTypedBenchmarks(benchmark::StatisticsFunc* fastest) {
  for (auto* bench :
       {benchmark::RegisterBenchmark("Typed/EmitSync/raw", &BenchEmitSync<Form::kRaw>),
        benchmark::RegisterBenchmark("Typed/EmitSync/typed", &BenchEmitSync<Form::kTyped>),
        benchmark::RegisterBenchmark("Typed/EmitSync/key", &BenchEmitSync<Form::kKey>),
        benchmark::RegisterBenchmark("Typed/Call/raw", &BenchCall<false>),
        benchmark::RegisterBenchmark("Typed/Call/typed", &BenchCall<true>)}) {
    bench->ComputeStatistics("min", fastest);
  }
}

}  // namespace vorlisk_bench
