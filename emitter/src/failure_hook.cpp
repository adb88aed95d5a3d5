#include "failure_hook.h"

#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "base/fork.h"
#include "base/library_mutex.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace detail {
namespace {

using SharedHook = std::shared_ptr<const TaskFailureHook>;

SharedHook Share(TaskFailureHook hook) {
  return hook ? std::make_shared<const TaskFailureHook>(std::move(hook)) : nullptr;
}

// The process-wide hook, and the lock under which every hook, an emitter's
// too, is swapped or read.
class FailureHooks {
 public:
  // The old hook leaves with `next`, outside the lock; a task that took it
  // before the swap keeps it alive until its call returns.
  void SetProcessWide(SharedHook next) {
    const LibraryLock guard(mutex);
    processWide.swap(next);
  }

  void SetOwn(SharedHook& slot, SharedHook next) {
    const LibraryLock guard(mutex);
    slot.swap(next);
  }

  SharedHook Find(const SharedHook* own) {
    const LibraryLock guard(mutex);
    return own != nullptr && *own ? *own : processWide;
  }

 private:
  // Held only to swap or copy a pointer: never worth spinning for.
  LibraryMutex mutex{0};
  // So that a child never inherits the hooks' lock held.
  ForkHold forkHold{mutex};
  SharedHook processWide VORLISK_GUARDED_BY(mutex);
};

FailureHooks& Hooks() {
  // Never destroyed: a task may report a failure while the process exits.
  static auto* const hooks = new FailureHooks();
  return *hooks;
}

}  // namespace

void SetProcessFailureHook(TaskFailureHook hook) { Hooks().SetProcessWide(Share(std::move(hook))); }

void EmitterFailureHook::Set(TaskFailureHook hook) {
  Hooks().SetOwn(current, Share(std::move(hook)));
}

TaskFailureHook AdaptFailureHook(std::function<void(std::exception_ptr)> handler) {
  if (!handler) {
    return {};
  }
  return [exceptionOnly = std::move(handler)](const TaskFailure& failure) {
    exceptionOnly(failure.Exception);
  };
}

void ReportTaskFailure(const EmitterFailureHook* own, const TaskFailure& failure) noexcept {
  try {
    if (const auto hook = Hooks().Find(own != nullptr ? &own->current : nullptr)) {
      (*hook)(failure);
    }
  } catch (...) {
    // A failing hook has nowhere left to report to.
  }
}

}  // namespace detail

void SetTaskFailureHandler(std::function<void(std::exception_ptr)> handler) {
  detail::SetProcessFailureHook(detail::AdaptFailureHook(std::move(handler)));
}

}  // namespace vorlisk
