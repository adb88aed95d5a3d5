// Internal to the library: how Emit makes jobs and hands them to their
// executors, after its lock is released.
#ifndef VORLISK_SRC_JOB_H_
#define VORLISK_SRC_JOB_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "emission.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

struct JobAccess {
  static Job Make(Callback&& handler, const std::shared_ptr<const Emission>& emission,
                  bool oneShot) noexcept {
    return Job(std::move(handler), emission, oneShot);
  }
  // Lets an uncalled job go without a report: its executor refused it, and
  // the executor's exception is reported instead.
  static void Discard(Job& job) noexcept;
  static void MarkHandoff(Job& job, std::uint64_t handoff) noexcept { job.handoff = handoff; }
  static bool OneShot(const Job& job) noexcept { return job.oneShot; }
};

// Room for one T that its owner constructs and destroys itself. Unlike a
// std::optional, making it writes nothing: GCC zeroes an empty optional's
// whole storage, hundreds of bytes for a list of jobs, on every emission.
template <typename T>
class Slot {
 public:
  // NOLINTNEXTLINE(modernize-use-equals-default): a defaulted one is deleted
  Slot() noexcept {}
  // NOLINTNEXTLINE(modernize-use-equals-default): the owner destroys the T
  ~Slot() {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot(Slot&&) = delete;
  Slot& operator=(Slot&&) = delete;

  template <typename... Args>
  void Make(Args&&... args) noexcept {
    std::construct_at(&value, std::forward<Args>(args)...);  // NOLINT(*-union-access)
  }
  T& Get() noexcept { return value; }                   // NOLINT(*-union-access)
  void Destroy() noexcept { std::destroy_at(&value); }  // NOLINT(*-union-access)

 private:
  union {
    T value;
  };
};

// The jobs of one emission, in start order, made under the emitter's lock
// and handed to their executors once it is released. The first few are kept
// in place, so that an emission to a loop allocates nothing for them.
class Handoffs {
 public:
  // Out of line: value-initialising a list with a defaulted one would zero
  // its in-place storage first.
  Handoffs() noexcept;
  ~Handoffs();
  Handoffs(const Handoffs&) = delete;
  Handoffs& operator=(const Handoffs&) = delete;
  Handoffs(Handoffs&&) = delete;
  Handoffs& operator=(Handoffs&&) = delete;

  // Makes the job of `call` for `emission` in its place in the list.
  // `owned` keeps a one-shot's executor, which left the table with it; a
  // persistent registration's stays in the table, which outlives the Emit.
  void Add(JobSink* sink, std::shared_ptr<JobSink>&& owned, Callback&& call,
           const std::shared_ptr<const Emission>& emission, bool oneShot);
  // Hands every job over, in order, reporting an executor's exception and a
  // job lost in its hand-over to the emission's failure hook. Never throws.
  void HandAll(const Emission& emission) noexcept;

 private:
  struct Entry {
    Entry(JobSink* to, std::shared_ptr<JobSink>&& keep, Callback&& call,
          const std::shared_ptr<const Emission>& emission, bool oneShot) noexcept
        : sink(to),
          owned(std::move(keep)),
          job(JobAccess::Make(std::move(call), emission, oneShot)) {}
    JobSink* sink;
    std::shared_ptr<JobSink> owned;
    Job job;
  };
  static constexpr std::size_t kInPlace = 4;
  [[nodiscard]] std::size_t InPlaceCount() const noexcept { return std::min(count, kInPlace); }
  // The first InPlaceCount() hold an entry.
  std::array<Slot<Entry>, kInPlace> inPlace;
  std::vector<Entry> more;
  std::size_t count = 0;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_JOB_H_
