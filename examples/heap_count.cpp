// A file of its own, so that no caller inlines these: GCC would then see
// the free of a block that new returned, and warn of a mismatch.
#include "heap_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::int64_t> heapBlocks{0};

}  // namespace

std::int64_t HeapBlocksInUse() { return heapBlocks.load(); }

// The count of heap blocks in use. Only the plain forms are replaced; the
// aligned ones keep the standard library's own, which frees them itself.
void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);  // NOLINT(cppcoreguidelines-no-malloc)
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  heapBlocks.fetch_add(1, std::memory_order_relaxed);
  return block;
}

void* operator new[](std::size_t size) { return operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}

void operator delete(void* block) noexcept {
  if (block != nullptr) {
    heapBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

void operator delete[](void* block) noexcept { operator delete(block); }

void operator delete(void* block, std::size_t /*size*/) noexcept { operator delete(block); }

void operator delete[](void* block, std::size_t /*size*/) noexcept { operator delete(block); }

void operator delete(void* block, const std::nothrow_t& /*tag*/) noexcept {
  operator delete(block);
}

void operator delete[](void* block, const std::nothrow_t& /*tag*/) noexcept {
  operator delete(block);
}
