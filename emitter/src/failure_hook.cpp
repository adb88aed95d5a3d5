#include <pthread.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "failure_hook.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using FailureHandler = std::function<void(std::exception_ptr)>;

class FailureHook {
 public:
  void Set(FailureHandler handler) {
    auto next = handler ? std::make_shared<const FailureHandler>(std::move(handler)) : nullptr;
    const detail::MutexLock guard(mutex);
    current.swap(next);
    // The old hook is released outside the lock; a task that took it before
    // the swap keeps it alive until its call returns.
  }

  std::shared_ptr<const FailureHandler> Get() {
    const detail::MutexLock guard(mutex);
    return current;
  }

  // Held across fork(), so that a child never inherits it locked by a
  // thread it does not have; one hold per forking thread, so that threads
  // forking at once take it in turn.
  void HoldForFork() { heldAcrossFork.emplace(mutex); }
  static void ReleaseAfterFork() { heldAcrossFork.reset(); }

 private:
  detail::Mutex mutex;
  static thread_local std::optional<detail::MutexLock> heldAcrossFork;
  std::shared_ptr<const FailureHandler> current VORLISK_THREAD_ANNOTATION(guarded_by(mutex));
};

thread_local std::optional<detail::MutexLock> FailureHook::heldAcrossFork;

std::atomic<FailureHook*> forkSubject{nullptr};

FailureHook& Hook() {
  // Never destroyed: a task may report a failure while the process exits.
  static auto* const hook = [] {
    auto* made = new FailureHook();
    forkSubject.store(made);
    const auto release = [] { FailureHook::ReleaseAfterFork(); };
    pthread_atfork(
        [] {
          if (FailureHook* held = forkSubject.load()) {
            held->HoldForFork();
          }
        },
        release, release);
    return made;
  }();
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
