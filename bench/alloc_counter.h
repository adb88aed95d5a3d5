// A replacement global operator new that counts, while switched on, every
// allocation made by any thread of the benchmark process.
#ifndef VORLISK_BENCH_ALLOC_COUNTER_H_
#define VORLISK_BENCH_ALLOC_COUNTER_H_

#include <cstdint>

namespace vorlisk_bench {

// Counts allocations from construction until Stop(). One at a time: the
// switch is process-wide.
class AllocationCount {
 public:
  AllocationCount();
  ~AllocationCount();
  AllocationCount(const AllocationCount&) = delete;
  AllocationCount& operator=(const AllocationCount&) = delete;
  AllocationCount(AllocationCount&&) = delete;
  AllocationCount& operator=(AllocationCount&&) = delete;

  // Stops counting and returns the allocations seen since construction or
  // the last Resume().
  std::uint64_t Stop();
  // Goes on counting, adding to the running total.
  void Resume();
  std::uint64_t Total() const { return total_; }

 private:
  std::uint64_t total_ = 0;
  std::uint64_t startedAt_ = 0;
  bool running_ = false;
};

}  // namespace vorlisk_bench

#endif  // VORLISK_BENCH_ALLOC_COUNTER_H_
