// fork() without exec: the child's runner starts afresh, runs each of the
// child's tasks exactly once and none of the parent's, and the parent carries
// on. Every child is bounded in time and killed if it overruns.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runner/task_runner.h"
#include "runner_support.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using namespace std::chrono_literals;

constexpr bool kUnderThreadSanitizer = VORLISK_THREAD_SANITIZER != 0;
constexpr int kChildEmits = 10;
// A child that has not ended by then is killed; its own alarm comes later.
constexpr auto kChildBound = 20s;
constexpr unsigned kChildAlarmSeconds = 30;

// What a child found wrong, as its exit status.
enum ChildFailure : int {
  kOk = 0,
  kWaitTimedOut = 10,
  kWrongCount = 11,
  kParentTaskRan = 12,
  kNoSystemError = 13,
  kOnceConsumed = 14,
  kThrew = 15,
  kOverlapped = 16,
  // The steps of EmitBehindTheForkingRun, each of which can time out.
  kHoldTimedOut = 17,
  kTakeTimedOut = 18,
  kSentinelTimedOut = 19,
};

// Waits for `child` to end, boundedly; kills it when it overruns. The exit
// status, or -1 when it did not end by itself or did not exit normally.
int ReapChild(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kChildBound;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      ADD_FAILURE() << "the child did not end within the bound; killed";
      return -1;
    }
    std::this_thread::sleep_for(1ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Forks; the child runs `body` and exits with what it returns, without
// running the parent's exit handlers.
pid_t ForkChild(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    int code = kThrew;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  return child;
}

// Waits, boundedly, until `done` holds of the runner's stats.
template <typename Done>
bool AwaitRunnerStats(Done done) {
  auto& runner = detail::TaskRunner::Instance();
  const auto deadline = std::chrono::steady_clock::now() + kChildBound / 2;
  while (!done(runner.Stats())) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// In the child: true once every task its runner was given before now has
// ended. Tasks go first in, first out, so by the time a sentinel emitted
// now has run, each of those has been handed to a worker; once every
// worker is idle again, each has ended.
bool ChildTasksEnded(EventEmitter& emitter) {
  const auto sentinel = std::make_shared<testing::Gate>();
  emitter.Once("sentinel", [sentinel](const ValueList&) { sentinel->Open(); });
  emitter.Emit("sentinel");
  return sentinel->WaitFor(kChildBound / 2) && AwaitRunnerStats([](const RunnerStats& stats) {
           return stats.WaitingTasks == 0 && stats.Idle == stats.Threads;
         });
}

// In the child: emits `kChildEmits` times to one persistent handler of
// `emitter` and waits for the emitter's tasks, which must then be only the
// child's own; none of the parent's `parentRuns` may have run meanwhile.
int EmitInChild(EventEmitter& emitter, const std::atomic<int>& parentRuns) {
  const int parentBefore = parentRuns.load();
  const auto runs = std::make_shared<std::atomic<int>>(0);
  emitter.On("child", [runs](const ValueList&) { runs->fetch_add(1); });
  for (int i = 0; i < kChildEmits; ++i) {
    emitter.Emit("child");
  }
  if (!emitter.WaitForTasks(kChildBound / 2)) {
    return kWaitTimedOut;
  }
  if (runs->load() != kChildEmits) {
    return kWrongCount;
  }
  // Any of the parent's tasks that the child's runner kept would have been
  // queued ahead of the child's own, so they have ended too.
  if (!ChildTasksEnded(emitter)) {
    return kWaitTimedOut;
  }
  return parentRuns.load() == parentBefore ? kOk : kParentTaskRan;
}

// In the child, on a run of `event`'s in-order registration that forked:
// emits `event` with `value` and returns once the child's only worker has
// taken that run and a sentinel queued behind it has run. The worker is
// held on a first task meanwhile, with thread starts failing, so it takes
// the run before the sentinel (first in, first out) and nothing else can
// take either; unless held back until the forking run returns, the child's
// run starts while it is still going. Only once the worker has the run may
// the sentinel get a thread of its own.
int EmitBehindTheForkingRun(EventEmitter& emitter, const char* event, int value) {
  auto& runner = detail::TaskRunner::Instance();
  const auto holding = std::make_shared<testing::Gate>();
  const auto release = std::make_shared<testing::Gate>();
  emitter.Once("hold", [holding, release](const ValueList&) {
    holding->Open();
    release->WaitFor();
  });
  emitter.Emit("hold");
  if (!holding->WaitFor(kChildBound / 2)) {
    return kHoldTimedOut;
  }
  runner.SetFailThreadStarts(true);
  emitter.Emit(event, value);
  const auto sentinel = std::make_shared<testing::Gate>();
  emitter.Once("sentinel", [sentinel](const ValueList&) { sentinel->Open(); });
  emitter.Emit("sentinel");
  release->Open();
  const bool taken =
      AwaitRunnerStats([](const RunnerStats& stats) { return stats.WaitingTasks == 1; });
  runner.SetFailThreadStarts(false);
  if (!taken) {
    return kTakeTimedOut;
  }
  return sentinel->WaitFor(kChildBound / 2) ? kOk : kSentinelTimedOut;
}

struct Parent {
  std::shared_ptr<EventEmitter> emitter = NewEmitter();
  std::shared_ptr<std::atomic<int>> runs = std::make_shared<std::atomic<int>>(0);

  Parent() {
    emitter->On("parent", [count = runs](const ValueList&) { count->fetch_add(1); });
  }
};

// `count` values from `first` on, in order: what an in-order handler sees.
std::vector<int> InOrderValues(int first, int count) {
  std::vector<int> values(static_cast<std::size_t>(count));
  std::iota(values.begin(), values.end(), first);
  return values;
}

// GCC 12's AddressSanitizer does not hold its allocator's locks across
// fork(): a child forked while another thread allocates can inherit one
// held and hang at its first allocation of that size. So a case that forks
// beside a library thread first lets the runner's threads start and park,
// leaving none of them allocating at the fork.
bool SettleRunner() {
  const auto warm = NewEmitter();
  warm->On("warm", [](const ValueList&) {});
  warm->Emit("warm");
  if (!warm->WaitForTasks(testing::kPatience)) {
    return false;
  }
  auto& runner = detail::TaskRunner::Instance();
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  while (runner.IdleCount() != runner.WorkerCount() || !runner.WatcherRunning()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The process's threads by name (see NameThisThread), counting those still
// on their way out.
std::map<std::string, std::size_t> ThreadsByName() {
  std::map<std::string, std::size_t> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    ++names[name];
  }
  return names;
}

// A sanitizer's thread start and teardown allocate, around the thread's own
// code: forked then, the child can inherit the allocator's lock held (see
// SettleRunner). A retired worker leaves the runner's count before its
// thread has finished exiting, but keeps its name until then. A new thread
// bears its creator's name until it names itself: one started by this
// thread, or a worker started by the watcher, reads as the runner's only
// once its own code runs (the watcher names itself after its allocations).
// True once the process's threads are this one and the runner's workers and
// watcher, each of them named.
bool AwaitRunnerThreadsSettled() {
  auto& runner = detail::TaskRunner::Instance();
  const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
  for (;;) {
    const std::size_t workers = runner.WorkerCount();
    const std::size_t watchers = runner.WatcherRunning() ? 1 : 0;
    auto names = ThreadsByName();
    const std::size_t all =
        std::accumulate(names.begin(), names.end(), std::size_t{0},
                        [](std::size_t sum, const auto& name) { return sum + name.second; });
    if (names["vorlisk-worker"] == workers && names["vorlisk-watcher"] == watchers &&
        all == 1 + workers + watchers) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
}

// Every fork case; those whose child starts no thread use it as it is.
class ForkBareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kUnderThreadSanitizer) {
      GTEST_SKIP() << "ThreadSanitizer does not support fork() in a threaded process";
    }
    // Each case runs in a process of its own, where the first Emit starts
    // the runner's threads: they are started and parked before any fork.
    ASSERT_TRUE(SettleRunner());
  }
  RunnerSettings restore;
};

// Cases whose child starts threads of its own.
class ForkTest : public ForkBareTest {
 protected:
  void SetUp() override {
    ForkBareTest::SetUp();
    if (testing::kEmulated) {
      GTEST_SKIP() << "under " << testing::kEmulator << ": qemu-user (7.2) aborts on its own "
                   << "assertion (cpu == current_cpu) when a threaded program forks and the "
                   << "child starts a thread";
    }
  }
};

TEST_F(ForkTest, ChildRunsItsOwnTasksWithWorkersParked) {
  const Parent parent;
  for (int i = 0; i < 8; ++i) {
    parent.emitter->Emit("parent");
  }
  ASSERT_TRUE(parent.emitter->WaitForTasks(testing::kPatience));
  ASSERT_TRUE(SettleRunner());
  const pid_t child = ForkChild([&] { return EmitInChild(*parent.emitter, *parent.runs); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  parent.emitter->Emit("parent");
  ASSERT_TRUE(parent.emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(parent.runs->load(), 9);
}

TEST_F(ForkTest, ChildRunsItsOwnTasksRightAfterABurst) {
  const Parent parent;
  constexpr int kBurst = 10'000;
  for (int i = 0; i < kBurst; ++i) {
    parent.emitter->Emit("parent");
  }
  const pid_t child = ForkChild([&] { return EmitInChild(*parent.emitter, *parent.runs); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  ASSERT_TRUE(parent.emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(parent.runs->load(), kBurst);
}

// An in-order registration's first run is blocked in the parent at the
// fork, its later runs waiting behind it. The child neither runs those nor
// stays stuck behind the blocked run, which does not exist there: its own
// emissions start the sequence afresh, in their order.
TEST_F(ForkTest, ChildStartsAnInOrderSequenceAfresh) {
  constexpr int kWaiting = 5;
  const auto emitter = NewEmitter();
  const auto blocked = std::make_shared<testing::Gate>();
  const auto release = std::make_shared<testing::Gate>();
  const auto seen = std::make_shared<std::vector<int>>();
  emitter->On(
      "progress",
      [seen, blocked, release](const ValueList& values) {
        const int value = std::any_cast<int>(values.at(0));
        if (value == 0) {
          blocked->Open();
          static_cast<void>(release->WaitFor());
        }
        seen->push_back(value);
      },
      Delivery::kInOrder);
  for (int i = 0; i <= kWaiting; ++i) {
    emitter->Emit("progress", i);
  }
  ASSERT_TRUE(blocked->WaitFor());
  const pid_t child = ForkChild([&] {
    for (int i = 0; i < kChildEmits; ++i) {
      emitter->Emit("progress", 100 + i);
    }
    if (!emitter->WaitForTasks(kChildBound / 2)) {
      return static_cast<int>(kWaitTimedOut);
    }
    return *seen == InOrderValues(100, kChildEmits) ? static_cast<int>(kOk)
                                                    : static_cast<int>(kParentTaskRan);
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(*seen, InOrderValues(0, kWaiting + 1));
}

// The only worker is blocked in a handler and, with thread starts failing,
// the parent's tasks stay queued behind it at the fork. The child neither
// runs those nor waits for them; with starts failing there too, its Emit
// throws and consumes nothing, as anywhere.
TEST_F(ForkTest, ChildIgnoresTheParentsBlockedAndQueuedTasks) {
  const Parent parent;
  const auto release = std::make_shared<testing::Gate>();
  ASSERT_TRUE(HoldTheOnlyWorker(*parent.emitter, release));
  ASSERT_TRUE(AwaitRunnerThreadsSettled());
  auto& runner = detail::TaskRunner::Instance();
  runner.SetFailThreadStarts(true);
  for (int i = 0; i < 5; ++i) {
    parent.emitter->Emit("parent");
  }
  const pid_t child = ForkChild([&] {
    const int parentAtFork = parent.runs->load();
    const auto onceRuns = std::make_shared<std::atomic<int>>(0);
    parent.emitter->Once("once", [onceRuns](const ValueList&) { onceRuns->fetch_add(1); });
    try {
      parent.emitter->Emit("once");
      return static_cast<int>(kNoSystemError);
    } catch (const std::system_error&) {
    }
    runner.SetFailThreadStarts(false);
    parent.emitter->Emit("once");
    if (!parent.emitter->WaitForTasks(kChildBound / 2)) {
      return static_cast<int>(kWaitTimedOut);
    }
    if (onceRuns->load() != 1) {
      return static_cast<int>(kOnceConsumed);
    }
    const int code = EmitInChild(*parent.emitter, *parent.runs);
    // EmitInChild watches from its start; the parent's tasks could have run
    // on the child's first worker before that.
    return code == kOk && parent.runs->load() != parentAtFork ? static_cast<int>(kParentTaskRan)
                                                              : code;
  });
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  // The parent's blocked handler and its queued tasks carry on.
  EXPECT_EQ(parent.runs->load(), 0);
  runner.SetFailThreadStarts(false);
  release->Open();
  ASSERT_TRUE(parent.emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(parent.runs->load(), 5);
}

// A handler that forks: in the child its thread is no worker of the child's
// runner, which starts workers of its own.
TEST_F(ForkTest, ChildForkedFromAHandlerStartsItsOwnWorkers) {
  const Parent parent;
  auto forked = std::make_shared<std::promise<pid_t>>();
  auto forkedPid = forked->get_future();
  parent.emitter->Once("fork", [forked, runs = parent.runs](const ValueList&) {
    forked->set_value(ForkChild([runs] {
      const auto fresh = NewEmitter();
      return EmitInChild(*fresh, *runs);
    }));
  });
  parent.emitter->Emit("fork");
  ASSERT_EQ(forkedPid.wait_for(testing::kPatience), std::future_status::ready);
  const pid_t child = forkedPid.get();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  parent.emitter->Emit("parent");
  ASSERT_TRUE(parent.emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(parent.runs->load(), 1);
}

// A child whose handler returns: its thread, no worker of the child's, ends,
// and with it the child, as from exit(0), since no other thread is left.
TEST_F(ForkBareTest, ChildEndsWhenItsForkingHandlerReturns) {
  const Parent parent;
  auto forked = std::make_shared<std::promise<pid_t>>();
  auto forkedPid = forked->get_future();
  parent.emitter->Once("fork", [forked](const ValueList&) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(kChildAlarmSeconds);
      // Registered last, so run first: it ends the child before the leak
      // checker's exit handler reports what the parent's threads owned.
      std::atexit([] { _exit(kOk); });
      return;
    }
    forked->set_value(child);
  });
  parent.emitter->Emit("fork");
  ASSERT_EQ(forkedPid.wait_for(testing::kPatience), std::future_status::ready);
  const pid_t child = forkedPid.get();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
}

// An in-order handler that forks, with later runs of its registration
// waiting: in the child, once the handler returns, its thread runs none of
// them, since they are the parent's, and ends as above.
TEST_F(ForkBareTest, ChildOfAnInOrderRunLeavesTheWaitingRuns) {
  constexpr int kWaiting = 5;
  const auto emitter = NewEmitter();
  const pid_t parentPid = getpid();
  const auto queued = std::make_shared<testing::Gate>();
  const auto seen = std::make_shared<std::vector<int>>();
  auto forked = std::make_shared<std::promise<pid_t>>();
  auto forkedPid = forked->get_future();
  emitter->On(
      "progress",
      [=](const ValueList& values) {
        if (getpid() != parentPid) {
          _exit(kParentTaskRan);
        }
        const int value = std::any_cast<int>(values.at(0));
        seen->push_back(value);
        if (value != 0) {
          return;
        }
        static_cast<void>(queued->WaitFor());
        const pid_t child = fork();
        if (child == 0) {
          alarm(kChildAlarmSeconds);
          std::atexit([] { _exit(kOk); });
          return;
        }
        forked->set_value(child);
      },
      Delivery::kInOrder);
  for (int i = 0; i <= kWaiting; ++i) {
    emitter->Emit("progress", i);
  }
  queued->Open();
  ASSERT_EQ(forkedPid.wait_for(testing::kPatience), std::future_status::ready);
  const pid_t child = forkedPid.get();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(*seen, InOrderValues(0, kWaiting + 1));
}

// A child forked from an in-order run emits to the same registration while
// that run goes on: the child's run starts only once the forking one has
// returned, so the two never overlap.
TEST_F(ForkTest, ChildOfAnInOrderRunWaitsForIt) {
  const auto emitter = NewEmitter();
  const auto inside = std::make_shared<std::atomic<int>>(0);
  auto forked = std::make_shared<std::promise<pid_t>>();
  auto forkedPid = forked->get_future();
  // Weak, or the emitter would own itself through its handler.
  const std::weak_ptr<EventEmitter> weak = emitter;
  emitter->On(
      "progress",
      [=](const ValueList& values) {
        if (inside->fetch_add(1) != 0) {
          _exit(kOverlapped);
        }
        if (std::any_cast<int>(values.at(0)) != 0) {
          _exit(kOk);  // the child's own run, after the forking one
        }
        const pid_t child = fork();
        if (child == 0) {
          alarm(kChildAlarmSeconds);
          const auto self = weak.lock();
          const int held = self ? EmitBehindTheForkingRun(*self, "progress", 1) : kThrew;
          if (held != kOk) {
            _exit(held);
          }
        } else {
          forked->set_value(child);
        }
        inside->fetch_sub(1);
      },
      Delivery::kInOrder);
  emitter->Emit("progress", 0);
  ASSERT_EQ(forkedPid.wait_for(testing::kPatience), std::future_status::ready);
  const pid_t child = forkedPid.get();
  ASSERT_GT(child, 0);
  EXPECT_EQ(ReapChild(child), kOk);
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
}

}  // namespace
}  // namespace vorlisk::reliability
