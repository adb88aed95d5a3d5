// Internal to the library: what the tasks of one emission share.
#ifndef VORLISK_SRC_EMISSION_H_
#define VORLISK_SRC_EMISSION_H_

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <utility>

#include "base/block_cache.h"
#include "emission_count.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// What the tasks of one emission share. The values are declared last so they
// are destroyed first: the count learns of the emission's end only after
// every task's handler, its failure hook call and the values are gone.
struct Emission {
  explicit Emission(ValueList list) noexcept : values(std::move(list)) {}

  CountedEmission counted;
  // The event's name, for a failure hook: its characters follow the
  // emission in the same block, so they live as long as the emission.
  std::string_view name;
  ValueList values;
};

// Allocates a shared block with `extra` bytes after it, and tells `tail`
// where they begin: so the name travels with the emission in its one
// allocation, however long it is; a short name's block is reused
// (base/block_cache.h).
template <typename T>
class BlockWithTail {
 public:
  // The standard's allocator names.
  using value_type = T;  // NOLINT(readability-identifier-naming)

  BlockWithTail(std::size_t extraBytes, char** tailOut) noexcept
      : extra(extraBytes), tail(tailOut) {}
  template <typename U>
  explicit(false) BlockWithTail(const BlockWithTail<U>& other) noexcept
      : extra(other.extra), tail(other.tail) {}

  T* allocate(std::size_t count) {  // NOLINT(readability-identifier-naming)
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                  "blocks are aligned as operator new aligns");
    const std::size_t bytes = count * sizeof(T);
    void* block = TakeBlock(bytes + extra);
    *tail = static_cast<char*>(block) + bytes;  // NOLINT(*-pointer-arithmetic): the tail's start
    return static_cast<T*>(block);
  }
  // NOLINTNEXTLINE(readability-identifier-naming)
  void deallocate(T* block, std::size_t count) noexcept {
    GiveBlockBack(block, count * sizeof(T) + extra);
  }

  template <typename U>
  bool operator==(const BlockWithTail<U>& other) const noexcept {
    return extra == other.extra;
  }

 private:
  template <typename U>
  friend class BlockWithTail;
  std::size_t extra;
  // Written once, by the one allocation; never read after it.
  char** tail;
};

// Makes the emission of `event`, with a copy of its name beside it: the
// caller's characters may be gone while the tasks still run.
inline std::shared_ptr<Emission> MakeEmission(std::string_view event, ValueList values) {
  char* tail = nullptr;
  auto made = std::allocate_shared<Emission>(BlockWithTail<Emission>(event.size(), &tail),
                                             std::move(values));
  std::copy(event.begin(), event.end(), tail);
  made->name = std::string_view(tail, event.size());
  return made;
}

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_EMISSION_H_
