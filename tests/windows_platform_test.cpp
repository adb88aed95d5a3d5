// The Windows platform file's answers, checked against what Windows itself
// reports of the process and its threads.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

// Restores the process's affinity mask on every way out of a test.
class AffinityRestore {
 public:
  AffinityRestore() { GetProcessAffinityMask(GetCurrentProcess(), &saved, &system); }
  ~AffinityRestore() { SetProcessAffinityMask(GetCurrentProcess(), saved); }
  AffinityRestore(const AffinityRestore&) = delete;
  AffinityRestore& operator=(const AffinityRestore&) = delete;

  DWORD_PTR saved = 0;
  DWORD_PTR system = 0;
};

TEST(WindowsPlatformTest, AllowedCoresFollowTheAffinityMask) {
  const AffinityRestore restore;
  ASSERT_NE(restore.saved, 0U);
  EXPECT_EQ(detail::AllowedCores(), std::popcount(restore.saved));
  // Narrowed to its lowest core, the process has one, whatever the machine has.
  const DWORD_PTR lowest = restore.saved & (~restore.saved + 1);
  ASSERT_NE(SetProcessAffinityMask(GetCurrentProcess(), lowest), 0);
  EXPECT_EQ(detail::AllowedCores(), 1);
}

TEST(WindowsPlatformTest, ThreadTagsAreTheThreadIds) {
  const detail::ThreadTag own = detail::CurrentThreadTag();
  EXPECT_NE(own, 0);
  EXPECT_EQ(static_cast<DWORD>(own), GetCurrentThreadId());
  std::promise<detail::ThreadTag> other;
  std::thread([&other] { other.set_value(detail::CurrentThreadTag()); }).join();
  EXPECT_NE(other.get_future().get(), own);
}

// Wine counts no thread's cycles, so the CPU clock is unknown there; the
// times behind it are read by thread id all the same.
TEST(WindowsPlatformTest, CpuTimeIsReadWhileTheThreadLives) {
  EXPECT_EQ(detail::ThreadCpuNanos(0), -1);
  const detail::CpuClockTag clock = detail::CurrentCpuClock();
  if (clock != 0) {
    EXPECT_GE(detail::ThreadCpuNanos(clock), 0);
  }
  const auto own = static_cast<detail::CpuClockTag>(GetCurrentThreadId());
  EXPECT_GE(detail::ThreadCpuNanos(own), 0);
  std::promise<detail::CpuClockTag> ended;
  std::thread([&ended] {
    ended.set_value(static_cast<detail::CpuClockTag>(GetCurrentThreadId()));
  }).join();
  EXPECT_EQ(detail::ThreadCpuNanos(ended.get_future().get()), -1);
  EXPECT_FALSE(detail::ThreadStateKnown());
}

TEST(WindowsPlatformTest, WorkersAreNamed) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const auto getDescription = reinterpret_cast<GetDescription>(reinterpret_cast<void (*)()>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  if (getDescription == nullptr) {
    GTEST_SKIP() << "this Windows has no thread descriptions";
  }
  const auto emitter = NewEmitter();
  const auto name = std::make_shared<std::promise<std::wstring>>();
  emitter->Once("e", [name, getDescription](const ValueList&) {
    PWSTR description = nullptr;
    std::wstring read;
    if (SUCCEEDED(getDescription(GetCurrentThread(), &description))) {
      read = description;
      LocalFree(description);
    }
    name->set_value(read);
  });
  auto worker = name->get_future();
  emitter->Emit("e");
  ASSERT_EQ(worker.wait_for(testing::kPatience), std::future_status::ready);
  EXPECT_EQ(worker.get(), L"vorlisk-worker");
}

}  // namespace
}  // namespace vorlisk
