#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "failure_hook.h"
#include "fork_hold.h"
#include "library_mutex.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using FailureHandler = std::function<void(std::exception_ptr)>;

class FailureHook {
 public:
  void Set(FailureHandler handler) {
    auto next = handler ? std::make_shared<const FailureHandler>(std::move(handler)) : nullptr;
    const detail::LibraryLock guard(mutex);
    current.swap(next);
    // The old hook is released outside the lock; a task that took it before
    // the swap keeps it alive until its call returns.
  }

  std::shared_ptr<const FailureHandler> Get() {
    const detail::LibraryLock guard(mutex);
    return current;
  }

 private:
  // Held only to swap or copy a pointer: never worth spinning for.
  detail::LibraryMutex mutex{0};
  // So that a child never inherits the hook's lock held.
  detail::ForkHold forkHold{mutex};
  std::shared_ptr<const FailureHandler> current VORLISK_GUARDED_BY(mutex);
};

FailureHook& Hook() {
  // Never destroyed: a task may report a failure while the process exits.
  static auto* const hook = new FailureHook();
  return *hook;
}

}  // namespace

void SetTaskFailureHandler(std::function<void(std::exception_ptr)> handler) {
  Hook().Set(std::move(handler));
}

namespace detail {

void ReportTaskFailure(std::exception_ptr failure) noexcept {
  try {
    if (const auto handler = Hook().Get()) {
      (*handler)(std::move(failure));
    }
  } catch (...) {
    // A failing hook has nowhere left to report to.
  }
}

}  // namespace detail
}  // namespace vorlisk
