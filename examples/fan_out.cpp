// Fan-out: one Emit starts one task per handler, so work split over several
// handlers runs in parallel. Exceptions from tasks go to a failure hook.
#include <vorlisk/emitter.h>

#include <atomic>
#include <cstddef>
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
// shards report back. All tasks of an emission share its value list, so the
// job travels as one shared pointer and nothing is copied per handler.
struct Job {
  Job(std::size_t size, int failing)
      : numbers(size), failingShard(failing), finished(failing < 0 ? kShards : kShards - 1) {
    std::iota(numbers.begin(), numbers.end(), 1L);
  }
  std::vector<long> numbers;
  int failingShard;
  std::atomic<long> total{0};
  examples::Countdown finished;  // by the shards that succeed
};
using JobPtr = std::shared_ptr<Job>;

void SumShard(int shard, const JobPtr& job) {
  if (shard == job->failingShard) {
    throw std::runtime_error("shard " + std::to_string(shard) + " failed");
  }
  long sum = 0;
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
  emitter->Emit("sum", whole);  // returns at once; the four shards run in parallel
  bool ok = whole->finished.WaitFor() && whole->total == 500'000'500'000L;
  std::printf("sum of 1..1000000 over %d tasks: %ld\n", kShards, whole->total.load());

  // Shard 2 fails: the others still finish, and the hook hears of it once.
  const auto partial = std::make_shared<Job>(1'000'000, 2);
  emitter->Emit("sum", partial);
  ok = partial->finished.WaitFor() && failed.WaitFor() && ok;
  std::printf("with one shard failed: %ld\n", partial->total.load());

  vorlisk::SetTaskFailureHandler({});
  return ok ? 0 : 1;
}
