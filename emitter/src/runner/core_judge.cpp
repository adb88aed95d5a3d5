#include "runner/core_judge.h"

#include <algorithm>

namespace vorlisk::detail {

CoreJudge::CoreJudge(std::size_t capacity, std::chrono::steady_clock::duration pastHandlerHold)
    : hold(pastHandlerHold) {
  previous.reserve(capacity);
  current.reserve(capacity);
  previousStalls.reserve(capacity);
  currentStalls.reserve(capacity);
}

bool CoreJudge::StillHeld(const ThreadProbe& thread, std::chrono::steady_clock::time_point at) {
  if (!thread.pastHandler || currentStalls.size() == currentStalls.capacity()) {
    return false;
  }
  const auto before =
      std::find_if(previousStalls.begin(), previousStalls.end(), [&](const Stall& stall) {
        return stall.tid == thread.tid && stall.handlerPhase == thread.handlerPhase;
      });
  const auto since = before == previousStalls.end() ? at : before->since;
  currentStalls.push_back({thread.tid, thread.handlerPhase, since});
  return at - since < hold;
}

CoreJudge::Verdict CoreJudge::Look(const CoreLook& look,
                                   std::chrono::steady_clock::duration fresh) {
  if (!look.statesKnown) {
    return look.threads.size() >= look.cores ? Verdict::kFull : Verdict::kFree;
  }
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(look.at - previousAt).count();
  const bool recent = look.at - previousAt <= fresh;
  current.clear();
  currentStalls.clear();
  std::size_t runnable = 0;
  bool waiting = false;
  bool unseen = false;
  for (const ThreadProbe& thread : look.threads) {
    // Kept for a runnable thread too, so that one now and then runnable in
    // the same gap does not start its hold afresh.
    const bool held = StillHeld(thread, look.at);
    if (!thread.runnable) {
      runnable += held ? 1U : 0U;
      continue;
    }
    if (current.size() == current.capacity()) {
      continue;
    }
    ++runnable;
    if (thread.cpuNanos < 0) {
      continue;
    }
    current.push_back({thread.tid, thread.cpuNanos});
    const auto before = std::find_if(previous.begin(), previous.end(), [&](const Sample& sample) {
      return sample.tid == thread.tid;
    });
    if (!recent || before == previous.end()) {
      unseen = true;
    } else if (2 * (thread.cpuNanos - before->cpuNanos) < elapsed) {
      waiting = true;
    }
  }
  previous.swap(current);
  previousStalls.swap(currentStalls);
  previousAt = look.at;
  if (runnable >= look.cores || waiting) {
    return Verdict::kFull;
  }
  return unseen ? Verdict::kLookAgain : Verdict::kFree;
}

}  // namespace vorlisk::detail
