// vorlisk-load-bench: Emit under load, against the peers that start a task
// per handler in other ways. Rows are named Load/<case>/<subject> (the Idle
// group's Idle/<case>/<subject>); bench/load.py runs each subject in a
// process of its own and tabulates the user counters of its JSON.
// --list-cases prints the case table (load_cases.h), from which load.py
// takes the cases, their groups and their rows' prefixes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cores.h"
#include "load_cases.h"
#include "load_harness.h"
#include "load_tools.h"

namespace vorlisk_bench {
namespace {

std::string RowName(const LoadCaseRow& row, std::string_view subject) {
  std::string name(RowPrefix(row.group));
  name.append("/").append(row.name).append("/").append(subject);
  return name;
}

void RegisterAll() {
  for (std::size_t which = 0; which < kLoadCases.size(); ++which) {
    const LoadCaseRow& row = kLoadCases.at(which);
    for (const LoadSubject& subject : LoadSubjects()) {
      if (subject.runs.at(which) == nullptr) {
        continue;
      }
      auto* bench =
          benchmark::RegisterBenchmark(RowName(row, subject.name).c_str(), subject.runs.at(which));
      bench->UseManualTime()->Iterations(Iterations(row))->Unit(Unit(row));
      if (subject.iterations.at(which) != 0) {
        bench->Iterations(subject.iterations.at(which));
      }
    }
  }
}

// One line per case, tab-separated under a header line, in the order the
// cases run.
void ListCases() {
  std::printf(
      "case\tgroup\tpause_us\twork_us\temissions\tsubjects\tprefix\tproducers\temitters\t"
      "handler_ns\n");
  for (const LoadCaseRow& row : kLoadCases) {
    const std::string_view group = kLoadGroupNames.at(static_cast<std::size_t>(row.group));
    const std::string_view subjects = kCaseSubjectNames.at(static_cast<std::size_t>(row.subjects));
    const std::string_view prefix = RowPrefix(row.group);
    const std::string_view emitters =
        kEmittersNames.at(static_cast<std::size_t>(row.shape.emitters));
    std::printf("%.*s\t%.*s\t%d\t%d\t%llu\t%.*s\t%.*s\t%d\t%.*s\t%d\n",
                static_cast<int>(row.name.size()), row.name.data(), static_cast<int>(group.size()),
                group.data(), row.pauseMicros, row.workMicros,
                static_cast<unsigned long long>(row.emissions), static_cast<int>(subjects.size()),
                subjects.data(), static_cast<int>(prefix.size()), prefix.data(),
                row.shape.producers, static_cast<int>(emitters.size()), emitters.data(),
                row.shape.handlerNanos);
  }
}

// Takes `flag` out of argv, before Google Benchmark sees the flags; returns
// what followed it, or nullptr when it was not given.
const char* TakeFlag(int& argc, char** argv, std::string_view flag) {
  char** const found = std::find_if(argv + 1, argv + argc, [&](const char* arg) {
    return std::string_view(arg).substr(0, flag.size()) == flag;
  });
  if (found == argv + argc) {
    return nullptr;
  }
  const char* const value = *found + flag.size();
  std::rotate(found, found + 1, argv + argc);
  --argc;
  return value;
}

}  // namespace
}  // namespace vorlisk_bench

int main(int argc, char** argv) {
  // Before anything could start a thread: the baseline the burst rows take
  // off their thread counts.
  vorlisk_bench::NoteStartupThreads();
  if (std::any_of(argv + 1, argv + argc,
                  [](const char* arg) { return std::string_view(arg) == "--list-cases"; })) {
    vorlisk_bench::ListCases();
    return 0;
  }
  // --vorlisk_bound_us=N sets the runner's bound, to compare values of it.
  if (const char* const bound = vorlisk_bench::TakeFlag(argc, argv, "--vorlisk_bound_us=")) {
    const long micros = std::strtol(bound, nullptr, 10);
    vorlisk_bench::SetVorliskBound(std::chrono::microseconds(micros));
    benchmark::AddCustomContext("vorlisk_bound_us", std::to_string(micros));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  vorlisk_bench::AddRunContext("vorlisk-load-bench", vorlisk_bench::LoadSkippedPeers());
  benchmark::AddCustomContext("vorlisk_startup_threads",
                              std::to_string(vorlisk_bench::StartupThreads()));
  benchmark::AddCustomContext("vorlisk_bound_blockers",
                              std::to_string(vorlisk_bench::TwiceTheCores()));
  vorlisk_bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
