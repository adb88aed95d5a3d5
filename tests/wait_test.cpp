// WaitForTasks: what it waits for, what it makes visible, and when it refuses.
#include <gtest/gtest.h>

#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using testing::Counter;
using testing::Gate;
using testing::kPatience;
using namespace std::chrono_literals;

// A handler that blocks its task until `release` opens (or gives up).
Callback Blocking(const std::shared_ptr<Gate>& release) {
  // The task shares ownership of the gate, which therefore outlives a test that ends first. The
  // result is ignored: after kPatience the handler returns just as if the gate had opened.
  return [release](const ValueList&) { release->WaitFor(); };
}

// Gives every pair of emission and handler its own slot, so the tasks need no lock among
// themselves and the wait alone has to order their writes before the reads.
TEST(WaitForTasksTest, PlainWritesOfEveryTaskAreVisible) {
  constexpr std::size_t kEmissions = 64;
  constexpr std::size_t kPerEmission = 3;
  const auto emitter = NewEmitter();
  // Plain ints: ThreadSanitizer reports the reads below unless every write
  // happens before the wait returns.
  const auto slots = std::make_shared<std::vector<int>>(kEmissions * kPerEmission);
  const auto writer = [slots](std::size_t k) {
    return [slots, k](const ValueList& values) {
      // Emission 2 with k = 1 lands in slot 2 * 3 + 1 = 7. Incrementing rather than storing 1
      // makes a handler that ran twice show up as 2.
      ++(*slots)[std::any_cast<std::size_t>(values[0]) * kPerEmission + k];
    };
  };
  emitter->On("e", writer(0));
  emitter->On("e", writer(1));
  for (std::size_t i = 0; i < kEmissions; ++i) {
    // Registered anew before each emission, since a one-shot serves one emission. Each Emit thus
    // finds three handlers, which fills the kPerEmission slots.
    emitter->Once("e", writer(2));
    emitter->Emit("e", i);
  }
  // An ASSERT, because after a timeout tasks could still be writing the slots read below.
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  for (std::size_t i = 0; i < slots->size(); ++i) {
    EXPECT_EQ((*slots)[i], 1) << "slot " << i;
  }
}

// Each task emits the next link before it ends, so the wait has to cover tasks that did not exist
// when it began.
TEST(WaitForTasksTest, ChainFromTasksIsWaitedForWhole) {
  constexpr std::size_t kDepth = 40;
  const auto emitter = NewEmitter();
  const auto reached = std::make_shared<std::vector<int>>(kDepth);
  // Weak: the emitter's own handler must not keep it alive.
  emitter->On("link", [weak = std::weak_ptr(emitter), reached](const ValueList& values) {
    const auto depth = std::any_cast<std::size_t>(values[0]);
    (*reached)[depth] = 1;
    // The locked pointer keeps the emitter alive during Emit. The last emission carries depth 39,
    // since 39 + 1 is no longer below kDepth.
    if (const auto self = weak.lock(); self && depth + 1 < kDepth) {
      self->Emit("link", depth + 1);
    }
  });
  // The type matters: a plain 0 would be stored as int, and the handler's any_cast to std::size_t
  // would throw.
  emitter->Emit("link", std::size_t{0});
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  for (std::size_t depth = 0; depth < kDepth; ++depth) {
    EXPECT_EQ((*reached)[depth], 1) << "depth " << depth;
  }
}

TEST(WaitForTasksTest, TimedWaitGivesUpWhileATaskBlocks) {
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  emitter->Once("block", Blocking(release));
  emitter->Emit("block");
  // A zero timeout only polls. The task must count as pending from the moment Emit returns,
  // whether or not it has started running.
  EXPECT_FALSE(emitter->WaitForTasks(0ns));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(emitter->WaitForTasks(30ms));
  // Only the lower bound is checked, as a busy machine may return later than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 30ms);
  release->Open();
  // Also shows that the waits that gave up left the emitter able to complete a later one.
  EXPECT_TRUE(emitter->WaitForTasks(kPatience));
}

TEST(WaitForTasksTest, AnotherEmittersTaskDoesNotHoldTheWait) {
  const auto emitter = NewEmitter();
  const auto other = NewEmitter();
  const auto release = std::make_shared<Gate>();
  other->On("block", Blocking(release));
  // Started by a handler of this emitter, the task is still the other's.
  emitter->On("e", [other](const ValueList&) { other->Emit("block"); });
  emitter->Emit("e");
  // Once this returns, the handler has already called other->Emit, so the next check cannot run
  // too early.
  EXPECT_TRUE(emitter->WaitForTasks(kPatience));
  // The gate is still closed and the other emitter's task pending, which proves the wait above did
  // not depend on it.
  EXPECT_FALSE(other->WaitForTasks(0ns));
  release->Open();
  EXPECT_TRUE(other->WaitForTasks(kPatience));
}

TEST(WaitForTasksTest, WithoutTasksReturnsAtOnce) {
  const auto emitter = NewEmitter();
  EXPECT_TRUE(emitter->WaitForTasks(0ns));
  emitter->On("sync", [](const ValueList&) {});
  emitter->Once("sync", [](const ValueList&) {});
  // Runs both handlers on the calling thread and uses up the one-shot, so no task is left for the
  // zero timeout below to find.
  emitter->EmitSync("sync");
  EXPECT_TRUE(emitter->WaitForTasks(0ns));
  emitter->Emit("nobody", 1);
  emitter->Emit("sync");  // its one-shot is gone, its persistent handler stays
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  // An event without handlers must leave nothing pending, or the poll that follows would fail.
  emitter->Emit("nobody");
  EXPECT_TRUE(emitter->WaitForTasks(0ns));
  emitter->WaitForTasks();
}

TEST(WaitForTasksTest, RefusedFromItsOwnHandlers) {
  const auto emitter = NewEmitter();
  const auto other = NewEmitter();
  // 0: timed from a task, 1: untimed from EmitSync, 2: timed from EmitSync
  // nested in a task; 3 counts waits on another emitter, which are allowed.
  const auto outcomes = std::make_shared<std::array<Counter, 4>>();
  // Tells whether the wait threw std::logic_error. A wait that returns normally, even by timing
  // out, gives false, and other exceptions pass through.
  const auto refused = [](auto wait) {
    try {
      wait();
    } catch (const std::logic_error&) {
      return true;
    }
    return false;
  };
  emitter->On("task", [weak = std::weak_ptr(emitter), other, outcomes, refused](const ValueList&) {
    const auto self = weak.lock();
    if (self && refused([&] { static_cast<void>(self->WaitForTasks(kPatience)); })) {
      (*outcomes)[0].Add();
    }
    if (self) {
      // EmitSync keeps the "nested" handler on this task's thread, so its wait would be waiting
      // for the very task it runs in.
      self->EmitSync("nested");
    }
    if (other->WaitForTasks(kPatience)) {
      (*outcomes)[3].Add();
    }
  });
  // Capturing the test's locals by reference works because "sync" is raised only through EmitSync,
  // within the test body.
  emitter->On("sync", [&](const ValueList&) {
    if (refused([&] { emitter->WaitForTasks(); })) {
      (*outcomes)[1].Add();
    }
  });
  emitter->On("nested", [weak = std::weak_ptr(emitter), outcomes, refused](const ValueList&) {
    if (const auto self = weak.lock();
        self && refused([&] { static_cast<void>(self->WaitForTasks(kPatience)); })) {
      (*outcomes)[2].Add();
    }
  });
  other->On("quick", [](const ValueList&) {});
  other->Emit("quick");
  emitter->EmitSync("sync");
  emitter->Emit("task");
  // Settles the counters written from the task before they are read; the "sync" one was written
  // during EmitSync.
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  for (std::size_t i = 0; i < outcomes->size(); ++i) {
    EXPECT_EQ((*outcomes)[i].Get(), 1U) << "outcome " << i;
  }
}

class WaitForFailuresTest : public ::testing::Test {
 protected:
  ~WaitForFailuresTest() override { SetTaskFailureHandler({}); }
};

TEST_F(WaitForFailuresTest, HookCallsEndBeforeTheWait) {
  constexpr int kFailures = 8;
  const auto emitter = NewEmitter();
  const auto reported = std::make_shared<std::vector<int>>(kFailures);
  const auto entered = std::make_shared<Counter>();
  const auto release = std::make_shared<Gate>();
  SetTaskFailureHandler([reported, entered, release](const std::exception_ptr& failure) {
    // Held until the test lets go, so a wait that ended with the handler
    // rather than with its hook shows.
    entered->Add();
    release->WaitFor();
    try {
      std::rethrow_exception(failure);
    } catch (int index) {
      (*reported)[static_cast<std::size_t>(index)] = 1;
    }
  });
  emitter->On("fail", [](const ValueList& values) { throw std::any_cast<int>(values[0]); });
  for (int i = 0; i < kFailures; ++i) {
    emitter->Emit("fail", i);
  }
  // Opened however the test ends, so that no hook holds a worker past it.
  const struct Releaser {
    std::shared_ptr<Gate> gate;
    ~Releaser() { gate->Open(); }
  } releaser{release};
  ASSERT_TRUE(entered->WaitFor(kFailures));
  // Every handler has thrown and every hook is held: no wait may end now.
  EXPECT_FALSE(emitter->WaitForTasks(0ns));
  EXPECT_FALSE(emitter->WaitForTasks(20ms));
  const auto waited = std::make_shared<Gate>();
  vorlisk::testing::JoiningThread waiter([emitter, waited] {
    if (emitter->WaitForTasks(kPatience)) {
      waited->Open();
    }
  });
  EXPECT_FALSE(waited->WaitFor(20ms));
  release->Open();
  EXPECT_TRUE(waited->WaitFor());
  waiter.Join();
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  for (int i = 0; i < kFailures; ++i) {
    EXPECT_EQ((*reported)[static_cast<std::size_t>(i)], 1) << "failure " << i;
  }
}

TEST(WaitForTasksTest, SeveralWaitersAllReturn) {
  constexpr std::size_t kTimed = 4;
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  emitter->On("block", Blocking(release));
  emitter->Emit("block");
  const auto ready = std::make_shared<Counter>();
  const auto returned = std::make_shared<Counter>();
  // Detached and sharing what it uses: should the wake be lost, it stays
  // behind and the test fails instead of hanging.
  std::thread([emitter, ready, returned] {
    // Signals that the thread is about to wait, not that it is already blocked.
    ready->Add();
    emitter->WaitForTasks();
    returned->Add();
  }).detach();
  std::array<bool, kTimed> early{};
  // Each waiter writes its own element. These are arrays of bool, as neighbouring elements of a
  // std::vector<bool> may share a byte and would race.
  std::array<bool, kTimed> done{};
  {
    // Leaving this block joins the waiters, also when the ASSERT below returns early, so the
    // arrays outlive their writers and are read only afterwards.
    std::vector<vorlisk::testing::JoiningThread> waiters;
    for (std::size_t i = 0; i < kTimed; ++i) {
      waiters.emplace_back([&, i] {
        // Polled before reporting ready, and the gate opens only after all have reported, so this
        // must be false.
        early.at(i) = emitter->WaitForTasks(0ns);
        ready->Add();
        done.at(i) = emitter->WaitForTasks(kPatience);
      });
    }
    // Four timed waiters and the detached one make five.
    ASSERT_TRUE(ready->WaitFor(kTimed + 1));
    release->Open();
  }
  for (std::size_t i = 0; i < kTimed; ++i) {
    EXPECT_FALSE(early.at(i)) << "waiter " << i;
    EXPECT_TRUE(done.at(i)) << "waiter " << i;
  }
  // Nothing joins the detached thread, so its return is awaited through the counter, with a limit.
  EXPECT_TRUE(returned->WaitFor(1));
}

// Each wait starts as its emission's task ends, so the task's end and the
// waiter's registering race: a waiter that registers unseen by that end,
// and looks before the end is counted, sleeps past the count's zero. The
// test notices a wait making no progress, and an emission then wakes it.
TEST(WaitForTasksTest, WaitStartedAsTheLastTaskEndsIsWoken) {
  constexpr std::size_t kRounds = 20000;
  const auto emitter = NewEmitter();
  emitter->On("tick", [](const ValueList&) {});
  const auto rounds = std::make_shared<Counter>();
  const auto stop = std::make_shared<std::atomic<bool>>(false);
  // Detached and sharing what it uses: should a wake be lost for good, it
  // stays behind and the test fails instead of hanging.
  std::thread([emitter, rounds, stop] {
    for (std::size_t round = 0; round < kRounds && !stop->load(); ++round) {
      emitter->Emit("tick");
      static_cast<void>(emitter->WaitForTasks(24h));
      rounds->Add();
    }
  }).detach();
  for (std::size_t round = 1; round <= kRounds; ++round) {
    if (!rounds->WaitFor(round)) {
      stop->store(true);
      emitter->Emit("tick");  // its end sees the waiter registered
      ADD_FAILURE() << "round " << round << ": the wait slept past its last task's end";
      break;
    }
  }
}

}  // namespace
}  // namespace vorlisk
