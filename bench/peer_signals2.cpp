// Boost.Signals2 with its default mutex. "signals2" keeps one signal per
// name in a table looked up under a mutex, the least a named, thread-safe
// registry needs; "signals2-bare" fires one signal object directly, with no
// lookup at all, as a lower bound for the library.
#include <boost/signals2/signal.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "bench_registry.h"
#include "sync_harness.h"

namespace vorlisk_bench {
namespace {

using Signal = boost::signals2::signal<void(const ValueList&)>;

class Signals2Table {
 public:
  template <typename Slot>
  void On(std::string_view event, Slot&& slot) {
    const std::scoped_lock guard(mutex_);
    auto found = signals_.find(event);
    if (found == signals_.end()) {
      found = signals_.emplace(std::string(event), std::make_unique<Signal>()).first;
    }
    found->second->connect(std::forward<Slot>(slot));
  }

  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    const ValueList data = MakeValues(std::forward<Values>(values)...);
    Signal* signal = nullptr;
    {
      const std::scoped_lock guard(mutex_);
      const auto found = signals_.find(event);
      if (found == signals_.end()) {
        return;
      }
      signal = found->second.get();
    }
    // Signals never leave the table, and each guards itself.
    (*signal)(data);
  }

 private:
  std::mutex mutex_;
  NameMap<std::unique_ptr<Signal>> signals_;
};

class Signals2Bare {
 public:
  // One signal stands for the fired event; other names connect nowhere.
  template <typename Slot>
  void On(std::string_view event, Slot&& slot) {
    if (event == kShortName || event == kLongName) {
      signal_.connect(std::forward<Slot>(slot));
    }
  }

  template <typename... Values>
  void Fire(std::string_view, Values&&... values) {
    signal_(MakeValues(std::forward<Values>(values)...));
  }

 private:
  Signal signal_;
};

[[maybe_unused]] const bool kNamed = AddSyncEntry(MakeSyncEntry<Signals2Table>("signals2"));
[[maybe_unused]] const bool kBare = AddSyncEntry(MakeSyncEntry<Signals2Bare>("signals2-bare"));

}  // namespace
}  // namespace vorlisk_bench
