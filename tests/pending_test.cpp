// What waits, as a producer sees it: PendingTasks on an emitter, and the
// in-order runs and tasks that ReadRunnerStats counts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kPatience;

// True once `done()` holds, looking again after each yield, until the
// patience runs out: for figures that settle just after the tasks end.
template <typename Done>
bool Settles(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return done();
    }
    std::this_thread::yield();
  }
  return true;
}

enum class Kind { kConcurrent, kOnce, kInOrder };

struct PendingCase {
  std::string_view name;
  Kind kind;
  std::size_t handlers;
  std::size_t emissions;
};

void PrintTo(const PendingCase& shape, std::ostream* out) { *out << shape.name; }

class PendingTasksTest : public ::testing::TestWithParam<PendingCase> {};

// Every run counts from Emit until its handler has returned, whether it is
// running, waiting for a worker or waiting behind an in-order run.
TEST_P(PendingTasksTest, CountsUntilReturned) {
  const PendingCase& shape = GetParam();
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  const auto entered = std::make_shared<Counter>();
  const Callback blocking = [release, entered](const ValueList&) {
    entered->Add();
    release->WaitFor();
  };
  for (std::size_t handler = 0; handler < shape.handlers; ++handler) {
    if (shape.kind == Kind::kConcurrent) {
      emitter->On("e", blocking);
    } else if (shape.kind == Kind::kInOrder) {
      emitter->On("e", blocking, Delivery::kInOrder);
    }
  }
  for (std::size_t emission = 0; emission < shape.emissions; ++emission) {
    if (shape.kind == Kind::kOnce) {
      for (std::size_t handler = 0; handler < shape.handlers; ++handler) {
        emitter->Once("e", blocking);
      }
    }
    emitter->Emit("e");
  }
  const std::size_t runs = shape.handlers * shape.emissions;
  // No run can finish before the gate opens, so the count is exact.
  EXPECT_EQ(emitter->PendingTasks(), runs);
  const std::size_t running = shape.kind == Kind::kInOrder ? shape.handlers : runs;
  ASSERT_TRUE(entered->WaitFor(running));
  EXPECT_EQ(emitter->PendingTasks(), runs);
  release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  EXPECT_EQ(emitter->PendingTasks(), 0U);
  EXPECT_EQ(entered->Get(), runs);
}

INSTANTIATE_TEST_SUITE_P(Runs, PendingTasksTest,
                         ::testing::Values(PendingCase{"Concurrent", Kind::kConcurrent, 2, 3},
                                           PendingCase{"Once", Kind::kOnce, 3, 2},
                                           PendingCase{"InOrder", Kind::kInOrder, 1, 5},
                                           PendingCase{"TwoInOrder", Kind::kInOrder, 2, 4}),
                         [](const ::testing::TestParamInfo<PendingCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(PendingTasksCountTest, ThrowingRunCountsUntilHookReturns) {
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  const auto hooked = std::make_shared<Counter>();
  emitter->SetTaskFailureHandler([release, hooked](std::exception_ptr) {
    hooked->Add();
    release->WaitFor();
  });
  emitter->On("e", [](const ValueList&) { throw std::runtime_error("fails"); });
  emitter->Emit("e");
  ASSERT_TRUE(hooked->WaitFor(1));
  EXPECT_EQ(emitter->PendingTasks(), 1U);
  release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  EXPECT_EQ(emitter->PendingTasks(), 0U);
}

TEST(PendingTasksCountTest, CountsOnlyItsOwnEmittersRuns) {
  const auto held = NewEmitter();
  const auto other = NewEmitter();
  const auto release = std::make_shared<Gate>();
  held->On("e", [release](const ValueList&) { release->WaitFor(); });
  other->On("e", [](const ValueList&) {});
  held->Emit("e");
  other->Emit("e");
  ASSERT_TRUE(other->WaitForTasks(kPatience));
  EXPECT_EQ(other->PendingTasks(), 0U);
  EXPECT_EQ(held->PendingTasks(), 1U);
  release->Open();
  ASSERT_TRUE(held->WaitForTasks(kPatience));
  EXPECT_EQ(held->PendingTasks(), 0U);
}

// The emitter's count, and its failure hook with it, lives as long as the
// last of its runs, on a worker or in a loop, however soon the emitter goes;
// the sanitizers' builds also see it freed once, after the last.
TEST(PendingTasksCountTest, RunsOutliveTheirEmitter) {
  constexpr std::size_t kEmissions = 3;
  const auto failures = std::make_shared<Counter>();
  const auto release = std::make_shared<Gate>();
  Loop loop;
  {
    const auto emitter = NewEmitter();
    emitter->SetTaskFailureHandler([failures](std::exception_ptr) { failures->Add(); });
    emitter->On("worker", [release](const ValueList&) {
      release->WaitFor();
      throw std::runtime_error("fails on a worker");
    });
    emitter->On(
        "loop", [](const ValueList&) { throw std::runtime_error("fails in a loop"); }, loop);
    for (std::size_t emission = 0; emission < kEmissions; ++emission) {
      emitter->Emit("worker");
      emitter->Emit("loop");
    }
  }
  EXPECT_EQ(loop.RunPending(), kEmissions);
  release->Open();
  EXPECT_TRUE(failures->WaitFor(2 * kEmissions));
}

// The runs behind a running in-order run wait for it, not for a worker:
// they show in a field of their own, and TasksStarted counts the one task
// that runs them all.
TEST(RunnerStatsInOrderTest, WaitingRunsCountApartFromTasks) {
  constexpr std::size_t kEmissions = 6;
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  const auto entered = std::make_shared<Counter>();
  emitter->On(
      "e",
      [release, entered](const ValueList&) {
        entered->Add();
        release->WaitFor();
      },
      Delivery::kInOrder);
  const RunnerStats before = ReadRunnerStats();
  for (std::size_t emission = 0; emission < kEmissions; ++emission) {
    emitter->Emit("e");
  }
  ASSERT_TRUE(entered->WaitFor(1));
  const RunnerStats held = ReadRunnerStats();
  EXPECT_EQ(held.InOrderWaiting - before.InOrderWaiting, kEmissions - 1);
  EXPECT_EQ(held.TasksStarted - before.TasksStarted, 1U);
  release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  EXPECT_EQ(entered->Get(), kEmissions);
  // The batch is told as run just after its last run has let go.
  EXPECT_TRUE(Settles([&] { return ReadRunnerStats().InOrderWaiting == before.InOrderWaiting; }))
      << ReadRunnerStats().InOrderWaiting << " still counted as waiting";
}

// A run handed to an executor counts from Emit until it has run or been
// dropped, as WaitForTasks counts it; one the executor refused never counts
// once Emit has returned.
TEST(PendingTasksCountTest, CountsJobsUntilRunOrDropped) {
  const auto emitter = NewEmitter();
  const auto failures = std::make_shared<Counter>();
  emitter->SetTaskFailureHandler([failures](std::exception_ptr) { failures->Add(); });
  auto loop = std::make_unique<Loop>();
  std::vector<Job> kept;
  emitter->On(
      "loop", [](const ValueList&) {}, *loop);
  emitter->On(
      "kept", [](const ValueList&) {},
      Executor([&kept](Job job) { kept.push_back(std::move(job)); }));
  emitter->On(
      "refused", [](const ValueList&) {},
      Executor([](Job) { throw std::runtime_error("refused"); }));

  emitter->Emit("loop");
  emitter->Emit("loop");
  emitter->Emit("kept");
  EXPECT_EQ(emitter->PendingTasks(), 3U);
  EXPECT_FALSE(emitter->WaitForTasks(std::chrono::nanoseconds::zero()));
  EXPECT_EQ(loop->RunPending(), 2U);
  EXPECT_EQ(emitter->PendingTasks(), 1U);
  kept.front()();
  EXPECT_EQ(emitter->PendingTasks(), 0U);

  emitter->Emit("refused");
  EXPECT_EQ(emitter->PendingTasks(), 0U);
  emitter->Emit("loop");
  EXPECT_EQ(emitter->PendingTasks(), 1U);
  loop.reset();  // drops the waiting job
  EXPECT_EQ(emitter->PendingTasks(), 0U);
  EXPECT_TRUE(emitter->WaitForTasks(std::chrono::nanoseconds::zero()));
  EXPECT_EQ(failures->Get(), 2U);  // the refusal and the dropped job
}

}  // namespace
}  // namespace vorlisk
