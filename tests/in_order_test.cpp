// In-order delivery: an in-order registration's runs of Emit never overlap
// and follow the order of the emissions, while everything else goes on.
// The handlers keep plain, unsynchronised state, so that ThreadSanitizer
// reports any two runs that overlap; the plain builds check overlap with a
// count of runs in progress.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::Gate;

// What one in-order registration saw, in the order of its runs. Only the
// runs touch `seen`, so it needs a lock only if they overlap.
struct Sequence {
  std::vector<int> seen;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  Counter runs;

  void Run(int value) {
    if (inside.fetch_add(1) != 0) {
      overlapped = true;
    }
    seen.push_back(value);
    inside.fetch_sub(1);
    runs.Add();
  }
};

Callback Recorder(const std::shared_ptr<Sequence>& sequence) {
  return [sequence](const ValueList& values) { sequence->Run(std::any_cast<int>(values.at(0))); };
}

std::vector<int> UpTo(int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) {
    values.push_back(i);
  }
  return values;
}

// Restores the process-wide hook whatever the test's outcome.
class InOrderTest : public ::testing::Test {
 protected:
  ~InOrderTest() override { SetTaskFailureHandler({}); }
};

TEST_F(InOrderTest, OneCallersRunsInItsOrderNoOverlap) {
  const int count = static_cast<int>(testing::FixedWork(20'000));
  const auto emitter = NewEmitter();
  const auto sequence = std::make_shared<Sequence>();
  emitter->On("progress", Recorder(sequence), Delivery::kInOrder);
  for (int i = 0; i < count; ++i) {
    emitter->Emit("progress", i);
  }
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  // The wait orders the runs' writes before this read.
  EXPECT_EQ(sequence->seen, UpTo(count));
  EXPECT_FALSE(sequence->overlapped);
}

// With pauses between emissions the sequence goes idle between runs, so each
// emission starts a task of its own rather than joining a running one.
TEST_F(InOrderTest, AnIdleSequenceStartsAfreshOnEachEmission) {
  const auto emitter = NewEmitter();
  const auto sequence = std::make_shared<Sequence>();
  emitter->On("progress", Recorder(sequence), Delivery::kInOrder);
  constexpr int kCount = 50;
  for (int i = 0; i < kCount; ++i) {
    emitter->Emit("progress", i);
    if (i % 2 == 0) {
      ASSERT_TRUE(sequence->runs.WaitFor(static_cast<std::size_t>(i) + 1));
    }
  }
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(sequence->seen, UpTo(kCount));
}

TEST_F(InOrderTest, EachThreadsEmissionsRunInItsOrder) {
  constexpr int kThreads = 4;
  const int perThread = static_cast<int>(testing::FixedWork(5'000));
  const auto emitter = NewEmitter();
  // Per thread, the values its emissions carried, as the runs saw them.
  const auto byThread = std::make_shared<std::vector<std::vector<int>>>(kThreads);
  emitter->On(
      "progress",
      [byThread](const ValueList& values) {
        const auto thread = static_cast<std::size_t>(std::any_cast<int>(values.at(0)));
        (*byThread)[thread].push_back(std::any_cast<int>(values.at(1)));
      },
      Delivery::kInOrder);
  testing::StartLine start(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      EXPECT_TRUE(start.ArriveAndWait());
      for (int i = 0; i < perThread; ++i) {
        emitter->Emit("progress", thread, i);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  for (int thread = 0; thread < kThreads; ++thread) {
    SCOPED_TRACE(thread);
    EXPECT_EQ((*byThread)[static_cast<std::size_t>(thread)], UpTo(perThread));
  }
}

// The in-order handler's first run blocks. Emit returns regardless, and the
// emission's concurrent handler, another in-order registration of the same
// event and another event's handler all go on meanwhile.
TEST_F(InOrderTest, ABlockedRunHoldsBackOnlyItsOwnRegistration) {
  constexpr int kCount = 20;
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  const auto blocked = std::make_shared<Sequence>();
  emitter->On(
      "progress",
      [blocked, release](const ValueList& values) {
        const int value = std::any_cast<int>(values.at(0));
        if (value == 0) {
          static_cast<void>(release->WaitFor());
        }
        blocked->Run(value);
      },
      Delivery::kInOrder);
  const auto other = std::make_shared<Sequence>();
  emitter->On("progress", Recorder(other), Delivery::kInOrder);
  const auto concurrent = std::make_shared<Counter>();
  emitter->On("progress", [concurrent](const ValueList&) { concurrent->Add(); });
  const auto elsewhere = std::make_shared<Counter>();
  emitter->On("elsewhere", [elsewhere](const ValueList&) { elsewhere->Add(); });

  for (int i = 0; i < kCount; ++i) {
    emitter->Emit("progress", i);
  }
  emitter->Emit("elsewhere");
  EXPECT_TRUE(concurrent->WaitFor(kCount));
  EXPECT_TRUE(other->runs.WaitFor(kCount));
  EXPECT_TRUE(elsewhere->WaitFor(1));
  EXPECT_EQ(blocked->runs.Get(), 0U);
  EXPECT_FALSE(emitter->WaitForTasks(0ns));

  release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(blocked->seen, UpTo(kCount));
  EXPECT_EQ(other->seen, UpTo(kCount));
}

// Two registrations of one callable are two sequences: each one's first run
// waits until the other's has started, which only works if they run side by
// side.
TEST_F(InOrderTest, TwoRegistrationsRunAlongside) {
  const auto emitter = NewEmitter();
  const auto started = std::make_shared<Counter>();
  const auto metEachOther = std::make_shared<std::atomic<int>>(0);
  const Callback meet = [started, metEachOther](const ValueList&) {
    started->Add();
    if (started->WaitFor(2)) {
      metEachOther->fetch_add(1);
    }
  };
  emitter->On("progress", meet, Delivery::kInOrder);
  emitter->On("progress", meet, Delivery::kInOrder);
  emitter->Emit("progress");
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(metEachOther->load(), 2);
}

TEST_F(InOrderTest, AFailingRunGoesToTheHookAndTheNextOneRuns) {
  constexpr int kCount = 40;
  const auto failures = std::make_shared<std::vector<std::string>>();
  const auto failuresLock = std::make_shared<std::mutex>();
  SetTaskFailureHandler([failures, failuresLock](std::exception_ptr failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      const std::scoped_lock guard(*failuresLock);
      failures->emplace_back(error.what());
    }
  });
  const auto emitter = NewEmitter();
  const auto sequence = std::make_shared<Sequence>();
  emitter->On(
      "progress",
      [sequence](const ValueList& values) {
        const int value = std::any_cast<int>(values.at(0));
        sequence->Run(value);
        if (value % 3 == 0) {
          throw std::runtime_error("run " + std::to_string(value));
        }
      },
      Delivery::kInOrder);
  for (int i = 0; i < kCount; ++i) {
    emitter->Emit("progress", i);
  }
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(sequence->seen, UpTo(kCount));
  std::vector<std::string> expected;
  for (int i = 0; i < kCount; i += 3) {
    expected.push_back("run " + std::to_string(i));
  }
  const std::scoped_lock guard(*failuresLock);
  EXPECT_EQ(*failures, expected);
}

// The runs share one copy of the callable, so what it keeps in itself
// carries from run to run; EmitSync calls the registered copy, on the caller.
TEST_F(InOrderTest, RunsShareOneCopyApartFromEmitSync) {
  constexpr int kCount = 30;
  const auto emitter = NewEmitter();
  const auto numbers = std::make_shared<std::vector<int>>();
  const auto syncThreads = std::make_shared<std::vector<std::thread::id>>();
  emitter->On(
      "progress",
      [numbers, syncThreads, calls = 0](const ValueList& values) mutable {
        ++calls;
        if (values.empty()) {
          numbers->push_back(calls);
        } else {
          syncThreads->push_back(std::this_thread::get_id());
        }
      },
      Delivery::kInOrder);
  emitter->EmitSync("progress", 1);
  for (int i = 0; i < kCount; ++i) {
    emitter->Emit("progress");
  }
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  std::vector<int> expected;
  for (int i = 1; i <= kCount; ++i) {
    expected.push_back(i);
  }
  EXPECT_EQ(*numbers, expected);
  EXPECT_EQ(*syncThreads, std::vector<std::thread::id>{std::this_thread::get_id()});
}

// Waiting runs count until they have run, and run after the emitter is
// released; the first run holds the rest back until the gate opens.
TEST_F(InOrderTest, WaitingRunsCountAndOutliveTheEmitter) {
  constexpr int kCount = 6;
  for (const bool release : {false, true}) {
    SCOPED_TRACE(release ? "emitter released" : "emitter kept");
    auto emitter = NewEmitter();
    const auto gate = std::make_shared<Gate>();
    const auto sequence = std::make_shared<Sequence>();
    emitter->On(
        "progress",
        [sequence, gate](const ValueList& values) {
          const int value = std::any_cast<int>(values.at(0));
          if (value == 0) {
            static_cast<void>(gate->WaitFor());
          }
          sequence->Run(value);
        },
        Delivery::kInOrder);
    for (int i = 0; i < kCount; ++i) {
      emitter->Emit("progress", i);
    }
    if (release) {
      emitter.reset();
      gate->Open();
      ASSERT_TRUE(sequence->runs.WaitFor(kCount));
      EXPECT_EQ(sequence->seen, UpTo(kCount));
      continue;
    }
    EXPECT_FALSE(emitter->WaitForTasks(0ns));
    EXPECT_FALSE(emitter->WaitForTasks(20ms));
    gate->Open();
    ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
    EXPECT_EQ(sequence->seen, UpTo(kCount));
  }
}

inline constexpr Event<int> kProgress{"progress"};

TEST_F(InOrderTest, KeysAndTypedHandlersTakeTheDelivery) {
  const int count = static_cast<int>(testing::FixedWork(2'000));
  const auto emitter = NewEmitter();
  const auto byKey = std::make_shared<Sequence>();
  const auto byName = std::make_shared<Sequence>();
  emitter->On(
      kProgress, [byKey](int value) { byKey->Run(value); }, Delivery::kInOrder);
  emitter->On(
      "progress", [byName](int value) { byName->Run(value); }, Delivery::kInOrder);
  for (int i = 0; i < count; ++i) {
    emitter->Emit(kProgress, i);
  }
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(byKey->seen, UpTo(count));
  EXPECT_EQ(byName->seen, UpTo(count));
}

TEST_F(InOrderTest, ADeliveryThatNamesNoneIsRefused) {
  const auto emitter = NewEmitter();
  const auto calls = std::make_shared<Counter>();
  EXPECT_THROW(
      emitter->On(
          "progress", [calls](const ValueList&) { calls->Add(); }, static_cast<Delivery>(7)),
      std::invalid_argument);
  emitter->EmitSync("progress");
  EXPECT_EQ(calls->Get(), 0U);
}

}  // namespace
}  // namespace vorlisk
