// Fan-out: one Emit starts one task per handler, so work split over several
// handlers can run in parallel, and WaitForTasks tells when all are done.
// Exceptions from tasks go to the emitter's failure hook, which names the
// event that failed.
#include <vorlisk/emitter.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kShards = 4;

// One job: its input, the shard told to fail (to show the hook) and one sum
// per shard. Each shard writes only its own sum, and WaitForTasks makes
// every write visible to main, so the sums need no atomics. A Value holds
// only copyable types, so the job travels as a shared pointer, which also
// keeps it alive for a shard that outlives a wait that gave up.
struct Job {
  Job(std::size_t size, int failing) : numbers(size), failingShard(failing), sums(kShards) {
    std::iota(numbers.begin(), numbers.end(), std::int64_t{1});
  }
  [[nodiscard]] std::int64_t Total() const {
    return std::accumulate(sums.begin(), sums.end(), std::int64_t{0});
  }
  std::vector<std::int64_t> numbers;
  int failingShard;
  std::vector<std::int64_t> sums;
};
using JobPtr = std::shared_ptr<Job>;

void SumShard(int shard, const JobPtr& job) {
  if (shard == job->failingShard) {
    throw std::runtime_error("shard " + std::to_string(shard) + " failed");
  }
  std::int64_t sum = 0;
  for (auto i = static_cast<std::size_t>(shard); i < job->numbers.size(); i += kShards) {
    sum += job->numbers[i];
  }
  job->sums[static_cast<std::size_t>(shard)] = sum;
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  const auto emitter = vorlisk::NewEmitter();
  for (int shard = 0; shard < kShards; ++shard) {
    emitter->On("sum", vorlisk::Typed([shard](const JobPtr& job) { SumShard(shard, job); }));
  }

  // No caller waits for a task's exception, so one leaving a task goes to
  // this emitter's hook, on the failing task's thread; without one it goes
  // to the process-wide hook, or is discarded. The name is valid during the
  // call. The wait returns only after the hook's call has.
  const auto failures = std::make_shared<std::atomic<int>>(0);
  emitter->SetTaskFailureHandler([failures](const vorlisk::TaskFailure& failure) {
    try {
      std::rethrow_exception(failure.Exception);
    } catch (const std::exception& error) {
      std::printf("task of \"%.*s\"%s failed: %s\n", static_cast<int>(failure.EventName.size()),
                  failure.EventName.data(), failure.OneShot ? " (one-shot)" : "", error.what());
    }
    ++*failures;
  });

  const auto whole = std::make_shared<Job>(1'000'000, -1);
  emitter->Emit("sum", whole);  // returns at once; the shards may run in parallel
  if (!emitter->WaitForTasks(10s)) {
    std::printf("gave up waiting for the shards\n");
    return 1;
  }
  std::printf("sum of 1..1000000 over %d tasks: %lld\n", kShards,
              static_cast<long long>(whole->Total()));

  // Shard 2 fails: the others still finish, and the hook hears of it once.
  const auto partial = std::make_shared<Job>(1'000'000, 2);
  emitter->Emit("sum", partial);
  if (!emitter->WaitForTasks(10s)) {
    std::printf("gave up waiting for the shards or the hook\n");
    return 1;
  }
  std::printf("with one shard failed: %lld\n", static_cast<long long>(partial->Total()));

  return whole->Total() == 500'000'500'000 && partial->Total() == 375'000'250'000 &&
                 failures->load() == 1
             ? 0
             : 1;
}
