// Where the emitter's maps stop being scanned: one map of N names searched
// by the scan and by the hashed lookup the emitter uses, for each name that
// is there in turn, and for names that are not but have the length of the
// others, which defeats the scan's comparison of sizes.
// Rows Lookup/<Hit|Miss>/<scan|hash|std-hash>/<N>; std-hash is the lookup by
// std::hash and std::string_view that the maps made before.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorlisk/emitter.h"

namespace vorlisk_bench {
namespace {

using vorlisk::detail::HandlerMap;
using vorlisk::detail::HashedName;
using vorlisk::detail::HashName;
using vorlisk::detail::NameLookup;

struct StdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
using StdMap =
    std::unordered_map<std::string, std::vector<vorlisk::Callback>, StdHash, std::equal_to<>>;

enum class Way { kScan, kHash, kStdHash };

constexpr std::size_t kProbes = 64;

// Names of 14 characters, as "other.event.NN" of the EmitSync benchmark are.
std::string NameOf(std::size_t index) {
  std::string name = "other.event.00";
  name[12] = static_cast<char>('0' + index / 10 % 10);
  name[13] = static_cast<char>('0' + index % 10);
  return name;
}

template <Way kWay, bool kHit>
void BenchLookup(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  HandlerMap map;
  StdMap stdMap;
  for (std::size_t index = 0; index < count; ++index) {
    map.emplace(NameOf(index), HandlerMap::mapped_type());
    stdMap.emplace(NameOf(index), std::vector<vorlisk::Callback>());
  }
  // Every name in turn, so that each place in the scan and in a bucket's
  // chain counts alike; a miss differs from a present name in one byte.
  std::vector<std::string> probes;
  for (std::size_t index = 0; probes.size() < kProbes; ++index) {
    probes.push_back(NameOf(index % count));
    if (!kHit) {
      probes.back()[11] = '_';
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const std::string_view name = probes[next++ % kProbes];
    if constexpr (kWay == Way::kScan) {
      benchmark::DoNotOptimize(NameLookup::Scan(map, name));
    } else if constexpr (kWay == Way::kHash) {
      benchmark::DoNotOptimize(map.find(HashedName{name, HashName(name)}));
    } else {
      benchmark::DoNotOptimize(stdMap.find(name));
    }
  }
}

}  // namespace

void RegisterLookupBenchmarks(benchmark::StatisticsFunc* fastest) {
  const std::vector<std::int64_t> counts = {1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 32, 64};
  struct Row {
    const char* name;
    void (*run)(benchmark::State&);
  };
  for (const Row row : {Row{"Lookup/Hit/scan", &BenchLookup<Way::kScan, true>},
                        Row{"Lookup/Hit/hash", &BenchLookup<Way::kHash, true>},
                        Row{"Lookup/Hit/std-hash", &BenchLookup<Way::kStdHash, true>},
                        Row{"Lookup/Miss/scan", &BenchLookup<Way::kScan, false>},
                        Row{"Lookup/Miss/hash", &BenchLookup<Way::kHash, false>},
                        Row{"Lookup/Miss/std-hash", &BenchLookup<Way::kStdHash, false>}}) {
    auto* bench = benchmark::RegisterBenchmark(row.name, row.run);
    bench->ComputeStatistics("min", fastest);
    for (const std::int64_t count : counts) {
      bench->Arg(count);
    }
  }
}

}  // namespace vorlisk_bench
