// libsigc++ 3 is not thread-safe, so its signals sit in a table guarded by a
// mutex that is held, as vorlisk holds its lock, while the slots run.
#include <sigc++/sigc++.h>

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bench_registry.h"
#include "sync_harness.h"

namespace vorlisk_bench {
namespace {

using Signal = sigc::signal<void(const ValueList&)>;

class SigcTable {
 public:
  template <typename Slot>
  void On(std::string_view event, Slot&& slot) {
    const std::scoped_lock guard(mutex_);
    auto found = signals_.find(event);
    if (found == signals_.end()) {
      found = signals_.emplace(std::string(event), Signal()).first;
    }
    found->second.connect(std::forward<Slot>(slot));
  }

  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    const ValueList data = MakeValues(std::forward<Values>(values)...);
    const std::scoped_lock guard(mutex_);
    if (const auto found = signals_.find(event); found != signals_.end()) {
      found->second.emit(data);
    }
  }

 private:
  std::mutex mutex_;
  NameMap<Signal> signals_;
};

[[maybe_unused]] const bool kSigc = AddSyncEntry(MakeSyncEntry<SigcTable>("sigc++"));

}  // namespace
}  // namespace vorlisk_bench
