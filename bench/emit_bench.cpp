// Emit: vorlisk's runner against a thread per task and std::async.
#include <chrono>
#include <cstddef>
#include <deque>
#include <future>
#include <memory>

#include "async_harness.h"
#include "bench_registry.h"

namespace vorlisk_bench {

double Percentile(std::vector<std::int64_t>& samples, int p) {
  const std::size_t rank =
      std::min(samples.size() - 1, samples.size() * static_cast<std::size_t>(p) / 100);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return static_cast<double>(samples[rank]);
}

namespace {

// std::async's future waits in its destructor for the task to end, so a
// caller that dropped it would wait for every handler. The futures are kept
// instead, and the finished ones at the front let go at the next start: the
// bookkeeping a caller of std::async must really do.
class AsyncPerTask {
 public:
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) {
    while (!futures_.empty() &&
           futures_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      futures_.pop_front();
    }
    futures_.push_back(std::async(std::launch::async, [handler, data] { handler(*data); }));
  }

 private:
  std::deque<std::future<void>> futures_;
};

[[maybe_unused]] const bool kVorlisk = AddAsyncEntry(MakeAsyncEntry<VorliskAsync>("vorlisk"));
[[maybe_unused]] const bool kThreads =
    AddAsyncEntry(MakeAsyncEntry<AsyncTable<ThreadPerTask>>("thread-per-task"));
[[maybe_unused]] const bool kAsync =
    AddAsyncEntry(MakeAsyncEntry<AsyncTable<AsyncPerTask>>("std-async"));

}  // namespace
}  // namespace vorlisk_bench
