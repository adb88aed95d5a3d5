// Asynchronous emission: tasks, their concurrency and the shared value list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using testing::Counter;
using ::testing::ElementsAre;
using testing::Gate;
using testing::Journal;
using ::testing::UnorderedElementsAre;

TEST(EmitTest, ReturnsWithoutWaitingForItsHandlers) {
  const auto emitter = NewEmitter();
  Gate release;
  Counter finished;
  std::atomic<bool> wasReleased{false};
  emitter->On("e", [&](const ValueList&) {
    wasReleased = release.WaitFor();
    finished.Add();
  });
  emitter->Emit("e");
  // Had Emit waited, the handler would have given up on the gate by now.
  release.Open();
  ASSERT_TRUE(finished.WaitFor(1));
  EXPECT_TRUE(wasReleased);
}

TEST(EmitTest, HandlersOfOneEmissionRunConcurrently) {
  constexpr std::size_t kHandlers = 16;
  const auto emitter = NewEmitter();
  // Each handler waits until all have arrived: any task queued behind
  // another would leave the others waiting in vain, and still waiting after
  // the test has given up on them.
  const auto arrived = std::make_shared<Counter>();
  const auto allMet = std::make_shared<Counter>();
  const auto rendezvous = [arrived, allMet](const ValueList&) {
    arrived->Add();
    if (arrived->WaitFor(kHandlers)) {
      allMet->Add();
    }
  };
  for (std::size_t i = 0; i < kHandlers / 2; ++i) {
    emitter->On("e", rendezvous);
    emitter->Once("e", rendezvous);
  }
  emitter->Emit("e");
  ASSERT_TRUE(allMet->WaitFor(kHandlers));
}

TEST(EmitTest, ABlockedHandlerDelaysNoLaterEmission) {
  const auto emitter = NewEmitter();
  // Shared: when the second never runs, the first gives up on it no sooner
  // than the test gives up on the first.
  const auto secondRan = std::make_shared<Gate>();
  const auto firstDone = std::make_shared<Counter>();
  const auto sawSecond = std::make_shared<std::atomic<bool>>(false);
  emitter->Once("first", [secondRan, firstDone, sawSecond](const ValueList&) {
    *sawSecond = secondRan->WaitFor();
    firstDone->Add();
  });
  emitter->On("second", [secondRan](const ValueList&) { secondRan->Open(); });
  emitter->Emit("first");
  emitter->Emit("second");
  ASSERT_TRUE(firstDone->WaitFor(1));
  EXPECT_TRUE(*sawSecond);
}

TEST(EmitTest, OneShotListIsEmptyAsSoonAsEmitReturns) {
  const auto emitter = NewEmitter();
  Gate release;
  Counter onceRuns;
  emitter->Once("e", [&](const ValueList&) {
    EXPECT_TRUE(release.WaitFor());
    onceRuns.Add();
  });
  emitter->Emit("e");
  // The task may not have run yet; the handler is consumed all the same.
  emitter->EmitSync("e");
  emitter->Emit("e");
  release.Open();
  ASSERT_TRUE(onceRuns.WaitFor(1));
  emitter->EmitSync("e");
  EXPECT_EQ(onceRuns.Get(), 1U);
}

TEST(EmitTest, TasksShareOneListThatOutlivesTheCallersValues) {
  const auto emitter = NewEmitter();
  Gate release;
  Counter done;
  std::mutex mutex;
  std::vector<const ValueList*> lists;
  std::vector<std::string> texts;
  const auto record = [&](const ValueList& data) {
    EXPECT_TRUE(release.WaitFor());
    const std::scoped_lock guard(mutex);
    lists.push_back(&data);
    for (const Value& value : data) {
      texts.push_back(std::any_cast<std::string>(value));
    }
    done.Add();
  };
  emitter->On("e", record);
  emitter->Once("e", record);
  {
    char buffer[] = "original";
    auto owned = std::make_unique<std::string>("owned");
    emitter->Emit("e", buffer, *owned);
    std::memset(buffer, 'x', sizeof(buffer) - 1);
    owned.reset();
  }
  release.Open();
  ASSERT_TRUE(done.WaitFor(2));
  const std::scoped_lock guard(mutex);
  EXPECT_EQ(lists[0], lists[1]);
  EXPECT_THAT(texts, ElementsAre("original", "owned", "original", "owned"));
}

TEST(EmitTest, ReadyListReachesTheListOverload) {
  const auto emitter = NewEmitter();
  Counter done;
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  emitter->On("e", [&](const ValueList& data) {
    {
      const std::scoped_lock guard(mutex);
      sizes.push_back(data.size());
    }
    done.Add();
  });
  ValueList list{1, 2};
  const ValueList constList{1, 2, 3};
  emitter->Emit("e", list);
  emitter->Emit("e", constList);
  emitter->Emit("e", ValueList{1, 2, 3, 4});
  ASSERT_TRUE(done.WaitFor(3));
  const std::scoped_lock guard(mutex);
  EXPECT_THAT(sizes, UnorderedElementsAre(2U, 3U, 4U));
}

TEST(EmitTest, TaskRegistrationsMissTheRunningEmission) {
  const auto emitter = NewEmitter();
  Journal journal;
  Counter done;
  std::atomic<bool> registered{false};
  emitter->On("e", [&](const ValueList&) {
    journal.Add("A");
    if (!registered.exchange(true)) {
      emitter->On("e", [&](const ValueList&) { journal.Add("B"); });
      emitter->EmitSync("side");  // a task is not inside any EmitSync: allowed
    }
    done.Add();
  });
  emitter->On("side", [&](const ValueList&) { journal.Add("side"); });

  emitter->Emit("e");
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_THAT(journal.Take(), ElementsAre("A", "side"));
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "B"));
}

TEST(EmitTest, RacingEmissionsRunEachOneShotOnce) {
  constexpr int kRounds = 200;
  const auto emitter = NewEmitter();
  Counter onceRuns;
  Counter asyncDone;
  for (int round = 0; round < kRounds; ++round) {
    emitter->Once("e", [&](const ValueList&) { onceRuns.Add(); });
    Counter ready;
    Gate go;
    const auto fire = [&](bool async) {
      ready.Add();
      ASSERT_TRUE(go.WaitFor());
      if (async) {
        emitter->Emit("e");
      } else {
        emitter->EmitSync("e");
      }
    };
    // Joined on every way out, a failed assertion included.
    vorlisk::testing::JoiningThread syncThread(fire, false);
    vorlisk::testing::JoiningThread asyncThread(fire, round % 2 == 0);
    ASSERT_TRUE(ready.WaitFor(2));
    go.Open();
    syncThread.Join();
    asyncThread.Join();
    ASSERT_TRUE(onceRuns.WaitFor(static_cast<std::size_t>(round) + 1));
  }
  // Let any straggler show up before the final count.
  emitter->Once("e", [&](const ValueList&) { asyncDone.Add(); });
  emitter->Emit("e");
  ASSERT_TRUE(asyncDone.WaitFor(1));
  EXPECT_EQ(onceRuns.Get(), static_cast<std::size_t>(kRounds));
}

// "e" once its one-shot is consumed, and a name never registered beside one
// that is: Emit starts no task for either. A handler run on a task is held
// there until the look at the count, so a task wrongly started is still
// counted when the look is made, however fast it would otherwise have ended.
TEST(EmitTest, EventWithoutHandlersStartsNothing) {
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  const auto journal = std::make_shared<Journal>();
  const auto record = [release, journal, caller = std::this_thread::get_id()](std::string name) {
    return [release, journal, caller, name = std::move(name)](const ValueList&) {
      journal->Add(name);
      if (std::this_thread::get_id() != caller) {
        release->WaitFor();
      }
    };
  };
  emitter->Once("e", record("once"));
  emitter->On("other", record("other"));
  emitter->EmitSync("e");
  emitter->Emit("e");
  emitter->Emit("unknown", "value");
  const bool quiet = emitter->WaitForTasks(std::chrono::nanoseconds::zero());
  release->Open();
  EXPECT_TRUE(quiet);
  emitter->EmitSync("e");
  // Whatever ran on a task has finished and is in the journal by now.
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_THAT(journal->Take(), ElementsAre("once"));
}

}  // namespace
}  // namespace vorlisk
