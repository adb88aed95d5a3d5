// Internal to the library: everything it asks of the operating system, in
// one place. linux.cpp answers with Linux's own calls (futexes,
// /proc, cgroups, prctl); windows.cpp with Windows's; and
// std.cpp with the standard library and, where present, POSIX
// threads. VORLISK_PLATFORM (CMake) picks one.
#ifndef VORLISK_SRC_PLATFORM_PLATFORM_H_
#define VORLISK_SRC_PLATFORM_PLATFORM_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "platform/clock.h"

namespace vorlisk::detail {

// The word the runner's threads sleep on. The Linux path hands its address
// to the kernel, which reads it as a plain 32-bit word.
using WaitWord = std::atomic<std::uint32_t>;
static_assert(sizeof(WaitWord) == sizeof(std::uint32_t) && WaitWord::is_always_lock_free,
              "a wait word is a lock-free 32-bit word");

// Sleeps while `word == expected`, for at most `timeout`: returns at once
// when the word already differs, and early on WakeOne/WakeAll or
// spuriously; callers re-check. A change of the word alone wakes no one, so
// the word is changed before either wake is called. Windows counts the
// timeout in whole milliseconds, rounded up, so its sleeps may be longer.
void WaitOnWord(WaitWord& word, std::uint32_t expected, Clock::duration timeout);
// Wakes one waiter, or every one.
void WakeOne(WaitWord& word) noexcept;
void WakeAll(WaitWord& word) noexcept;

// The span that two threads' writes must not share: 64 bytes on the x86-64
// and aarch64 cores the library is built for. A fixed figure rather than
// std::hardware_destructive_interference_size, whose value GCC warns may
// differ between the compilers of one program.
inline constexpr std::size_t kCacheLine = 64;

// Asks for the line at `address` to be fetched for writing: for memory that
// another core wrote last and this thread writes next, so that the fetch
// overlaps the work before it. Only a hint; nothing where none is known.
inline void PrefetchForWrite([[maybe_unused]] const void* address) noexcept {
#if defined(__GNUC__)
  __builtin_prefetch(address, 1);
#endif
}

// One round of a spin-wait loop: tells the core it is spinning.
inline void CpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  // `isb` stalls longer and is sometimes preferred on Neoverse cores; `yield`
  // is the architecture's hint. Neither has been measured on hardware: qemu
  // cannot tell them apart.
  asm volatile("yield" ::: "memory");
#else
  std::this_thread::yield();
#endif
}

// Leaves the core to another runnable thread, if one wants it.
void YieldCore() noexcept;

// Cores this process may run on: on Linux its affinity mask, lowered to its
// cgroup's CPU quota when one applies; on Windows its affinity mask;
// elsewhere the machine's count. May read files: called once, when the
// runner is made.
int AllowedCores();

// A thread as the probes below know it: the kernel's thread id and the
// clock of its CPU time on Linux; the thread id, twice, on Windows;
// elsewhere an id of the library's own.
using ThreadTag = std::int32_t;
using CpuClockTag = std::int32_t;

// The calling thread's tag, never 0, and its CPU clock (0 when unknown).
ThreadTag CurrentThreadTag() noexcept;
CpuClockTag CurrentCpuClock() noexcept;

// False where the state of a thread cannot be read; ThreadRunnable then
// always answers false, and the core judge counts busy threads instead.
bool ThreadStateKnown() noexcept;
// True when thread `tid` of this process is running or waiting for a core;
// false when it sleeps in the kernel (a lock, a condition, I/O, a sleep),
// has ended, or cannot be read. Allocates nothing.
bool ThreadRunnable(ThreadTag tid) noexcept;
// The CPU time thread `clock` has used so far, exact to the moment (on
// Windows, to the clock tick at which it is charged); -1 once the thread
// has ended, or where it cannot be read.
std::int64_t ThreadCpuNanos(CpuClockTag clock) noexcept;

// Names the calling thread (at most 15 characters), for top -H, ps -L and
// debuggers; nothing where threads have no names.
void NameThisThread(const char* name) noexcept;
// Lets the calling thread's timed sleeps end up to `nanos` late, so the
// kernel can batch their wake-ups; nothing where it cannot.
void LoosenTimerSlack(unsigned long nanos) noexcept;

// Registers fork handlers (called once, by ForkHold); nothing where there
// is no fork(). Whatever the word waits hold across fork() has its own
// handlers registered before these, so that it is taken after them and
// the library's locks' holders can still wake and wait on the way out.
void RegisterForkHandlers(void (*prepare)(), void (*inParent)(), void (*inChild)()) noexcept;

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_PLATFORM_PLATFORM_H_
