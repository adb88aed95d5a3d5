// oneTBB under load: each handler becomes a task enqueued into one arena
// that spans every core the process may use, as in peer_tbb.cpp.
#include <oneapi/tbb/task_arena.h>

#include <memory>

#include "load_harness.h"

namespace vorlisk_bench {
namespace {

struct TbbEnqueue {
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) const {
    Arena().enqueue([handler, data] { handler(*data); });
  }

  // One arena for the process, as a program would have, and never
  // destroyed: after a blocked row timed out, its tasks may still be
  // draining when the process exits.
  static oneapi::tbb::task_arena& Arena() {
    static auto* const arena = [] {
      auto* const made = new oneapi::tbb::task_arena();
      made->initialize();
      return made;
    }();
    return *arena;
  }
};

[[maybe_unused]] const bool kTbb =
    AddLoadSubject(MakeLoadSubject<AsyncTable<TbbEnqueue>>("onetbb"));

}  // namespace
}  // namespace vorlisk_bench
