// Internal to the library: where an exception that escaped a task's handler
// goes.
#ifndef VORLISK_SRC_FAILURE_HOOK_H_
#define VORLISK_SRC_FAILURE_HOOK_H_

#include <memory>

#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// One emitter's hook. It is kept in the emitter's task count, which every
// emission holds, so a task finds it even after the emitter has gone. It is
// swapped and read under the lock of every hook (failure_hook.cpp), which
// fork() holds, so it adds no lock of its own to the emitter.
class EmitterFailureHook {
 public:
  // An empty hook unsets it.
  void Set(TaskFailureHook hook);

 private:
  friend void ReportTaskFailure(const EmitterFailureHook* own, const TaskFailure& failure) noexcept;
  std::shared_ptr<const TaskFailureHook> current;
};

// Hands `failure` to `own` (the task's emitter's hook) when it is set, else
// to the process-wide hook, or discards it when neither is. Never throws.
void ReportTaskFailure(const EmitterFailureHook* own, const TaskFailure& failure) noexcept;

// The same hook for one given in either public form: a hook of the
// exception alone is adapted, and an empty one stays empty.
TaskFailureHook AdaptFailureHook(std::function<void(std::exception_ptr)> handler);

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_FAILURE_HOOK_H_
