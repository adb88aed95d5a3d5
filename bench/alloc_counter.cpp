/*
 * Replaces the global allocation functions with ones that go through malloc or aligned_alloc and,
 * while a switch is on, add one to a shared counter. AllocationCount flips the switch in Resume()
 * and Stop(), and takes a span's count as the difference between two readings of the counter,
 * which is never reset. Calls must alternate, starting with the constructor's Resume(): a second
 * Stop() in a row would add the same span again.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace vorlisk_bench {
namespace {

// Off by default, so the timing benchmarks pay one relaxed load of a line
// that is never written while they run, and no shared counter traffic.
std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

// Must not allocate through operator new itself, or it would call itself without end.
void Note() noexcept {
  if (counting.load(std::memory_order_relaxed)) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

void* Allocate(std::size_t size) noexcept {
  Note();
  // malloc(0) may return null, which the throwing forms of new would take for failure, so zero
  // bytes become one.
  return std::malloc(size == 0 ? 1 : size);
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  Note();
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants the size to be a multiple of the alignment.
  const std::size_t rounded = (size + align - 1) / align * align;
  // 20 bytes aligned to 16 become 32; size 0 rounds to 0 and is raised to one full alignment.
  return std::aligned_alloc(align, rounded == 0 ? align : rounded);
}

}  // namespace

AllocationCount::AllocationCount() { Resume(); }

// The check keeps an already stopped count from being stopped twice.
AllocationCount::~AllocationCount() {
  if (running_) {
    Stop();
  }
}

// Switches off before reading, so what the caller allocates next stays out. Returns the sum of all
// spans: spans of 5 and then 3 give 5, then 8.
std::uint64_t AllocationCount::Stop() {
  counting.store(false, std::memory_order_seq_cst);
  running_ = false;
  total_ += allocations.load(std::memory_order_relaxed) - startedAt_;
  return total_;
}

void AllocationCount::Resume() {
  // The baseline is read while counting is still off, so it precedes the span's first allocation.
  startedAt_ = allocations.load(std::memory_order_relaxed);
  running_ = true;
  counting.store(true, std::memory_order_seq_cst);
}

}  // namespace vorlisk_bench

void* operator new(std::size_t size) {
  if (void* block = vorlisk_bench::Allocate(size)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = vorlisk_bench::Allocate(size)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return vorlisk_bench::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return vorlisk_bench::Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* block = vorlisk_bench::AllocateAligned(size, alignment)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* block = vorlisk_bench::AllocateAligned(size, alignment)) {
    return block;
  }
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return vorlisk_bench::AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return vorlisk_bench::AllocateAligned(size, alignment);
}

// free takes blocks from both malloc and aligned_alloc, so the sized and aligned forms can ignore
// their extra arguments.
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { std::free(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(block);
}
