// Wakes that race with retirement: with an idle bound of zero or one
// millisecond and no spinning, workers park, get woken and retire all the
// time, so a waker that still holds a worker after the runner's lock is gone
// finds it freed. The sanitizer builds report such a touch; every build
// checks that each handler ran exactly once per emission. Wakes that race
// with arrival: a sleeper that sees its task before its wake comes may run
// it and park again while the emission that woke it still starts tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "emission.h"
#include "runner/task_runner.h"
#include "runner/tuning.h"
#include "runner_support.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using vorlisk::testing::Counter;
using namespace std::chrono_literals;

constexpr std::size_t kEmitters = 3;
constexpr std::size_t kMaxHandlers = 16;

// How long each case fires; VORLISK_WAKE_RACE_MS sets a longer run.
std::chrono::milliseconds RunTime() {
  const char* text = std::getenv("VORLISK_WAKE_RACE_MS");
  return std::chrono::milliseconds(text != nullptr ? std::strtol(text, nullptr, 10) : 1500);
}

class WakeRaceTest : public ::testing::TestWithParam<std::chrono::milliseconds> {};

TEST_P(WakeRaceTest, EachHandlerRunsOnce) {
  const RunnerSettings restore;
  detail::TaskRunner::Instance().SetTiming(0us, GetParam());
  const auto emitter = NewEmitter();
  // Shared with the handlers, so that a late task never touches a dead one.
  const auto ran = std::make_shared<Counter>();
  // Event k has k + 1 handlers.
  for (std::size_t k = 0; k < kMaxHandlers; ++k) {
    for (std::size_t i = 0; i <= k; ++i) {
      emitter->On("e" + std::to_string(k), [ran](const ValueList&) { ran->Add(); });
    }
  }

  const auto until = std::chrono::steady_clock::now() + RunTime();
  std::vector<std::size_t> expected(kEmitters, 0);
  {
    std::vector<vorlisk::testing::JoiningThread> threads;
    for (std::size_t t = 0; t < kEmitters; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand random(static_cast<std::minstd_rand::result_type>(t + 1));
        std::uniform_int_distribution<std::size_t> event(0, kMaxHandlers - 1);
        std::uniform_int_distribution<int> pause(0, 1600);
        while (std::chrono::steady_clock::now() < until) {
          const std::size_t k = event(random);
          emitter->Emit("e" + std::to_string(k));
          expected[t] += k + 1;
          std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
        }
      });
    }
  }
  std::size_t total = 0;
  for (const std::size_t count : expected) {
    total += count;
  }
  ASSERT_GT(total, 0U);
  EXPECT_TRUE(ran->WaitFor(total));
  EXPECT_EQ(ran->Get(), total);
}

INSTANTIATE_TEST_SUITE_P(Runner, WakeRaceTest, ::testing::Values(0ms, 1ms),
                         [](const ::testing::TestParamInfo<std::chrono::milliseconds>& param) {
                           return "Idle" + std::to_string(param.param.count()) + "ms";
                         });

// The only worker never blocks (an idle bound of zero), so each task given
// to it while it sleeps runs, and the worker parks again, before the batch
// that gave it ends and wakes it. Once the batch holds as many wakes as it
// has room for, all of them spent, its next task must still find the worker.
TEST(WakeArrivalTest, SpentWakesLeaveNoTaskBehind) {
  const RunnerSettings restore;
  ASSERT_TRUE(RetireAllWorkers());
  auto& runner = detail::TaskRunner::Instance();
  runner.SetKeepOneWorker(true);
  runner.SetTiming(0us, 0ms);
  const auto data = std::make_shared<const detail::Emission>(ValueList{});
  const auto ran = std::make_shared<Counter>();
  // The first task starts the worker; the next ones fill the batch's room for
  // wakes, and the last comes after that.
  constexpr std::size_t kTasks = detail::tuning::kWakesPerArrival + 2;
  detail::TaskRunner::Batch batch(runner);
  for (std::size_t i = 0; i < kTasks; ++i) {
    if (i > 0) {
      ASSERT_TRUE(WaitUntilAsleep(1)) << "the worker never slept after task " << i - 1;
    }
    batch.Start([ran](const ValueList&) { ran->Add(); }, data, /*oneShot=*/false);
    ASSERT_TRUE(ran->WaitFor(i + 1)) << "task " << i << " of the batch never ran";
  }
}

}  // namespace
}  // namespace vorlisk::reliability
