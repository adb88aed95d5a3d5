// The load bench's cases as one table: each case's name, its group and the
// figures its row is built from. The rows (load_harness.h), the registration
// and --list-cases (load_main.cpp) all read it, and bench/load.py reads the
// listing, so a case is added or changed here alone.
#ifndef VORLISK_BENCH_LOAD_CASES_H_
#define VORLISK_BENCH_LOAD_CASES_H_

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorlisk_bench {

// The cases of one subject, in the order they run in its process. The busy
// cases follow the paced ones of both callers and come before the bursts,
// which leave idle workers behind for a later row to wake. The bound comes
// before the blocked cases: those leave a thousand idle workers behind in an
// elastic runner, and "every worker blocked" would then mean blocking all of
// them at every repetition. The Producers cases, and the Idle cases, last,
// each run in a process of their own: the workers the other rows leave
// behind would change what the producers meet.
enum class LoadCase {
  kPaced0,
  kPaced20,
  kPaced100,
  kPaced500,
  kPaced2000,
  kPacedWait0,
  kPacedWait20,
  kPacedWait100,
  kPacedWait500,
  kPacedWait2000,
  kBusy2000Then2000,
  kBusy1000Then500,
  kBusy200Then2000,
  kYieldThen2000,
  kYieldThen500,
  kBurst10k,
  kBurst100k,
  kInOrder100k,
  kDrain200k,
  kBacklog200k,
  kBound,
  kBoundAllWorkers,
  kBlockedFanout,
  kBlockedChain,
  kProducers1,
  kProducers2,
  kProducers4,
  kProducers8,
  kProducers12,
  kProducers2Shared,
  kProducers4Shared,
  kProducers8Shared,
  kProducers12Shared,
  kProducers1Work,
  kProducers2Work,
  kProducers4Work,
  kProducers8Work,
  kProducers12Work,
  kProducers2SharedWork,
  kProducers4SharedWork,
  kProducers8SharedWork,
  kProducers12SharedWork,
  kIdleCold,
  kIdleWarm,
};

// Paced: one emission, both handlers waited for, then the pause. PacedWait:
// the same, with a caller that waits for its handlers in short rounds of
// spinning, each followed by a yield (HandlerWait in load_harness.h).
// Busy: after each Emit the caller computes for the work on its own core,
// then sleeps the pause; with no work, it sleeps the pause at once (the
// Yield cases, the figure a busy case of the same pause is held to).
// Burst: emissions back to back. InOrder: a burst to one in-order handler
// beside the same burst to one concurrent handler, in one process. Backlog:
// emissions back to back to one handler that computes a while. Bound: one
// more task while blockers hold their threads. Blocked: kBlockedTasks tasks
// that each wait until all of them have started. Idle: one Emit after a
// pause past the runner's idle bound, and one after a short pause, from
// vorlisk's own rows (load_vorlisk_workers.cpp). Drain: emissions back to
// back to one trivial handler that a second thread of the program runs (a
// vorlisk::Loop it drains; asio: an io_context it runs).
enum class LoadGroup {
  kPaced,
  kPacedWait,
  kBusy,
  kBursts,
  kInOrder,
  kDrain,
  kBacklog,
  kBounds,
  kBlocked,
  kProducers,
  kIdle,
};
inline constexpr std::array<std::string_view, 11> kLoadGroupNames = {
    "Paced",   "PacedWait", "Busy",    "Burst",     "InOrder", "Drain",
    "Backlog", "Bound",     "Blocked", "Producers", "Idle"};

// The first part of a case's row names. The Idle rows spend seconds idle
// each and set the runner's idle bound, so they keep a name of their own,
// which bench/load.py runs only when asked for.
constexpr std::string_view RowPrefix(LoadGroup group) {
  return group == LoadGroup::kIdle ? "Idle" : "Load";
}

// Which subjects have the case's row: every one, vorlisk only, those that
// offer in-order delivery (vorlisk, and asio through a strand), or those
// that run handlers on a thread of the program's (vorlisk's Loop, asio's
// io_context); the last two add the row themselves.
enum class CaseSubjects { kEvery, kVorliskOnly, kWithInOrder, kWithDrain };
inline constexpr std::array<std::string_view, 4> kCaseSubjectNames = {"every", "vorlisk",
                                                                      "in-order", "drain"};

inline constexpr std::uint64_t kBlockedTasks = 1000;

// A producers row's threads, where they emit, and what its one handler
// computes at each run; all zero for the other groups.
enum class Emitters { kNone, kEach, kShared };
inline constexpr std::array<std::string_view, 3> kEmittersNames = {"-", "each", "shared"};
struct ProducerShape {
  int producers = 0;
  Emitters emitters = Emitters::kNone;
  int handlerNanos = 0;
};
// A producers row's handler that computes: about a small real handler, a
// lookup and a write.
inline constexpr int kWorkNs = 200;

// A figure a case's group does not use is 0.
struct LoadCaseRow {
  LoadCase which;
  std::string_view name;
  LoadGroup group;
  // Paced, PacedWait, Busy: the pause after each emission, in us. Idle: the
  // pause before each.
  int pauseMicros;
  // Busy: what the caller computes after each Emit, in us; 0: it yields.
  // Backlog: what the handler computes at each run, in us.
  int workMicros;
  // Burst, Backlog: the emissions of one burst. Blocked: the emissions that
  // start the kBlockedTasks tasks between them, so 1 is one Emit to every
  // handler (fan-out) and kBlockedTasks one Emit each to a single handler
  // (chain). Producers: each producer's emissions. Idle: the emissions
  // measured.
  std::uint64_t emissions;
  CaseSubjects subjects;
  ProducerShape shape;
};

// Each producer's emissions in a producers row: enough that a row of twelve
// runs for about a second at the slower peers' rates.
inline constexpr std::uint64_t kPerProducer = 100000;

constexpr LoadCaseRow ProducersRow(LoadCase which, std::string_view name, ProducerShape shape) {
  return {which, name, LoadGroup::kProducers, 0, 0, kPerProducer, CaseSubjects::kEvery, shape};
}

inline constexpr std::array<LoadCaseRow, 44> kLoadCases = [] {
  using enum LoadCase;
  using enum LoadGroup;
  using enum CaseSubjects;
  using enum Emitters;
  return std::array<LoadCaseRow, 44>{{
      // case, name, group, pause us, work us, emissions, subjects, shape
      {kPaced0, "Paced0", kPaced, 0, 0, 0, kEvery, {}},
      {kPaced20, "Paced20", kPaced, 20, 0, 0, kEvery, {}},
      {kPaced100, "Paced100", kPaced, 100, 0, 0, kEvery, {}},
      {kPaced500, "Paced500", kPaced, 500, 0, 0, kEvery, {}},
      {kPaced2000, "Paced2000", kPaced, 2000, 0, 0, kEvery, {}},
      {kPacedWait0, "PacedWait0", kPacedWait, 0, 0, 0, kEvery, {}},
      {kPacedWait20, "PacedWait20", kPacedWait, 20, 0, 0, kEvery, {}},
      {kPacedWait100, "PacedWait100", kPacedWait, 100, 0, 0, kEvery, {}},
      {kPacedWait500, "PacedWait500", kPacedWait, 500, 0, 0, kEvery, {}},
      {kPacedWait2000, "PacedWait2000", kPacedWait, 2000, 0, 0, kEvery, {}},
      {kBusy2000Then2000, "Busy2000_2000", kBusy, 2000, 2000, 0, kEvery, {}},
      {kBusy1000Then500, "Busy1000_500", kBusy, 500, 1000, 0, kEvery, {}},
      {kBusy200Then2000, "Busy200_2000", kBusy, 2000, 200, 0, kEvery, {}},
      {kYieldThen2000, "Yield_2000", kBusy, 2000, 0, 0, kVorliskOnly, {}},
      {kYieldThen500, "Yield_500", kBusy, 500, 0, 0, kVorliskOnly, {}},
      {kBurst10k, "Burst10k", kBursts, 0, 0, 10000, kEvery, {}},
      {kBurst100k, "Burst100k", kBursts, 0, 0, 100000, kEvery, {}},
      {kInOrder100k, "InOrder100k", kInOrder, 0, 0, 100000, kWithInOrder, {}},
      {kDrain200k, "Drain200k", kDrain, 0, 0, 200000, kWithDrain, {}},
      {kBacklog200k, "Backlog200k", kBacklog, 0, 5, 200000, kEvery, {}},
      {kBound, "Bound", kBounds, 0, 0, 0, kEvery, {}},
      {kBoundAllWorkers, "BoundAllWorkers", kBounds, 0, 0, 0, kVorliskOnly, {}},
      {kBlockedFanout, "BlockedFanout", kBlocked, 0, 0, 1, kEvery, {}},
      {kBlockedChain, "BlockedChain", kBlocked, 0, 0, kBlockedTasks, kEvery, {}},
      ProducersRow(kProducers1, "Producers1", {1, kEach, 0}),
      ProducersRow(kProducers2, "Producers2", {2, kEach, 0}),
      ProducersRow(kProducers4, "Producers4", {4, kEach, 0}),
      ProducersRow(kProducers8, "Producers8", {8, kEach, 0}),
      ProducersRow(kProducers12, "Producers12", {12, kEach, 0}),
      ProducersRow(kProducers2Shared, "Producers2Shared", {2, kShared, 0}),
      ProducersRow(kProducers4Shared, "Producers4Shared", {4, kShared, 0}),
      ProducersRow(kProducers8Shared, "Producers8Shared", {8, kShared, 0}),
      ProducersRow(kProducers12Shared, "Producers12Shared", {12, kShared, 0}),
      ProducersRow(kProducers1Work, "Producers1_200ns", {1, kEach, kWorkNs}),
      ProducersRow(kProducers2Work, "Producers2_200ns", {2, kEach, kWorkNs}),
      ProducersRow(kProducers4Work, "Producers4_200ns", {4, kEach, kWorkNs}),
      ProducersRow(kProducers8Work, "Producers8_200ns", {8, kEach, kWorkNs}),
      ProducersRow(kProducers12Work, "Producers12_200ns", {12, kEach, kWorkNs}),
      ProducersRow(kProducers2SharedWork, "Producers2Shared_200ns", {2, kShared, kWorkNs}),
      ProducersRow(kProducers4SharedWork, "Producers4Shared_200ns", {4, kShared, kWorkNs}),
      ProducersRow(kProducers8SharedWork, "Producers8Shared_200ns", {8, kShared, kWorkNs}),
      ProducersRow(kProducers12SharedWork, "Producers12Shared_200ns", {12, kShared, kWorkNs}),
      {kIdleCold, "EmitAfterIdleBound", kIdle, 250000, 0, 20, kVorliskOnly, {}},
      {kIdleWarm, "EmitWarm", kIdle, 2000, 0, 200, kVorliskOnly, {}},
  }};
}();

constexpr bool CasesInEnumOrder() {
  for (std::size_t index = 0; index < kLoadCases.size(); ++index) {
    if (static_cast<std::size_t>(kLoadCases.at(index).which) != index) {
      return false;
    }
  }
  return true;
}
static_assert(CasesInEnumOrder(), "kLoadCases lists every LoadCase once, in the enum's order");

constexpr const LoadCaseRow& CaseOf(LoadCase which) {
  return kLoadCases.at(static_cast<std::size_t>(which));
}

// Emissions measured per paced row, after kPacedWarmup uncounted ones.
// Fewer at long pauses, where each emission costs the pause itself.
constexpr benchmark::IterationCount PacedEmissions(int pauseMicros) {
  if (pauseMicros < 100) {
    return 10000;
  }
  return pauseMicros < 1000 ? 2000 : 500;
}
inline constexpr int kPacedWarmup = 200;

// Emissions measured per busy row, after kPacedWarmup uncounted ones: a row
// of 2 to 4 ms cycles takes about two seconds, and a shorter pause gets more
// emissions. A busy row and the yield row of its pause measure as many.
constexpr benchmark::IterationCount BusyEmissions(int pauseMicros) {
  return pauseMicros < 1000 ? 1000 : 500;
}

constexpr benchmark::IterationCount BurstIterations(std::uint64_t emissions) {
  return emissions >= 100000 ? 3 : 5;
}
inline constexpr benchmark::IterationCount kBlockedIterations = 3;
// Each backlog takes from half a second to a few.
inline constexpr benchmark::IterationCount kBacklogIterations = 3;
inline constexpr benchmark::IterationCount kBoundRepetitions = 200;
inline constexpr benchmark::IterationCount kProducerIterations = 3;

// How many times a case's row runs, unless a subject asks for fewer.
constexpr benchmark::IterationCount Iterations(const LoadCaseRow& row) {
  switch (row.group) {
    case LoadGroup::kPaced:
    case LoadGroup::kPacedWait:
      return PacedEmissions(row.pauseMicros);
    case LoadGroup::kBusy:
      return BusyEmissions(row.pauseMicros);
    case LoadGroup::kBursts:
    case LoadGroup::kInOrder:
    case LoadGroup::kDrain:
      return BurstIterations(row.emissions);
    case LoadGroup::kBounds:
      return kBoundRepetitions;
    case LoadGroup::kBacklog:
      return kBacklogIterations;
    case LoadGroup::kBlocked:
      return kBlockedIterations;
    case LoadGroup::kProducers:
      return kProducerIterations;
    case LoadGroup::kIdle:
      return static_cast<benchmark::IterationCount>(row.emissions);
  }
  return 0;
}

constexpr benchmark::TimeUnit Unit(const LoadCaseRow& row) {
  return row.group == LoadGroup::kBursts || row.group == LoadGroup::kInOrder ||
                 row.group == LoadGroup::kDrain || row.group == LoadGroup::kBacklog ||
                 row.group == LoadGroup::kBlocked || row.group == LoadGroup::kProducers
             ? benchmark::kMillisecond
             : benchmark::kMicrosecond;
}

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_LOAD_CASES_H_
