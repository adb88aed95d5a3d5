#include "runner/core_judge.h"

#include <algorithm>

#include "platform/platform.h"

namespace vorlisk::detail {

CoreJudge::CoreJudge(std::size_t capacity) {
  previous.reserve(capacity);
  current.reserve(capacity);
}

CoreJudge::Verdict CoreJudge::Look(std::span<const BusyThread> busy, std::size_t cores,
                                   std::chrono::steady_clock::duration fresh) {
  if (!ThreadStateKnown()) {
    return busy.size() >= cores ? Verdict::kFull : Verdict::kFree;
  }
  const auto now = std::chrono::steady_clock::now();
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - previousAt).count();
  const bool recent = now - previousAt <= fresh;
  current.clear();
  std::size_t runnable = 0;
  bool waiting = false;
  bool unseen = false;
  for (const BusyThread& thread : busy) {
    if (current.size() == current.capacity() || !ThreadRunnable(thread.tid)) {
      continue;
    }
    ++runnable;
    const std::int64_t spent = ThreadCpuNanos(thread.cpuClock);
    if (spent < 0) {
      continue;
    }
    current.push_back({thread.tid, spent});
    const auto before = std::find_if(previous.begin(), previous.end(), [&](const Sample& sample) {
      return sample.tid == thread.tid;
    });
    if (!recent || before == previous.end()) {
      unseen = true;
    } else if (2 * (spent - before->cpuNanos) < elapsed) {
      waiting = true;
    }
  }
  previous.swap(current);
  previousAt = now;
  if (runnable >= cores || waiting) {
    return Verdict::kFull;
  }
  return unseen ? Verdict::kLookAgain : Verdict::kFree;
}

}  // namespace vorlisk::detail
