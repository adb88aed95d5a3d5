// oneTBB's fixed pool as the speed to beat for Emit: each handler becomes a
// task enqueued into one arena that spans every core the process may use.
#include <oneapi/tbb/task_arena.h>

#include <memory>

#include "async_harness.h"
#include "bench_registry.h"

namespace vorlisk_bench {
namespace {

class TbbEnqueue {
 public:
  TbbEnqueue() { arena_.initialize(); }

  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) {
    arena_.enqueue([handler, data] { handler(*data); });
  }

 private:
  oneapi::tbb::task_arena arena_;
};

[[maybe_unused]] const bool kTbb = AddAsyncEntry(MakeAsyncEntry<AsyncTable<TbbEnqueue>>("onetbb"));

}  // namespace
}  // namespace vorlisk_bench
