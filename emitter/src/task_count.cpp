/*
 * Blocks threads until a count drops to zero, and tracks per thread which count's task is running,
 * restoring the enclosing one when a nested scope ends.
 */
#include "task_count.h"

#include <chrono>
#include <mutex>

namespace vorlisk::detail {
namespace {

// Initial-exec, as the EmitSync frames in emitter.cpp: set twice per task.
__attribute__((tls_model("initial-exec"))) thread_local const TaskCount* runningTaskOf = nullptr;

}  // namespace

bool TaskCount::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  if (Quiet()) {
    return true;
  }
  const Waiting waiting(*this);
  // Finish notifies under this mutex, so its notification cannot fall between the predicate's
  // check and the sleep.
  std::unique_lock guard(mutex);
  // On timeout the predicate decides, so reaching zero right at the deadline still returns true.
  return quiet.wait_until(guard, deadline, [this] { return Quiet(); });
}

void TaskCount::Wait() {
  if (Quiet()) {
    return;
  }
  const Waiting waiting(*this);
  std::unique_lock guard(mutex);
  quiet.wait(guard, [this] { return Quiet(); });
}

RunningTask::RunningTask(const TaskCount* owner) noexcept : outer(runningTaskOf) {
  runningTaskOf = owner;
}

RunningTask::~RunningTask() { runningTaskOf = outer; }

const TaskCount* RunningTask::Current() noexcept { return runningTaskOf; }

}  // namespace vorlisk::detail
