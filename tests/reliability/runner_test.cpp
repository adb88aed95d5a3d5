// The runner's dispatch rule: idle workers first, then waiting in order for
// a worker to come free, but never behind a handler that has overrun the
// bound.
#include <gtest/gtest.h>
#if VORLISK_SYSTEM_LINUX
#include <sys/prctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/platform.h"
#include "runner/core_judge.h"
#include "runner/task_runner.h"
#include "runner_support.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using vorlisk::testing::Counter;
using vorlisk::testing::Gate;
using vorlisk::testing::Journal;

using detail::TaskRunner;
using namespace std::chrono_literals;

// Tasks that stay blocked until `release` opens, at the latest when the test
// ends, so that none holds a worker into the next test. They share the gate
// and counters, as some may not have started, or not have left, when the
// test is gone.
struct Blockers {
  Blockers() = default;
  ~Blockers() { release->Open(); }
  Blockers(const Blockers&) = delete;
  Blockers& operator=(const Blockers&) = delete;
  Blockers(Blockers&&) = delete;
  Blockers& operator=(Blockers&&) = delete;

  const std::shared_ptr<Gate> release = std::make_shared<Gate>();
  const std::shared_ptr<Counter> started = std::make_shared<Counter>();
  const std::shared_ptr<Counter> finished = std::make_shared<Counter>();
};

// True once all `count` blockers have started.
bool BlockTasks(EventEmitter& emitter, std::size_t count, const Blockers& blockers) {
  const std::size_t before = blockers.started->Get();
  for (std::size_t i = 0; i < count; ++i) {
    emitter.Once("block", [release = blockers.release, started = blockers.started,
                           finished = blockers.finished](const ValueList&) {
      started->Add();
      release->WaitFor();
      finished->Add();
    });
  }
  emitter.Emit("block");
  return blockers.started->WaitFor(before + count);
}

TEST(RunnerTest, ATaskEmittedWhileEveryWorkerIsBlockedStarts) {
  const RunnerSettings restore;
  const auto emitter = NewEmitter();
  const Blockers blockers;
  // More blockers than there are workers, so every worker ends up blocked.
  const std::size_t count = TaskRunner::Instance().WorkerCount() + 2;
  ASSERT_TRUE(BlockTasks(*emitter, count, blockers));
  EXPECT_EQ(TaskRunner::Instance().IdleCount(), 0U);

  Gate probeRan;
  emitter->On("probe", [&](const ValueList&) { probeRan.Open(); });
  emitter->Emit("probe");
  EXPECT_TRUE(probeRan.WaitFor());
  EXPECT_EQ(blockers.finished->Get(), 0U);
  blockers.release->Open();
  EXPECT_TRUE(blockers.finished->WaitFor(count));
}

// A value whose copy on a worker's thread blocks as it is destroyed, after
// the handler has returned: the worker is then busy past its handler. The
// handler waits for `emitted`, so that its task, not the Emit, lets go of
// the emission last.
struct FreedSlowly {
  std::shared_ptr<Gate> release;
  std::shared_ptr<Counter> blocked;
  std::shared_ptr<Gate> emitted = std::make_shared<Gate>();
  std::thread::id emitting = std::this_thread::get_id();
  ~FreedSlowly() {
    if (release && std::this_thread::get_id() != emitting) {
      blocked->Add();
      release->WaitFor();
    }
  }
  FreedSlowly(std::shared_ptr<Gate> gate, std::shared_ptr<Counter> count)
      : release(std::move(gate)), blocked(std::move(count)) {}
  FreedSlowly(const FreedSlowly&) = default;
  FreedSlowly& operator=(const FreedSlowly&) = default;
  FreedSlowly(FreedSlowly&&) = default;
  FreedSlowly& operator=(FreedSlowly&&) = default;
};

// Workers blocked past their handlers (on a lock whose holder needs a core,
// as the allocator's is while an emitting thread is preempted) fill their
// cores: with one on every core, the overdue rule starts no thread for a
// waiting task while the hold lasts. (Its saturated wait ends with the hold,
// so the start after it does not tell the two apart; the judge's table does.)
TEST(RunnerTest, WorkersPastTheirHandlersHoldStartsAWhile) {
  if (!detail::ThreadStateKnown()) {
    GTEST_SKIP() << "the core judge reads threads' states";
  }
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  ASSERT_TRUE(RetireAllWorkers());
  runner.SetKeepOneWorker(true);
  // Idle long enough to outlast the test, short enough not to hold up the
  // next test's wait for every worker to retire.
  runner.SetTiming(0us, 1s);
  const auto cores = static_cast<std::size_t>(detail::AllowedCores());
  const auto emitter = NewEmitter();
  // A sleeping worker for each core, so that the blocking runs below start
  // together, with no thread started for them.
  {
    const Blockers blockers;
    ASSERT_TRUE(BlockTasks(*emitter, cores, blockers));
    blockers.release->Open();
    ASSERT_TRUE(blockers.finished->WaitFor(cores));
    ASSERT_TRUE(WaitUntilAsleep(cores));
  }
  constexpr auto kBound = 2ms;
  runner.SetBound(kBound);
  // Opened however the test ends; `started` counts the blocked destructors.
  const Blockers past;
  const auto lastStart = std::make_shared<std::atomic<std::int64_t>>(0);
  emitter->On("past", [lastStart](const ValueList& values) {
    lastStart->store(detail::NowNanos());
    std::any_cast<const FreedSlowly&>(values.at(0)).emitted->WaitFor();
  });
  // Read before the last Emit, so before the runner's latest start: the
  // watcher first probes a bound after that start, and the hold counts from
  // that probe.
  std::int64_t lastEmit = 0;
  for (std::size_t i = 0; i < cores; ++i) {
    const FreedSlowly value(past.release, past.started);
    lastEmit = detail::NowNanos();
    emitter->Emit("past", ValueList{Value(value)});
    value.emitted->Open();
    ASSERT_TRUE(past.started->WaitFor(i + 1)) << "worker " << i;
  }
  const RunnerStats before = ReadRunnerStats();
  const auto probeRan = std::make_shared<Gate>();
  emitter->On("probe", [probeRan](const ValueList&) { probeRan->Open(); });
  emitter->Emit("probe");
  // Read the figures first, then the clock, so that a read counts only when
  // it was made in time.
  const auto held =
      std::chrono::nanoseconds(kBound + detail::tuning::kPastHandlerHold - 1ms).count();
  const auto overdue = std::chrono::nanoseconds(2 * kBound).count();
  bool looked = false;
  for (;;) {
    const RunnerStats now = ReadRunnerStats();
    const bool ran = probeRan->IsOpen();
    const std::int64_t at = detail::NowNanos();
    if (at - lastEmit >= held) {
      break;
    }
    looked = looked || at - lastStart->load() >= overdue;
    ASSERT_TRUE(now.ThreadsStarted == before.ThreadsStarted && !ran)
        << (ran ? "the waiting task ran" : "a thread started") << " after "
        << at - lastStart->load() << " ns";
    std::this_thread::sleep_for(200us);
  }
  EXPECT_TRUE(probeRan->WaitFor());
  EXPECT_EQ(past.started->Get(), cores);
  past.release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  if (!looked) {
    GTEST_SKIP() << "too slow to look past the overdue rule's start";
  }
}

// Tasks emitted from several threads at once while every worker is blocked
// need no wake, so they go in without the runner's lock: each still runs
// once, the watcher still gives a thread to one that waits past the bound,
// and the counts see them all.
TEST(RunnerTest, ManyThreadsEmittingBesideBlockedWorkersAllRun) {
  constexpr std::size_t kProducers = 4;
  constexpr std::size_t kEach = 2000;
  const RunnerSettings restore;
  const auto emitter = NewEmitter();
  const Blockers blockers;
  const std::size_t count = TaskRunner::Instance().WorkerCount() + 2;
  ASSERT_TRUE(BlockTasks(*emitter, count, blockers));
  const RunnerStats before = ReadRunnerStats();

  const auto ran = std::make_shared<Counter>();
  emitter->On("put", [ran](const ValueList&) { ran->Add(); });
  testing::StartLine ready(kProducers);
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      EXPECT_TRUE(ready.ArriveAndWait());
      for (std::size_t i = 0; i < kEach; ++i) {
        emitter->Emit("put");
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  Gate probeRan;
  emitter->On("probe", [&](const ValueList&) { probeRan.Open(); });
  emitter->Emit("probe");
  EXPECT_TRUE(probeRan.WaitFor());
  EXPECT_EQ(blockers.finished->Get(), 0U);
  EXPECT_TRUE(ran->WaitFor(kProducers * kEach));

  blockers.release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(ran->Get(), kProducers * kEach);
  const RunnerStats after = ReadRunnerStats();
  EXPECT_EQ(after.WaitingTasks, 0U);
  // Every run counted, the puts' and the probe's, and nothing else ran.
  EXPECT_EQ(after.TasksStarted - before.TasksStarted, kProducers * kEach + 1);
}

// The public snapshot: handlers blocked hold threads that are not idle, a
// task that no worker can take waits, and once the emitter's wait is over
// none does; the started counts only grow.
TEST(RunnerTest, StatsShowBlockedHandlersAndWaitingTasks) {
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  const auto emitter = NewEmitter();
  const Blockers blockers;
  const RunnerStats before = ReadRunnerStats();
  // More blockers than there are workers, so at least two threads start.
  const std::size_t count = before.Threads + 2;
  ASSERT_TRUE(BlockTasks(*emitter, count, blockers));

  runner.SetFailThreadStarts(true);
  const RunnerStats full = ReadRunnerStats();
  // One more than could go to an idle worker, and no thread can start.
  const std::size_t probes = full.Idle + 1;
  const auto probed = std::make_shared<Counter>();
  for (std::size_t i = 0; i < probes; ++i) {
    emitter->On("probe", [probed](const ValueList&) { probed->Add(); });
  }
  emitter->Emit("probe");
  const RunnerStats blocked = ReadRunnerStats();
  EXPECT_GE(blocked.Threads, count);
  EXPECT_LE(blocked.Idle + count, blocked.Threads);
  EXPECT_GE(blocked.WaitingTasks, 1U);
  EXPECT_GE(blocked.TasksStarted, before.TasksStarted + count + probes);
  EXPECT_GE(blocked.ThreadsStarted, before.ThreadsStarted + 2);
  EXPECT_GE(blocked.ThreadsStarted, blocked.Threads);

  runner.SetFailThreadStarts(false);
  blockers.release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(probed->Get(), probes);
  const RunnerStats after = ReadRunnerStats();
  EXPECT_EQ(after.WaitingTasks, 0U);
  EXPECT_LE(after.Idle, after.Threads);
  EXPECT_GE(after.TasksStarted, blocked.TasksStarted);
  EXPECT_GE(after.ThreadsStarted, blocked.ThreadsStarted);
}

// Each handler waits until all have started: a fixed pool smaller than the
// count would never let the last ones in.
struct RendezvousCase {
  const char* name;
  std::size_t handlers;
  std::size_t emissions;
};

class RendezvousTest : public ::testing::TestWithParam<RendezvousCase> {};

TEST_P(RendezvousTest, EveryHandlerRuns) {
  const RunnerSettings restore;
  const RendezvousCase& param = GetParam();
  const std::size_t total = param.handlers * param.emissions;
  const auto emitter = NewEmitter();
  // Shared: when some never arrive, the others are still waiting after the
  // test has given up on them.
  const auto arrived = std::make_shared<Counter>();
  const auto met = std::make_shared<Counter>();
  for (std::size_t i = 0; i < param.handlers; ++i) {
    emitter->On("meet", [arrived, met, total](const ValueList&) {
      arrived->Add();
      if (arrived->WaitFor(total)) {
        met->Add();
      }
    });
  }
  for (std::size_t i = 0; i < param.emissions; ++i) {
    emitter->Emit("meet");
  }
  EXPECT_TRUE(met->WaitFor(total));
  EXPECT_EQ(arrived->Get(), total);
}

INSTANTIATE_TEST_SUITE_P(Runner, RendezvousTest,
                         ::testing::Values(RendezvousCase{"OneEmission", 200, 1},
                                           RendezvousCase{"ManyEmissions", 1, 200}),
                         [](const ::testing::TestParamInfo<RendezvousCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(RunnerTest, OneWorkerTakesTasksInOrderAcrossEmissions) {
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  const auto emitter = NewEmitter();

  // One worker, held busy, and no thread can be started beside it, so every
  // later task waits for that one worker.
  const auto release = std::make_shared<Gate>();
  ASSERT_TRUE(HoldTheOnlyWorker(*emitter, release));
  runner.SetFailThreadStarts(true);

  // Shared with the tasks queued behind the held worker, which after a failed
  // assertion run once the test has ended.
  const auto ran = std::make_shared<Journal>();
  const auto done = std::make_shared<Counter>();
  const auto note = [&](std::string label) {
    return [ran, done, label](const ValueList& data) {
      ran->Add(label + std::to_string(std::any_cast<int>(data.at(0))));
      done->Add();
    };
  };
  emitter->On("a", note("a.on1:"));
  emitter->Once("a", note("a.once1:"));
  emitter->On("a", note("a.on2:"));
  emitter->Once("a", note("a.once2:"));
  emitter->On("b", note("b.on:"));
  emitter->Emit("a", 1);
  emitter->Emit("b", 2);
  emitter->Emit("a", 3);
  emitter->Emit("b", 4);

  release->Open();
  ASSERT_TRUE(done->WaitFor(8));
  EXPECT_EQ(ran->Take(), (std::vector<std::string>{"a.on1:1", "a.on2:1", "a.once1:1", "a.once2:1",
                                                   "b.on:2", "a.on1:3", "a.on2:3", "b.on:4"}));
  EXPECT_EQ(runner.WorkerCount(), 1U);
}

// Each producer's tasks, as one worker runs them: counts a task that runs
// before an earlier one of its producer's.
class ProducerOrder {
 public:
  explicit ProducerOrder(std::size_t producers) : next(producers, 0) {}
  void Ran(std::size_t producer, std::size_t index) {
    const std::scoped_lock guard(mutex);
    if (index != next.at(producer)) {
      ++overtaken;
    }
    next.at(producer) = index + 1;
  }
  std::size_t Overtaken() {
    const std::scoped_lock guard(mutex);
    return overtaken;
  }

 private:
  std::mutex mutex;
  std::vector<std::size_t> next;
  std::size_t overtaken = 0;
};

// One worker that no thread can join takes every task, so it runs them in
// the order they were queued. Producers racing it go in without the lock
// while it is busy and under the lock once it parks; a producer's emissions
// still run in its order, whichever way each went in, even when another
// producer is preempted halfway through putting one in.
TEST(RunnerTest, OneWorkerRunsEachProducersTasksInItsOrder) {
  constexpr std::size_t kProducers = 12;
  constexpr std::size_t kEach = 4000;
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  const auto emitter = NewEmitter();
  const auto release = std::make_shared<Gate>();
  ASSERT_TRUE(HoldTheOnlyWorker(*emitter, release));
  runner.SetFailThreadStarts(true);
  // Kept however long the producers take to start: without it Emit throws.
  runner.SetKeepOneWorker(true);
  release->Open();

  const auto order = std::make_shared<ProducerOrder>(kProducers);
  const auto done = std::make_shared<Counter>();
  // An emitter each: one emitter's lock would keep its producers' starts
  // from overlapping at all.
  std::vector<std::shared_ptr<EventEmitter>> emitters;
  for (std::size_t p = 0; p < kProducers; ++p) {
    emitters.push_back(NewEmitter());
    emitters.back()->On("put", [order, done](const ValueList& data) {
      order->Ran(std::any_cast<std::size_t>(data.at(0)), std::any_cast<std::size_t>(data.at(1)));
      done->Add();
    });
  }
  testing::StartLine ready(kProducers);
  std::vector<std::thread> producers;
  for (std::size_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      EXPECT_TRUE(ready.ArriveAndWait());
      for (std::size_t i = 0; i < kEach; ++i) {
        emitters[p]->Emit("put", p, i);
      }
    });
  }
  for (std::thread& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(done->WaitFor(kProducers * kEach));
  EXPECT_EQ(order->Overtaken(), 0U);
  EXPECT_EQ(runner.WorkerCount(), 1U);
}

// The puts each thread ran, in the order it ran them.
class RunsByThread {
 public:
  void Ran(int put) {
    const std::scoped_lock guard(mutex);
    runs[std::this_thread::get_id()].push_back(put);
  }
  std::map<std::thread::id, std::vector<int>> Take() {
    const std::scoped_lock guard(mutex);
    return std::exchange(runs, {});
  }

 private:
  std::mutex mutex;
  std::map<std::thread::id, std::vector<int>> runs;
};

struct AheadCase {
  const char* name;
  std::size_t puts;
};

class AheadTest : public ::testing::TestWithParam<AheadCase> {};

// The one worker takes a task that blocks and, as it does, moves the oldest
// of those behind it ahead of the queue (up to tuning::kReadySlots), where
// only a worker coming free would take them. They still count as waiting,
// and once the blocked task has overrun the bound the watcher starts threads
// for the oldest of them, which run every one, each thread its tasks oldest
// first, while the worker stays blocked.
TEST_P(AheadTest, ReachThreadsInOrder) {
  const std::size_t puts = GetParam().puts;
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  const auto emitter = NewEmitter();
  // Long enough that no thread starts while the line is being set up.
  runner.SetBound(200ms);
  const auto release = std::make_shared<Gate>();
  ASSERT_TRUE(HoldTheOnlyWorker(*emitter, release));

  const Blockers blockers;
  emitter->Once("block", [release = blockers.release, started = blockers.started,
                          finished = blockers.finished](const ValueList&) {
    started->Add();
    release->WaitFor();
    finished->Add();
  });
  const auto runs = std::make_shared<RunsByThread>();
  const auto done = std::make_shared<Counter>();
  emitter->On("put", [runs, done](const ValueList& data) {
    runs->Ran(std::any_cast<int>(data.at(0)));
    done->Add();
  });
  const RunnerStats before = ReadRunnerStats();
  emitter->Emit("block");
  for (std::size_t i = 0; i < puts; ++i) {
    emitter->Emit("put", static_cast<int>(i));
  }
  release->Open();
  ASSERT_TRUE(blockers.started->WaitFor(1));
  EXPECT_EQ(ReadRunnerStats().WaitingTasks, puts);

  ASSERT_TRUE(done->WaitFor(puts));
  EXPECT_EQ(blockers.finished->Get(), 0U);
  std::vector<int> seen(puts, 0);
  for (const auto& [thread, mine] : runs->Take()) {
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "a thread took a newer task first";
    for (const int put : mine) {
      ++seen.at(static_cast<std::size_t>(put));
    }
  }
  EXPECT_EQ(seen, std::vector<int>(puts, 1));
  blockers.release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  const RunnerStats after = ReadRunnerStats();
  EXPECT_EQ(after.WaitingTasks, 0U);
  EXPECT_EQ(after.TasksStarted - before.TasksStarted, puts + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Runner, AheadTest, ::testing::Values(AheadCase{"AllAhead", 20U}, AheadCase{"SomeQueued", 40U}),
    [](const ::testing::TestParamInfo<AheadCase>& param) { return std::string(param.param.name); });

#if VORLISK_SYSTEM_LINUX
// The names that top -H, ps -L and debuggers show, read from /proc.
std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) {
      names.push_back(name);
    }
  }
  return names;
}

TEST(RunnerTest, WorkersAndTheWatcherAreNamed) {
  const RunnerSettings restore;
  const auto emitter = NewEmitter();
  const auto name = std::make_shared<std::promise<std::string>>();
  emitter->Once("e", [name](const ValueList&) {
    std::array<char, 16> own{};
    prctl(PR_GET_NAME, own.data(), 0UL, 0UL, 0UL);
    name->set_value(own.data());
  });
  auto worker = name->get_future();
  emitter->Emit("e");
  ASSERT_EQ(worker.wait_for(vorlisk::testing::kPatience), std::future_status::ready);
  EXPECT_EQ(worker.get(), "vorlisk-worker");
  // The watcher names itself once its thread runs, which may be after the
  // worker's first task; a watcher that has just ended may still be on its
  // way out beside a new one.
  const auto until = std::chrono::steady_clock::now() + vorlisk::testing::kPatience;
  bool named = false;
  while (!named && std::chrono::steady_clock::now() < until) {
    const std::vector<std::string> all = ThreadNames();
    named = std::count(all.begin(), all.end(), "vorlisk-watcher") >= 1;
    if (!named) {
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(named);
}
#endif  // VORLISK_SYSTEM_LINUX

#if VORLISK_PLATFORM_LINUX
// The watcher holds new threads back only for workers that are runnable. A
// worker blocked in the kernel must read as not runnable however busy the
// process's other threads are, and one that computes as runnable.
TEST(RunnerTest, WorkerStatesAreJudgedWhileOtherThreadsSpin) {
  const RunnerSettings restore;
  const auto emitter = NewEmitter();
  struct Shared {
    Gate release;
    std::atomic<bool> stop{false};
    std::atomic<detail::ThreadTag> blocked{0};
    std::atomic<detail::ThreadTag> computing{0};
  };
  const auto shared = std::make_shared<Shared>();
  const auto until = std::chrono::steady_clock::now() + vorlisk::testing::kPatience;
  const auto spinUntilStopped = [shared, until] {
    while (!shared->stop.load() && std::chrono::steady_clock::now() < until) {
    }
  };
  emitter->On("block", [shared](const ValueList&) {
    shared->blocked.store(gettid());
    shared->release.WaitFor();
  });
  emitter->On("compute", [shared, spinUntilStopped](const ValueList&) {
    shared->computing.store(gettid());
    spinUntilStopped();
  });
  std::vector<vorlisk::testing::JoiningThread> spinners;
  for (unsigned i = 0; i < std::max(2U, std::thread::hardware_concurrency()); ++i) {
    spinners.emplace_back(spinUntilStopped);
  }
  emitter->Emit("block");
  emitter->Emit("compute");
  // The blocked worker has stored its id just before it waits; it must read
  // as not runnable once inside the wait, and stay so. On its way there it
  // may sleep briefly on a lock (under qemu-user, the emulator's own while
  // another thread's code is translated), so the wait counts as entered
  // only once a run of looks finds it asleep.
  constexpr int kSettledLooks = 20;
  int asleepLooks = 0;
  while (asleepLooks < kSettledLooks && std::chrono::steady_clock::now() < until) {
    const detail::ThreadTag blocked = shared->blocked.load();
    asleepLooks = blocked != 0 && !detail::ThreadRunnable(blocked) ? asleepLooks + 1 : 0;
  }
  EXPECT_EQ(asleepLooks, kSettledLooks);
  for (int look = 0; look < 100; ++look) {
    EXPECT_FALSE(detail::ThreadRunnable(shared->blocked.load()));
  }
  while (shared->computing.load() == 0 && std::chrono::steady_clock::now() < until) {
  }
  const detail::ThreadTag computing = shared->computing.load();
  ASSERT_NE(computing, 0);
  for (int look = 0; look < 100; ++look) {
    EXPECT_TRUE(detail::ThreadRunnable(computing));
  }
  EXPECT_FALSE(detail::ThreadRunnable(0));
  shared->stop.store(true);
  shared->release.Open();
}

#else
// The watcher's probes come from the platform; where it cannot read
// threads' states, none reads as runnable and the judge only counts them.
TEST(RunnerTest, WithoutThreadStatesNoThreadReadsRunnable) {
  EXPECT_FALSE(detail::ThreadStateKnown());
  EXPECT_FALSE(detail::ThreadRunnable(detail::CurrentThreadTag()));
}
#endif  // VORLISK_PLATFORM_LINUX

// The core judge, fed looks as the watcher's probes would find them: each
// case a sequence of looks, each with the verdict it must give.
struct JudgeLook {
  std::chrono::microseconds at;  // since the case began
  std::vector<detail::ThreadProbe> threads;
  detail::CoreJudge::Verdict verdict;
};

struct JudgeCase {
  const char* name;
  std::size_t cores;
  std::vector<JudgeLook> looks;
  bool statesKnown = true;
};

// A thread running or waiting for a core, with the CPU time it has used.
detail::ThreadProbe Runs(detail::ThreadTag tid, std::chrono::microseconds cpu) {
  return {tid, true, std::chrono::nanoseconds(cpu).count()};
}
// A runnable thread whose CPU time could not be read.
detail::ThreadProbe Unread(detail::ThreadTag tid) { return {tid, true, -1}; }
// A thread blocked in the kernel; also how every thread reads where states
// are unknown.
detail::ThreadProbe Blocked(detail::ThreadTag tid) { return {tid, false, -1}; }
// A thread blocked outside its handler, in its gap numbered `phase`.
detail::ThreadProbe PastHandler(detail::ThreadTag tid, std::uint32_t phase) {
  return {tid, false, -1, true, phase};
}
// The same, runnable, with the CPU time it has used.
detail::ThreadProbe RunsPastHandler(detail::ThreadTag tid, std::chrono::microseconds cpu,
                                    std::uint32_t phase) {
  return {tid, true, std::chrono::nanoseconds(cpu).count(), true, phase};
}

constexpr auto kJudgeFresh = 1ms;
constexpr auto kJudgeHold = 10ms;

class CoreJudgeTest : public ::testing::TestWithParam<JudgeCase> {};

TEST_P(CoreJudgeTest, Verdicts) {
  const JudgeCase& param = GetParam();
  // Far from the clock's epoch, as a real look is from the judge's first.
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  detail::CoreJudge judge(4, kJudgeHold);
  for (std::size_t i = 0; i < param.looks.size(); ++i) {
    const JudgeLook& step = param.looks[i];
    const detail::CoreLook look{start + step.at, step.threads, param.cores, param.statesKnown};
    EXPECT_EQ(judge.Look(look, kJudgeFresh), step.verdict) << "look " << i;
  }
}

using enum detail::CoreJudge::Verdict;

// Looks 1 ms apart are as old as kJudgeFresh allows, and still compared.
INSTANTIATE_TEST_SUITE_P(
    Runner, CoreJudgeTest,
    ::testing::Values(
        JudgeCase{"FirstLook", 4, {{0us, {Runs(1, 0us)}, kLookAgain}}},
        JudgeCase{
            "FullCore", 4, {{0us, {Runs(1, 0us)}, kLookAgain}, {1000us, {Runs(1, 1000us)}, kFree}}},
        JudgeCase{
            "HalfCore", 4, {{0us, {Runs(1, 0us)}, kLookAgain}, {1000us, {Runs(1, 500us)}, kFree}}},
        JudgeCase{"UnderHalfCore",
                  4,
                  {{0us, {Runs(1, 0us)}, kLookAgain}, {1000us, {Runs(1, 499us)}, kFull}}},
        JudgeCase{"StaleLook",
                  4,
                  {{0us, {Runs(1, 0us)}, kLookAgain}, {1001us, {Runs(1, 1us)}, kLookAgain}}},
        JudgeCase{"OneOfThreeWaits",
                  4,
                  {{0us, {Runs(1, 0us), Runs(2, 0us), Runs(3, 0us)}, kLookAgain},
                   {1000us, {Runs(1, 1000us), Runs(2, 200us), Runs(3, 1000us)}, kFull}}},
        JudgeCase{"MatchedByThread",
                  4,
                  {{0us, {Runs(1, 0us), Runs(2, 900us)}, kLookAgain},
                   {1000us, {Runs(2, 1900us), Runs(1, 1000us)}, kFree}}},
        JudgeCase{"NewBesideSeen",
                  4,
                  {{0us, {Runs(1, 0us)}, kLookAgain},
                   {1000us, {Runs(1, 1000us), Runs(2, 0us)}, kLookAgain}}},
        JudgeCase{"OnlyTheLastLookCounts",
                  4,
                  {{0us, {Runs(1, 0us)}, kLookAgain},
                   {500us, {Blocked(1)}, kFree},
                   {1000us, {Runs(1, 100us)}, kLookAgain}}},
        JudgeCase{"RunnableFillCores", 2, {{0us, {Runs(1, 0us), Runs(2, 0us)}, kFull}}},
        JudgeCase{
            "BlockedNeverCount", 1, {{0us, {Blocked(1)}, kFree}, {1000us, {Blocked(1)}, kFree}}},
        JudgeCase{"BlockedLeaveACore",
                  2,
                  {{0us, {Runs(1, 0us), Blocked(2)}, kLookAgain},
                   {1000us, {Runs(1, 1000us), Blocked(2)}, kFree}}},
        JudgeCase{
            "PastHandlerFillsCores", 2, {{0us, {PastHandler(1, 2), PastHandler(2, 6)}, kFull}}},
        JudgeCase{"PastHandlerNeverWaits",
                  2,
                  {{0us, {PastHandler(1, 2)}, kFree}, {1000us, {PastHandler(1, 2)}, kFree}}},
        JudgeCase{"PastHandlerHeldAWhile",
                  1,
                  {{0us, {PastHandler(1, 2)}, kFull},
                   {9999us, {PastHandler(1, 2)}, kFull},
                   {10000us, {PastHandler(1, 2)}, kFree}}},
        JudgeCase{"NextGapHeldAfresh",
                  1,
                  {{0us, {PastHandler(1, 2)}, kFull},
                   {9000us, {PastHandler(1, 2)}, kFull},
                   {10000us, {PastHandler(1, 4)}, kFull}}},
        JudgeCase{"RunnableKeepsTheHold",
                  1,
                  {{0us, {PastHandler(1, 2)}, kFull},
                   {5000us, {RunsPastHandler(1, 0us, 2)}, kFull},
                   {10000us, {PastHandler(1, 2)}, kFree}}},
        JudgeCase{"OtherThreadHeldAfresh",
                  1,
                  {{0us, {PastHandler(1, 2)}, kFull}, {10000us, {PastHandler(2, 2)}, kFull}}},
        JudgeCase{"UnreadCpuOnlyFills",
                  2,
                  {{0us, {Unread(1)}, kFree}, {1000us, {Unread(1), Unread(2)}, kFull}}},
        JudgeCase{
            "CountedBelowCores",
            3,
            {{0us, {Blocked(1), Blocked(2)}, kFree}, {1000us, {Blocked(1), Blocked(2)}, kFree}},
            false},
        JudgeCase{"CountedToCores",
                  3,
                  {{0us, {Blocked(1), Blocked(2), Blocked(3)}, kFull},
                   {1000us, {Blocked(1), Blocked(2), Blocked(3)}, kFull}},
                  false},
        JudgeCase{
            "CountedPastCores", 2, {{0us, {Blocked(1), Blocked(2), Blocked(3)}, kFull}}, false},
        JudgeCase{"NoneCounted", 1, {{0us, {}, kFree}}, false}),
    [](const ::testing::TestParamInfo<JudgeCase>& param) { return std::string(param.param.name); });

// Two handlers an emission and one worker: the second task always finds no
// idle worker and wakes the watcher, in the caller's Emit, though the worker
// takes it at once after the first. The watcher starts a second worker.
TEST(RunnerTest, EmissionsWiderThanTheIdleWorkersGetOneMore) {
  if (detail::AllowedCores() <= detail::tuning::kFewCores) {
    GTEST_SKIP() << "few cores: no spinner beside the first";
  }
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  ASSERT_TRUE(RetireAllWorkers());
  runner.SetKeepOneWorker(true);
  // The worker must still spin when the next emission comes, however slow
  // the build: asleep, it is woken with the first task, and the second
  // then finds a wake on its way instead of arming the watcher.
  runner.SetTiming(500us, detail::tuning::kDefaultIdle);
  // Long enough that a slow build's emissions still come within a few
  // bounds of each other, and that no task overruns it by chance.
  runner.SetBound(500us);
  const auto emitter = NewEmitter();
  const auto first = std::make_shared<Gate>();
  emitter->Once("first", [first](const ValueList&) { first->Open(); });
  emitter->Emit("first");
  ASSERT_TRUE(first->WaitFor());
  ASSERT_EQ(runner.WorkerCount(), 1U);
  const auto ran = std::make_shared<std::atomic<int>>(0);
  for (int handler = 0; handler < 2; ++handler) {
    emitter->On("wide", [ran](const ValueList&) { ran->fetch_add(1); });
  }
  const auto deadline = std::chrono::steady_clock::now() + vorlisk::testing::kPatience;
  int expected = 0;
  // Emitting again soon after both ran, while the worker still spins: the
  // watcher's rule needs a handful of these, not thousands.
  for (int emission = 0;
       emission < 2000 && runner.WorkerCount() < 2 && std::chrono::steady_clock::now() < deadline;
       ++emission) {
    emitter->Emit("wide");
    expected += 2;
    while (ran->load() < expected && std::chrono::steady_clock::now() < deadline) {
      detail::CpuRelax();
    }
    for (const auto until = std::chrono::steady_clock::now() + 20us;
         std::chrono::steady_clock::now() < until;) {
      detail::CpuRelax();
    }
  }
  // At least the one more: on a loaded machine a worker preempted past the
  // bound can draw a start of the overdue rule's as well.
  EXPECT_GE(runner.WorkerCount(), 2U);
}

TEST(RunnerTest, OneWorkerAndTheWatcherOutliveTheIdleBound) {
  const RunnerSettings restore;
  auto& runner = TaskRunner::Instance();
  ASSERT_TRUE(RetireAllWorkers());  // all parked workers now have the short bound
  runner.SetKeepOneWorker(true);
  const auto emitter = NewEmitter();
  Blockers blockers;
  ASSERT_TRUE(BlockTasks(*emitter, 4, blockers));
  blockers.release->Open();
  const auto until = std::chrono::steady_clock::now() + vorlisk::testing::kPatience;
  while (runner.WorkerCount() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  // Ten idle bounds later the last worker and the watcher are still there.
  for (const auto end = std::chrono::steady_clock::now() + 10 * kQuickIdleBound;
       std::chrono::steady_clock::now() < end;) {
    ASSERT_EQ(runner.WorkerCount(), 1U);
    ASSERT_TRUE(runner.WatcherRunning());
    std::this_thread::sleep_for(1ms);
  }
  const auto ran = std::make_shared<Gate>();
  emitter->Once("probe", [ran](const ValueList&) { ran->Open(); });
  emitter->Emit("probe");
  EXPECT_TRUE(ran->WaitFor());
}

TEST(RunnerTest, TheWatcherEndsWithTheLastWorker) {
  const RunnerSettings restore;
  const auto emitter = NewEmitter();
  Counter ran;
  emitter->On("e", [&](const ValueList&) { ran.Add(); });
  emitter->Emit("e");
  ASSERT_TRUE(ran.WaitFor(1));
  EXPECT_TRUE(TaskRunner::Instance().WatcherRunning());
  EXPECT_TRUE(RetireAllWorkers());
}

}  // namespace
}  // namespace vorlisk::reliability
