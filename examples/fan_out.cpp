// Fan-out: one Emit starts one task per handler, so work split over several
// handlers can run in parallel. Exceptions from tasks go to a failure hook.
#include <vorlisk/emitter.h>

#include <atomic>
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

#include "countdown.h"

namespace {

constexpr int kShards = 4;

// One job: its input, the shard told to fail (to show the hook) and what the
// shards report back. A Value holds only copyable types and a Job is not
// one (it holds an atomic and a countdown), so it travels as a shared
// pointer, which also lets main read the results once the shards are done.
struct Job {
  Job(std::size_t size, int failing)
      : numbers(size), failingShard(failing), finished(failing < 0 ? kShards : kShards - 1) {
    std::iota(numbers.begin(), numbers.end(), std::int64_t{1});
  }
  std::vector<std::int64_t> numbers;
  int failingShard;
  std::atomic<std::int64_t> total{0};
  examples::Countdown finished;  // by the shards that succeed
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
  job->total += sum;
  job->finished.CountDown();
}

}  // namespace

int main() {
  const auto emitter = vorlisk::NewEmitter();
  for (int shard = 0; shard < kShards; ++shard) {
    emitter->On("sum", vorlisk::Typed([shard](const JobPtr& job) { SumShard(shard, job); }));
  }

  // No caller waits for a task, so an exception leaving one goes to this
  // hook, on the failing task's thread; without a hook it is discarded.
  examples::Countdown failed(1);
  vorlisk::SetTaskFailureHandler([&failed](std::exception_ptr failure) {
    try {
      std::rethrow_exception(std::move(failure));
    } catch (const std::exception& error) {
      std::printf("task failed: %s\n", error.what());
    }
    failed.CountDown();
  });

  const auto whole = std::make_shared<Job>(1'000'000, -1);
  emitter->Emit("sum", whole);  // returns at once; the shards may run in parallel
  if (!whole->finished.WaitFor()) {
    examples::GiveUp("the shards");
  }
  std::printf("sum of 1..1000000 over %d tasks: %lld\n", kShards,
              static_cast<long long>(whole->total.load()));

  // Shard 2 fails: the others still finish, and the hook hears of it once.
  const auto partial = std::make_shared<Job>(1'000'000, 2);
  emitter->Emit("sum", partial);
  if (!partial->finished.WaitFor() || !failed.WaitFor()) {
    examples::GiveUp("the shards or the hook");
  }
  std::printf("with one shard failed: %lld\n", static_cast<long long>(partial->total.load()));

  vorlisk::SetTaskFailureHandler({});
  return whole->total == 500'000'500'000 && partial->total == 375'000'250'000 ? 0 : 1;
}
