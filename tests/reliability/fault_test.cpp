// Faults around the tasks of Emit: thread starts that fail, handlers and
// hooks that throw, and an emitter released while its tasks still run.
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runner/task_runner.h"
#include "runner_support.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using vorlisk::testing::Counter;
using vorlisk::testing::Gate;
using vorlisk::testing::kPatience;

using detail::TaskRunner;
using namespace std::chrono_literals;

Callback CountingHandler(Counter& counter) {
  return [&counter](const ValueList&) { counter.Add(); };
}

// For tasks queued behind a held worker: they run whenever it comes free,
// which after a failed assertion is once the test has ended.
Callback CountingHandler(std::shared_ptr<Counter> counter) {
  return [counter = std::move(counter)](const ValueList&) { counter->Add(); };
}

TEST(ThreadStartFailureTest, TasksWaitForTheLastWorker) {
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  const auto emitter = NewEmitter();

  // One worker, held busy, and no thread can be started beside it.
  const auto release = std::make_shared<Gate>();
  ASSERT_TRUE(HoldTheOnlyWorker(*emitter, release));
  runner.SetFailThreadStarts(true);

  const auto persistent = std::make_shared<Counter>();
  const auto once = std::make_shared<Counter>();
  for (int i = 0; i < 3; ++i) {
    emitter->On("work", CountingHandler(persistent));
  }
  for (int i = 0; i < 2; ++i) {
    emitter->Once("work", CountingHandler(once));
  }
  ASSERT_NO_THROW(emitter->Emit("work"));
  ASSERT_NO_THROW(emitter->Emit("work"));
  // The one-shots went to the queue with the first emission.
  emitter->EmitSync("work");
  EXPECT_EQ(persistent->Get(), 3U);
  EXPECT_EQ(once->Get(), 0U);

  release->Open();
  EXPECT_TRUE(persistent->WaitFor(9));
  EXPECT_TRUE(once->WaitFor(2));
  EXPECT_EQ(runner.WorkerCount(), 1U);
  emitter->EmitSync("work");
  EXPECT_EQ(persistent->Get(), 12U);
  EXPECT_EQ(once->Get(), 2U);
}

TEST(ThreadStartFailureTest, NoWorkerThrowsConsumesNothing) {
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  ASSERT_TRUE(RetireAllWorkers());
  runner.SetFailThreadStarts(true);
  const auto emitter = NewEmitter();
  Counter persistent;
  Counter once;
  emitter->On("work", CountingHandler(persistent));
  emitter->On("work", CountingHandler(persistent));
  emitter->Once("work", CountingHandler(once));
  emitter->Once("work", CountingHandler(once));

  EXPECT_THROW(emitter->Emit("work", 1), std::system_error);
  EXPECT_THROW(emitter->Emit("work", 2), std::system_error);
  // Tasks never taken are never waited for.
  EXPECT_TRUE(emitter->WaitForTasks(0ns));
  EXPECT_EQ(runner.WorkerCount(), 0U);
  EXPECT_EQ(persistent.Get(), 0U);
  EXPECT_EQ(once.Get(), 0U);

  runner.SetFailThreadStarts(false);
  emitter->Emit("work", 3);
  EXPECT_TRUE(persistent.WaitFor(2));
  EXPECT_TRUE(once.WaitFor(2));
  emitter->EmitSync("work");
  EXPECT_EQ(persistent.Get(), 4U);
  EXPECT_EQ(once.Get(), 2U);
}

TEST(ThreadStartFailureTest, TaskStartsOnRecovery) {
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  const auto emitter = NewEmitter();

  // The only worker waits for the queued task: left queued until a worker
  // frees up, the two would wait on each other.
  const auto queuedRan = std::make_shared<Gate>();
  ASSERT_TRUE(HoldTheOnlyWorker(*emitter, queuedRan));
  runner.SetFailThreadStarts(true);
  // Another emitter, so that its count holds the queued task alone.
  const auto queuedOn = NewEmitter();
  queuedOn->Once("queued", [queuedRan](const ValueList&) { queuedRan->Open(); });
  ASSERT_NO_THROW(queuedOn->Emit("queued"));
  // Past the bound, starts are tried and fail; the task keeps waiting, and
  // counts as unfinished.
  EXPECT_FALSE(queuedOn->WaitForTasks(20ms));
  EXPECT_FALSE(queuedRan->IsOpen());
  // Nothing else is emitted: the runner itself tries again.
  runner.SetFailThreadStarts(false);
  EXPECT_TRUE(queuedOn->WaitForTasks(5s));
  EXPECT_TRUE(queuedRan->IsOpen());
}

class TaskFailureTest : public ::testing::Test {
 protected:
  ~TaskFailureTest() override { SetTaskFailureHandler({}); }
};

TEST_F(TaskFailureTest, FailuresReachTheHookEmitterGoesOn) {
  std::mutex mutex;
  std::vector<std::string> seen;
  Counter hooked;
  SetTaskFailureHandler([&](std::exception_ptr failure) {
    std::string what;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      what = error.what();
    } catch (int code) {
      what = "int " + std::to_string(code);
    }
    {
      const std::scoped_lock guard(mutex);
      seen.push_back(what);
    }
    hooked.Add();
  });
  const auto emitter = NewEmitter();
  Counter fine;
  emitter->On("e", [](const ValueList& data) {
    if (std::any_cast<int>(data[0]) == 1) {
      throw std::runtime_error("boom");
    }
    throw 42;
  });
  emitter->On("e", CountingHandler(fine));

  emitter->Emit("e", 1);
  ASSERT_TRUE(hooked.WaitFor(1));
  emitter->Emit("e", 2);
  ASSERT_TRUE(hooked.WaitFor(2));
  ASSERT_TRUE(fine.WaitFor(2));
  {
    const std::scoped_lock guard(mutex);
    EXPECT_EQ(seen, (std::vector<std::string>{"boom", "int 42"}));
  }
}

TEST_F(TaskFailureTest, ThrowingOrMissingHookIsHarmless) {
  Counter hookCalls;
  SetTaskFailureHandler([&](std::exception_ptr) {
    hookCalls.Add();
    throw std::logic_error("the hook fails too");
  });
  const auto emitter = NewEmitter();
  Counter fine;
  emitter->On("e", [](const ValueList&) { throw std::runtime_error("boom"); });
  emitter->On("e", CountingHandler(fine));
  for (std::size_t round = 1; round <= 3; ++round) {
    emitter->Emit("e");
    ASSERT_TRUE(hookCalls.WaitFor(round));
    ASSERT_TRUE(fine.WaitFor(round));
  }

  SetTaskFailureHandler({});
  emitter->Emit("e");
  emitter->Emit("e");
  EXPECT_TRUE(fine.WaitFor(5));
  EXPECT_EQ(hookCalls.Get(), 3U);
}

TEST(LifetimeTest, TasksFinishAfterTheEmitterIsReleased) {
  auto emitter = NewEmitter();
  const std::weak_ptr<EventEmitter> watch = emitter;
  // Shared with the handlers, which wait: a failed assertion ends the test
  // before it lets them go.
  const auto started = std::make_shared<Counter>();
  const auto finished = std::make_shared<Counter>();
  const auto release = std::make_shared<Gate>();
  const auto handler = [started, finished, release, watch](const ValueList& data) {
    started->Add();
    release->WaitFor();
    // Nothing here may point into the emitter that is gone by now.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(std::any_cast<const std::string&>(data[0]), "payload");
    EXPECT_EQ(std::any_cast<const std::vector<int>&>(data[1]).size(), 1000U);
    finished->Add();
  };
  for (int i = 0; i < 4; ++i) {
    emitter->On("e", handler);
  }
  emitter->Once("e", handler);
  emitter->Emit("e", std::string("payload"), std::vector<int>(1000, 7));
  ASSERT_TRUE(started->WaitFor(5));
  emitter.reset();
  ASSERT_TRUE(watch.expired());
  release->Open();
  EXPECT_TRUE(finished->WaitFor(5));
}

// The last reference travels in the value list, so the emitter dies on a
// task's thread, after the last handler has used it.
TEST(LifetimeTest, TheLastReferenceCanDieOnATask) {
  Gate destroyed;
  class Sentinel {
   public:
    explicit Sentinel(Gate& gate) : gate_(gate) {}
    ~Sentinel() { gate_.Open(); }
    Sentinel(const Sentinel&) = delete;
    Sentinel& operator=(const Sentinel&) = delete;
    Sentinel(Sentinel&&) = delete;
    Sentinel& operator=(Sentinel&&) = delete;

   private:
    Gate& gate_;
  };
  auto emitter = NewEmitter();
  Counter ran;
  // Owned by the handler alone: it dies with the emitter's handler table.
  emitter->On("e", [sentinel = std::make_shared<Sentinel>(destroyed), &ran](const ValueList& data) {
    const auto self = std::any_cast<std::shared_ptr<EventEmitter>>(data[0]);
    // A task may use its emitter freely.
    self->On("later", [](const ValueList&) {});
    self->EmitSync("later");
    ran.Add();
  });
  emitter->On("e", CountingHandler(ran));
  emitter->Emit("e", emitter);
  emitter.reset();
  EXPECT_TRUE(ran.WaitFor(2));
  EXPECT_TRUE(destroyed.WaitFor());
}

}  // namespace
}  // namespace vorlisk::reliability
