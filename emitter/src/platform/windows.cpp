// The platform on Windows: WaitOnAddress, the process's affinity mask,
// thread ids and descriptions. Windows has no fork(), and the library reads
// no thread's state here, so the core judge counts busy threads instead.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "platform/platform.h"

namespace vorlisk::detail {
namespace {

// WaitOnAddress counts whole milliseconds; a shorter wait would return at
// once and turn its caller's sleep into a spin, so it is rounded up.
constexpr auto kLongestWait = std::chrono::hours(1);

DWORD WaitMillis(Clock::duration timeout) noexcept {
  const auto clamped = std::clamp<Clock::duration>(timeout, Clock::duration::zero(), kLongestWait);
  return static_cast<DWORD>(std::chrono::ceil<std::chrono::milliseconds>(clamped).count());
}

// SetThreadDescription came with Windows 10 1607 and is missing from
// mingw-w64's headers: looked up, so the library still loads without it.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetDescription FindSetDescription() noexcept {
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) {
    return nullptr;
  }
  // Through void (*)(), the cast GCC accepts between unrelated function types.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): GetProcAddress's own idiom
  return reinterpret_cast<SetDescription>(
      // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetThreadDescription")));
}

// Kernel and user time of thread `id`, in 100 ns units; false once the
// thread has ended or where it cannot be opened.
bool ReadThreadTimes(DWORD id, ULONGLONG& units) noexcept {
  HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
  if (thread == nullptr) {
    return false;
  }
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  const bool read = WaitForSingleObject(thread, 0) == WAIT_TIMEOUT &&
                    GetThreadTimes(thread, &created, &exited, &kernel, &user) != 0;
  CloseHandle(thread);
  const auto join = [](const FILETIME& time) {
    return (ULONGLONG{time.dwHighDateTime} << 32U) | time.dwLowDateTime;
  };
  units = join(kernel) + join(user);
  return read;
}

}  // namespace

void WaitOnWord(WaitWord& word, std::uint32_t expected, Clock::duration timeout) {
  WaitOnAddress(&word, &expected, sizeof expected, WaitMillis(timeout));
}

void WakeOne(WaitWord& word) noexcept { WakeByAddressSingle(&word); }

void WakeAll(WaitWord& word) noexcept { WakeByAddressAll(&word); }

void YieldCore() noexcept { SwitchToThread(); }

int AllowedCores() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // A process whose threads span processor groups (more than 64 logical
  // processors) is given zero masks: it may then use every active one.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    return std::max(1, std::popcount(process));
  }
  const DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (active != 0) {
    return static_cast<int>(active);
  }
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

// Thread ids are never 0 and are not reused while the thread lives.
ThreadTag CurrentThreadTag() noexcept { return static_cast<ThreadTag>(GetCurrentThreadId()); }

// Where the system does not count the thread's cycles (Wine reads none),
// its CPU time is taken as unknown, as the standard path has it.
CpuClockTag CurrentCpuClock() noexcept {
  ULONG64 cycles = 0;
  if (QueryThreadCycleTime(GetCurrentThread(), &cycles) == 0 || cycles == 0) {
    return 0;
  }
  return static_cast<CpuClockTag>(GetCurrentThreadId());
}

bool ThreadStateKnown() noexcept { return false; }

bool ThreadRunnable(ThreadTag /*tid*/) noexcept { return false; }

// Windows charges a thread's times at its clock tick, so this is exact to a
// tick rather than to the moment; unused while ThreadStateKnown is false.
std::int64_t ThreadCpuNanos(CpuClockTag clock) noexcept {
  ULONGLONG units = 0;
  if (clock == 0 || !ReadThreadTimes(static_cast<DWORD>(clock), units)) {
    return -1;
  }
  return static_cast<std::int64_t>(units) * 100;
}

void NameThisThread(const char* name) noexcept {
  static const SetDescription setDescription = FindSetDescription();
  if (setDescription == nullptr) {
    return;
  }
  // The library's names are ASCII and at most 15 characters.
  const std::string_view text(name);
  std::array<wchar_t, 16> wide{};
  for (std::size_t at = 0; at < std::min(text.size(), wide.size() - 1); ++at) {
    wide.at(at) = static_cast<wchar_t>(static_cast<unsigned char>(text[at]));
  }
  setDescription(GetCurrentThread(), wide.data());
}

void LoosenTimerSlack(unsigned long /*nanos*/) noexcept {}

void RegisterForkHandlers(void (* /*prepare*/)(), void (* /*inParent*/)(),
                          void (* /*inChild*/)()) noexcept {}

}  // namespace vorlisk::detail
