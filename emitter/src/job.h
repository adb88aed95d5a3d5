// Internal to the library: how Emit makes jobs and hands them to their
// executors, after its lock is released.
#ifndef VORLISK_SRC_JOB_H_
#define VORLISK_SRC_JOB_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "emission.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

struct JobAccess {
  static Job Make(Callback handler, std::shared_ptr<const Emission> emission,
                  bool oneShot) noexcept {
    return Job(std::move(handler), std::move(emission), oneShot);
  }
  // Lets an uncalled job go without a report: its executor refused it, and
  // the executor's exception is reported instead.
  static void Discard(Job& job) noexcept;
  static void MarkHandoff(Job& job, std::uint64_t handoff) noexcept { job.handoff = handoff; }
  static bool OneShot(const Job& job) noexcept { return job.oneShot; }
};

// The jobs of one emission, in start order, made under the emitter's lock
// and handed to their executors once it is released. The first few are kept
// in place, so that an emission to a loop allocates nothing for them.
class Handoffs {
 public:
  // Makes the job of `call` for `emission` in its place in the list, making
  // the list first if need be. `owned` keeps a one-shot's executor, which
  // left the table with it; a persistent registration's stays in the table,
  // which outlives the Emit.
  static void Add(std::optional<Handoffs>& list, JobSink* sink, std::shared_ptr<JobSink> owned,
                  Callback call, const std::shared_ptr<const Emission>& emission, bool oneShot);
  // Hands every job over, in order, reporting an executor's exception and a
  // job lost in its hand-over to the emission's failure hook. Never throws.
  void HandAll(const Emission& emission) noexcept;

 private:
  struct Entry {
    Entry(JobSink* to, std::shared_ptr<JobSink> keep, Callback call,
          const std::shared_ptr<const Emission>& emission, bool oneShot) noexcept
        : sink(to),
          owned(std::move(keep)),
          job(JobAccess::Make(std::move(call), emission, oneShot)) {}
    JobSink* sink;
    std::shared_ptr<JobSink> owned;
    Job job;
  };
  static constexpr std::size_t kInPlace = 4;
  std::array<std::optional<Entry>, kInPlace> inPlace;
  std::vector<Entry> more;
  std::size_t count = 0;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_JOB_H_
