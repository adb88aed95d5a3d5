#include "job.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "emission_count.h"
#include "failure_hook.h"

namespace vorlisk {
namespace detail {
namespace {

// Hand-overs are told apart by a number unique in the process: each thread
// takes a block of them once, so that a hand-over costs no shared write.
std::uint64_t NextHandoffNumber() noexcept {
  static std::atomic<std::uint64_t> blocks{0};
  thread_local std::uint64_t next = 0;
  if ((next & 0xffff'ffffU) == 0) {
    next = (blocks.fetch_add(1, std::memory_order_relaxed) + 1) << 32U;
    ++next;
  }
  return next++;
}

// One job's hand-over to its executor, on the emitting thread. A job that is
// destroyed uncalled while it lasts (an executor that takes the job by value
// and throws, or one that lets it go) is not reported at once: the frame
// notes it, and the hand-over reports either the executor's exception or
// the lost run, so that a refused job is reported once.
class HandoffFrame {
 public:
  explicit HandoffFrame(Job& job) noexcept : number(NextHandoffNumber()), outer(innermost) {
    JobAccess::MarkHandoff(job, number);
    innermost = this;
  }
  ~HandoffFrame() { innermost = outer; }
  HandoffFrame(const HandoffFrame&) = delete;
  HandoffFrame& operator=(const HandoffFrame&) = delete;
  HandoffFrame(HandoffFrame&&) = delete;
  HandoffFrame& operator=(HandoffFrame&&) = delete;

  // True when `handoff` is one under way on this thread, which now knows its
  // job was lost.
  static bool NoteLost(std::uint64_t handoff) noexcept {
    for (HandoffFrame* frame = innermost; frame != nullptr; frame = frame->outer) {
      if (frame->number == handoff) {
        frame->lost = true;
        return true;
      }
    }
    return false;
  }
  [[nodiscard]] bool Lost() const noexcept { return lost; }

 private:
  static thread_local HandoffFrame* innermost;
  const std::uint64_t number;
  HandoffFrame* const outer;
  bool lost = false;
};

thread_local HandoffFrame* HandoffFrame::innermost = nullptr;

const EmitterFailureHook* HookOf(const Emission& emission) noexcept {
  const EmissionCount* owner = emission.counted.Owner();
  return owner != nullptr ? &owner->FailureHook() : nullptr;
}

std::exception_ptr Dropped(std::string_view event) noexcept {
  try {
    return std::make_exception_ptr(JobDropped("vorlisk: a run of a handler of \"" +
                                              std::string(event) + "\" was dropped uncalled"));
  } catch (...) {
    return std::current_exception();  // the message could not be made: std::bad_alloc
  }
}

void Report(const Emission& emission, std::exception_ptr exception, bool oneShot) noexcept {
  ReportTaskFailure(HookOf(emission), TaskFailure{emission.name, std::move(exception), oneShot});
}

// For a sink that reports its own losses: what it throws is a refusal, or a
// failure after the job was safely taken, and never follows a loss.
void HandOverUnframed(JobSink& sink, Job& job, const Emission& emission) noexcept {
  const bool oneShot = JobAccess::OneShot(job);
  try {
    sink.Take(std::move(job));
  } catch (...) {
    JobAccess::Discard(job);
    Report(emission, std::current_exception(), oneShot);
  }
}

// Hands `job` to `sink`; `emission` is the job's, kept alive by its Emit.
void HandOver(JobSink& sink, Job& job, const Emission& emission) noexcept {
  if (sink.ReportsItsOwnLosses()) {
    HandOverUnframed(sink, job, emission);
    return;
  }
  const bool oneShot = JobAccess::OneShot(job);
  bool lost = false;
  try {
    const HandoffFrame frame(job);
    try {
      sink.Take(std::move(job));
    } catch (...) {
      // Left with us, or lost inside the executor: either way the refusal
      // is what is reported.
      JobAccess::Discard(job);
      throw;
    }
    lost = frame.Lost();
  } catch (...) {
    Report(emission, std::current_exception(), oneShot);
    return;
  }
  if (lost) {
    Report(emission, Dropped(emission.name), oneShot);
  }
}

}  // namespace

void JobAccess::Discard(Job& job) noexcept {
  if (job.emission) {
    job.emission->counted.FinishRun();
  }
  job.emission.reset();
  job.handler = nullptr;
}

JobSink::~JobSink() = default;

void ThrowEmptyExecutor() {
  throw std::invalid_argument("vorlisk: Executor was given an empty callable");
}

Handoffs::Handoffs() noexcept = default;

Handoffs::~Handoffs() {
  for (std::size_t index = 0; index < InPlaceCount(); ++index) {
    inPlace.at(index).Destroy();
  }
}

void Handoffs::Add(JobSink* sink, std::shared_ptr<JobSink>&& owned, Callback&& call,
                   const std::shared_ptr<const Emission>& emission, bool oneShot) {
  // A job counts as a run of its emitter's, as a task does, until it has
  // run or been dropped (PendingTasks).
  emission->counted.AddRun();
  if (count < kInPlace) {
    inPlace.at(count).Make(sink, std::move(owned), std::move(call), emission, oneShot);
  } else {
    try {
      more.emplace_back(sink, std::move(owned), std::move(call), emission, oneShot);
    } catch (...) {
      emission->counted.FinishRun();
      throw;
    }
  }
  ++count;
}

void Handoffs::HandAll(const Emission& emission) noexcept {
  for (std::size_t index = 0; index < count; ++index) {
    Entry& entry = index < kInPlace ? inPlace.at(index).Get() : more[index - kInPlace];
    HandOver(*entry.sink, entry.job, emission);
  }
}

}  // namespace detail

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    Job lost(std::move(*this));
    handler = std::move(other.handler);
    other.handler = nullptr;
    emission = std::move(other.emission);
    handoff = other.handoff;
    oneShot = other.oneShot;
  }
  return *this;
}

void Job::DropUncalled() noexcept {
  // Released last, so the run counts until its report has returned.
  const std::shared_ptr<const detail::Emission> held = std::move(emission);
  handler = nullptr;
  if (detail::HandoffFrame::NoteLost(handoff)) {
    held->counted.FinishRun();
    return;  // its hand-over reports it
  }
  detail::Report(*held, detail::Dropped(held->name), oneShot);
  held->counted.FinishRun();
}

void Job::operator()() noexcept {
  if (!emission) {
    return;
  }
  const std::shared_ptr<const detail::Emission> held = std::move(emission);
  // Destroyed before `held`: the run counts until its copy of the handler is gone.
  const Callback run = std::move(handler);
  handler = nullptr;
  const detail::RunningTask mark(held->counted.Owner());
  try {
    run(held->values);
  } catch (...) {
    detail::Report(*held, std::current_exception(), oneShot);
  }
  held->counted.FinishRun();
}

Job::operator bool() const noexcept { return static_cast<bool>(emission); }

}  // namespace vorlisk
