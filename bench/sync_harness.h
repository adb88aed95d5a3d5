// EmitSync harness: one event with three persistent handlers that only count
// their calls, fired in each SyncCase by any table with On and Fire.
#ifndef VORLISK_BENCH_SYNC_HARNESS_H_
#define VORLISK_BENCH_SYNC_HARNESS_H_

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench_registry.h"
#include "vorlisk/emitter.h"

namespace vorlisk_bench {

using vorlisk::Callback;
using vorlisk::ValueList;

inline constexpr std::string_view kShortName = "ready";
inline constexpr std::string_view kLongName = "storage.replication.snapshot.complete";
static_assert(kLongName.size() == 37);
inline constexpr int kHandlersPerEvent = 3;
inline constexpr int kOtherEvents = 64;

// Per thread, so handlers that run concurrently (Boost.Signals2 calls its
// slots outside its lock) share no cache line.
inline thread_local std::uint64_t handlerCalls = 0;

// The trivial handler every table runs: it looks at the list and counts.
inline constexpr auto kCountCall = [](const ValueList& data) {
  benchmark::DoNotOptimize(data.data());
  ++handlerCalls;
};

// The values every table is fired with are built the same way vorlisk
// builds them from separate arguments.
template <typename... Values>
ValueList MakeValues(Values&&... values) {
  return vorlisk::detail::MakeValueList(std::forward<Values>(values)...);
}

// The same name hashing and heterogeneous lookup as the library's maps.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};
template <typename T>
using NameMap = std::unordered_map<std::string, T, NameHash, std::equal_to<>>;

// How a floor finds a name: one hashed lookup, as a plain program does.
struct HashedFind {
  template <typename Map>
  static auto In(Map& map, std::string_view event) {
    return map.find(event);
  }
};

// The floors as a program with a handful of names would write them: while a
// map holds at most kScannedNames names it is scanned, as libstdc++ scans a
// map whose hash is slow; above that, the hashed lookup.
inline constexpr std::size_t kScannedNames = 20;

struct ScannedFind {
  template <typename Map>
  static auto In(Map& map, std::string_view event) {
    if (map.size() > kScannedNames) {
      return map.find(event);
    }
    auto entry = map.begin();
    while (entry != map.end() && std::string_view(entry->first) != event) {
      ++entry;
    }
    return entry;
  }
};

inline void AppendHandler(NameMap<std::vector<Callback>>& map, std::string_view event,
                          Callback callback) {
  auto found = map.find(event);
  if (found == map.end()) {
    found = map.emplace(std::string(event), std::vector<Callback>()).first;
  }
  found->second.push_back(std::move(callback));
}

// The floor: a mutex, one map of handler lists, handlers called under the
// lock. Nothing it does could be left out by a thread-safe emitter.
template <typename Find>
class FloorOneMapWith {
 public:
  void On(std::string_view event, Callback callback) {
    const std::scoped_lock guard(mutex_);
    AppendHandler(callbacks_, event, std::move(callback));
  }

  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    const ValueList data = MakeValues(std::forward<Values>(values)...);
    const std::scoped_lock guard(mutex_);
    if (const auto found = Find::In(callbacks_, event); found != callbacks_.end()) {
      for (const Callback& handler : found->second) {
        handler(data);
      }
    }
  }

 private:
  std::mutex mutex_;
  NameMap<std::vector<Callback>> callbacks_;
};

// The floor with the one-shot table that vorlisk's algorithm must also look
// up at every emission.
template <typename Find>
class FloorTwoMapsWith {
 public:
  void On(std::string_view event, Callback callback) {
    const std::scoped_lock guard(mutex_);
    AppendHandler(callbacks_, event, std::move(callback));
  }

  void Once(std::string_view event, Callback callback) {
    const std::scoped_lock guard(mutex_);
    AppendHandler(onceCallbacks_, event, std::move(callback));
  }

  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    const ValueList data = MakeValues(std::forward<Values>(values)...);
    const std::scoped_lock guard(mutex_);
    if (const auto found = Find::In(callbacks_, event); found != callbacks_.end()) {
      for (const Callback& handler : found->second) {
        handler(data);
      }
    }
    if (const auto found = Find::In(onceCallbacks_, event); found != onceCallbacks_.end()) {
      for (const Callback& handler : found->second) {
        handler(data);
      }
      found->second.clear();
    }
  }

 private:
  std::mutex mutex_;
  NameMap<std::vector<Callback>> callbacks_;
  NameMap<std::vector<Callback>> onceCallbacks_;
};

using FloorOneMap = FloorOneMapWith<HashedFind>;
using FloorTwoMaps = FloorTwoMapsWith<HashedFind>;
// The scanned floors, with one map and with both, as the emitter keeps them.
using FloorScanOneMap = FloorOneMapWith<ScannedFind>;
using FloorScanTwoMaps = FloorTwoMapsWith<ScannedFind>;

class VorliskSync {
 public:
  void On(std::string_view event, Callback callback) { emitter_->On(event, std::move(callback)); }
  void Once(std::string_view event, Callback callback) {
    emitter_->Once(event, std::move(callback));
  }
  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    emitter_->EmitSync(event, std::forward<Values>(values)...);
  }

 private:
  std::shared_ptr<vorlisk::EventEmitter> emitter_ = vorlisk::NewEmitter();
};

// A table set up for one case. Shared by all threads of the Threads8 case,
// hence made once, as a function-local static, by BenchEmitSync.
template <typename Table>
struct SyncFixture {
  explicit SyncFixture(SyncCase which)
      : name(which == SyncCase::kLongName ? kLongName : kShortName) {
    if (which == SyncCase::kEvents64) {
      // Other events hold a persistent and, where the table has them, a
      // one-shot handler that is never fired.
      for (int other = 0; other < kOtherEvents; ++other) {
        const std::string otherName = "other.event." + std::to_string(other);
        table.On(otherName, kCountCall);
        if constexpr (requires { table.Once(otherName, kCountCall); }) {
          table.Once(otherName, kCountCall);
        }
      }
    }
    for (int handler = 0; handler < kHandlersPerEvent; ++handler) {
      table.On(name, kCountCall);
    }
  }

  Table table;
  std::string name;
};

template <typename Table, SyncCase kCase>
void BenchEmitSync(benchmark::State& state) {
  static SyncFixture<Table> fixture(kCase);
  const std::string_view name = fixture.name;
  handlerCalls = 0;
  for (auto _ : state) {
    if constexpr (kCase == SyncCase::kTwoStrings) {
      fixture.table.Fire(name, "hello", "world");
    } else {
      fixture.table.Fire(name);
    }
  }
  if (handlerCalls != static_cast<std::uint64_t>(state.iterations()) * kHandlersPerEvent) {
    state.SkipWithError("not every handler ran at every emission");
  }
}

template <typename Table>
SyncEntry MakeSyncEntry(std::string impl) {
  return SyncEntry{
      std::move(impl),
      {&BenchEmitSync<Table, SyncCase::kNoValues>, &BenchEmitSync<Table, SyncCase::kTwoStrings>,
       &BenchEmitSync<Table, SyncCase::kEvents64>, &BenchEmitSync<Table, SyncCase::kLongName>,
       &BenchEmitSync<Table, SyncCase::kThreads8>}};
}

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_SYNC_HARNESS_H_
