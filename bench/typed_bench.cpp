// What vorlisk::Typed costs: three handlers that read two strings, typed
// against hand-written ones that check the count and read both values with
// pointer any_casts, no copies. The EmitSync rows time whole emissions as
// users make them; the Call rows call the three callbacks on a ready list,
// leaving the adapter's own cost alone.
#include <benchmark/benchmark.h>

#include <any>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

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

template <bool kTyped>
void BenchEmitSync(benchmark::State& state) {
  const auto emitter = vorlisk::NewEmitter();
  for (int handler = 0; handler < kHandlers; ++handler) {
    emitter->On(kEvent, MakeHandler<kTyped>());
  }
  for (auto _ : state) {
    emitter->EmitSync(kEvent, "hello", "world");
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
  for (auto* bench : {benchmark::RegisterBenchmark("Typed/EmitSync/raw", &BenchEmitSync<false>),
                      benchmark::RegisterBenchmark("Typed/EmitSync/typed", &BenchEmitSync<true>),
                      benchmark::RegisterBenchmark("Typed/Call/raw", &BenchCall<false>),
                      benchmark::RegisterBenchmark("Typed/Call/typed", &BenchCall<true>)}) {
    bench->ComputeStatistics("min", fastest);
  }
}

}  // namespace vorlisk_bench
