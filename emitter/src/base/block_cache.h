// Internal to the library: small blocks that go back to the thread that made
// them.
//
// An emission's block is made on the emitting thread and let go on whichever
// thread ends its last run: a worker, or the thread that drains a Loop. With
// the plain allocator, that free and the emitting thread's next allocation
// meet in the allocator's arena from two threads, every emission, and on a
// machine whose cores are far apart that hand-over costs more than the rest
// of a send to a Loop. Here each thread has a home for the blocks it makes:
// a block let go on its own thread goes on the home's own list; one let go
// elsewhere goes on the home's return stack, with one compare-and-swap, and
// the owner takes that stack whole when its own list runs out.
#ifndef VORLISK_SRC_BASE_BLOCK_CACHE_H_
#define VORLISK_SRC_BASE_BLOCK_CACHE_H_

#include <cstddef>

namespace vorlisk::detail {

// The largest block kept for reuse (an emission whose event name has up to
// about 64 characters); a larger one comes from operator new and
// goes back to it.
inline constexpr std::size_t kCachedBlockBytes = 160;

// Idle blocks a home keeps on its return stack, when it takes its returned
// ones, or as its own thread lets go of its own: the rest go back to
// operator delete, on the home's own thread where it can, else on the
// returning one. What a thread keeps idle is then bounded (own list and
// stack together, about 90 KB) however far ahead of its runs it emitted,
// even once it has gone quiet. Fewer let the stack overflow while its owner
// is still emitting: a thread that emits ahead of its workers and falls
// back again had a sixth of its blocks freed on the workers and made anew,
// each time under the allocator's lock of its own arena, which both sides
// then waited for (bench/RESULTS.md, "The block cache's bound").
inline constexpr std::size_t kMostIdleBlocks = 256;

// At least `bytes`, aligned as operator new aligns. May throw std::bad_alloc.
[[nodiscard]] void* TakeBlock(std::size_t bytes);
// Lets go of what TakeBlock(bytes) returned, on any thread.
void GiveBlockBack(void* block, std::size_t bytes) noexcept;

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_BASE_BLOCK_CACHE_H_
