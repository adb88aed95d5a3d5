// The one place the load bench reads the runner's internals: how many
// workers it has right now, so that the bound can block every one of them.
// In a file of its own so that a change of the runner's interface touches
// this file alone. It also sets the runner's bound, for the runs that
// compare bounds.
#include "load_harness.h"
#include "task_runner.h"

namespace vorlisk_bench {
namespace {

// One more than the workers there are, so that the last blocker needs a new
// thread and the probe after it finds no idle worker either. Read at every
// repetition: each leaves the runner two workers more (the new blocker's and
// the probe's), which the next must block too.
std::size_t EveryWorkerPlusOne() {
  return vorlisk::detail::TaskRunner::Instance().WorkerCount() + 1;
}

}  // namespace

BenchFunction VorliskBoundAllWorkers() { return &BenchBound<VorliskAsync, &EveryWorkerPlusOne>; }

void SetVorliskBound(std::chrono::microseconds bound) {
  vorlisk::detail::TaskRunner::Instance().SetBound(bound);
}

}  // namespace vorlisk_bench
