// Registrations whose runs go to an executor: a vorlisk::Loop the test
// drains, or a callable standing in for a toolkit's post.
#include <gtest/gtest.h>

#if VORLISK_SYSTEM_LINUX
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using namespace std::chrono_literals;
using testing::Counter;
using testing::JoiningThread;
using testing::Journal;
using testing::kPatience;

// Held as a constant so that the fork test can branch on it with an ordinary if and its body is
// still compiled. The macro must have a value in every build, since an undefined name here would
// not compile.
constexpr bool kUnderThreadSanitizer = VORLISK_THREAD_SANITIZER != 0;

// What the failure hook was told, one entry per call.
struct Failure {
  std::string event;
  bool oneShot;
  // Tells a lost run from a failed one: it is set when the exception is a JobDropped, and stays
  // false when a handler, a wake handler or the executor itself threw.
  bool dropped;
  std::string message;
};

// The log has its own lock because the hook may be called on a thread other than the one that
// reads the results.
class FailureLog {
 public:
  // Rethrowing is how the exception behind the pointer gets its type and text back. The entry is
  // completed before the lock is taken, so the lock covers no more than the push.
  void Add(const TaskFailure& failure) {
    Failure seen{std::string(failure.EventName), failure.OneShot, false, ""};
    try {
      // Catch clauses are tried in order, so JobDropped has to come before std::exception: the
      // general clause would take a JobDropped derived from it and leave the flag unset.
      std::rethrow_exception(failure.Exception);
    } catch (const JobDropped& dropped) {
      seen.dropped = true;
      seen.message = dropped.what();
    } catch (const std::exception& other) {
      seen.message = other.what();
    }
    const std::scoped_lock guard(mutex);
    failures.push_back(std::move(seen));
  }
  // Hands over the entries and leaves the log empty, so a second call in one test returns just
  // what was reported since the first.
  std::vector<Failure> Take() {
    const std::scoped_lock guard(mutex);
    return std::exchange(failures, {});
  }

 private:
  std::mutex mutex;
  std::vector<Failure> failures;
};

// GoogleTest builds a new fixture for each test, so emitter, journal and log start out empty. The
// failure hook is set on this emitter rather than on the process.
class ExecutorTest : public ::testing::Test {
 protected:
  ExecutorTest() {
    // The members below are initialised before this body runs, so failures is already set. The
    // hook takes its own shared reference and does not depend on the fixture's member.
    emitter->SetTaskFailureHandler(
        [log = failures](const TaskFailure& failure) { log->Add(failure); });
  }

  // The first value of a list, as text.
  static std::string First(const ValueList& values) {
    // An empty list gives an empty string; a first value that is not a std::string makes the cast
    // throw std::bad_any_cast, which a handler passes on as its own failure.
    return values.empty() ? "" : std::any_cast<std::string>(values.front());
  }
  // A handler that notes its tag and the first value.
  Callback Note(std::string tag) {
    // Captures the journal by shared pointer and not the fixture, since the handler may run on
    // another thread. Tag "A" with the value "1" is noted as "A1", and an emission without values
    // as plain "A".
    return [journal = journal, tag = std::move(tag)](const ValueList& values) {
      journal->Add(tag + First(values));
    };
  }

  // Members are destroyed in reverse, so the emitter goes last, after the fixture's references to
  // journal and log. That is harmless because the handlers and the hook hold references of their
  // own.
  std::shared_ptr<EventEmitter> emitter = NewEmitter();
  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<FailureLog> failures = std::make_shared<FailureLog>();
};

// --- The loop's thread, its values and its order ---------------------------

TEST_F(ExecutorTest, LoopRunsJobsOnItsDrainerWithValues) {
  Loop loop;
  std::thread::id ranOn;
  std::vector<std::string> seen;
  emitter->On(
      "e",
      [&](const ValueList& values) {
        ranOn = std::this_thread::get_id();
        // The literal "a" given to Emit is read back as a std::string here; a const char* in the
        // list would make this cast throw.
        seen.push_back(std::any_cast<std::string>(values.at(0)) +
                       std::to_string(std::any_cast<int>(values.at(1))));
      },
      loop);
  emitter->Emit("e", "a", 1);
  emitter->Emit("e", "b", 2);
  EXPECT_TRUE(seen.empty());  // nothing runs until the loop is drained
  std::thread::id drainer;
  std::size_t ran = 0;
  // The join comes before the checks below, and orders the drainer's writes to drainer, ran, ranOn
  // and seen before this thread reads them without a lock.
  JoiningThread([&] {
    drainer = std::this_thread::get_id();
    ran = loop.RunPending();
  }).Join();
  EXPECT_EQ(ran, 2U);
  EXPECT_EQ(ranOn, drainer);
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(loop.RunPending(), 0U);
}

TEST_F(ExecutorTest, JobsArriveInStartOrder) {
  Loop loop;
  // One-shots and persistent handlers are registered alternately to show that the start order is
  // not plain registration order: an emission starts its persistent handlers first (A, B), then
  // its one-shots (C, D).
  emitter->On("e", Note("A"), loop);
  emitter->Once("e", Note("C"), loop);
  emitter->On("e", Note("B"), loop);
  emitter->Once("e", Note("D"), loop);
  emitter->On("e", Note("T"));  // an ordinary task beside them
  emitter->Emit("e", std::string("1"));
  emitter->Emit("e", std::string("2"));
  ASSERT_TRUE(emitter->WaitForTasks(0s) == false);  // the jobs wait in the loop
  // Four jobs come from the first emission (A, B, C, D) and two from the second (A, B), as the
  // one-shots are used up by then. T is not among them.
  EXPECT_EQ(loop.RunPending(), 6U);
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  std::vector<std::string> order;
  for (std::string& entry : journal->Take()) {
    // T runs as a task on its own thread, so its entries may fall anywhere between the others and
    // are left out of the comparison.
    if (entry[0] != 'T') {
      order.push_back(std::move(entry));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"A1", "B1", "C1", "D1", "A2", "B2"}));
}

// Handlers on a loop for one name: one, as many as an emission keeps in
// place, and more than that, which the rest of its list holds.
class ManyJobsTest : public ExecutorTest, public ::testing::WithParamInterface<int> {};

TEST_P(ManyJobsTest, KeepOrderAndDropOnce) {
  const int persistent = GetParam();
  Loop loop;
  std::vector<std::string> expected;
  for (int index = 0; index < persistent; ++index) {
    emitter->On("e", Note("P" + std::to_string(index)), loop);
    expected.push_back("P" + std::to_string(index) + "1");
  }
  // The one-shot is registered last and also runs last. With a parameter of 4 the loop holds five
  // jobs, and the journal reads P01, P11, P21, P31, O1.
  emitter->Once("e", Note("O"), loop);
  expected.push_back("O1");
  emitter->Emit("e", std::string("1"));
  EXPECT_EQ(loop.RunPending(), expected.size());
  EXPECT_EQ(journal->Take(), expected);
  {
    // Destroyed at the end of this block with its jobs still waiting. The log is read straight
    // afterwards, without a wait, so the drops have to be reported by the time the destructor
    // returns.
    Loop doomed;
    for (int index = 0; index < persistent; ++index) {
      emitter->On("d", Note("D"), doomed);
    }
    emitter->Emit("d");
  }
  const std::vector<Failure> reported = failures->Take();
  EXPECT_EQ(reported.size(), static_cast<std::size_t>(persistent));
  for (const Failure& failure : reported) {
    EXPECT_TRUE(failure.dropped);
  }
  EXPECT_TRUE(emitter->WaitForTasks(kPatience));
}

// The "d" emission has as many jobs as the parameter says and the "e" emission one more for its
// one-shot, so 4 also covers a list of five.
INSTANTIATE_TEST_SUITE_P(Handlers, ManyJobsTest, ::testing::Values(1, 4, 5, 9));

TEST_F(ExecutorTest, EachThreadsEmissionsRunInItsOrder) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Loop loop;
  // Starts at -1 so that sequence 0 counts as in order. The vector and both counters need no lock,
  // because the handler runs on the thread that drains the loop, which is also the one that reads
  // them.
  std::vector<int> last(kThreads, -1);
  int outOfOrder = 0;
  int runs = 0;
  emitter->On(
      "e",
      [&](const ValueList& values) {
        const int thread = std::any_cast<int>(values.at(0));
        const int sequence = std::any_cast<int>(values.at(1));
        // Counts a repeat as well as a step back: after 5, another 5 or a 4 adds one, while 6 adds
        // nothing. A gap is not noticed here but shows in the total of 4 * 2000 = 8000 runs.
        outOfOrder += sequence <= last.at(static_cast<std::size_t>(thread)) ? 1 : 0;
        last.at(static_cast<std::size_t>(thread)) = sequence;
        ++runs;
      },
      loop);
  std::vector<JoiningThread> emitters;
  emitters.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    emitters.emplace_back([this, thread] {
      for (int sequence = 0; sequence < kEach; ++sequence) {
        emitter->Emit("e", thread, sequence);
      }
    });
  }
  // Drained while the emissions go on.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // RunFor returns once it has run something, so it takes many calls to reach the total. The 100ms
  // limit on each call lets the deadline be checked again if jobs stop coming.
  while (runs < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    loop.RunFor(100ms);
  }
  EXPECT_EQ(runs, kThreads * kEach);
  EXPECT_EQ(outOfOrder, 0);
}

// --- RunFor and the wake handler -------------------------------------------

#if VORLISK_SYSTEM_LINUX
using ThreadId = pid_t;

// The kernel's number for the thread is needed because it names the thread's directory under
// /proc/self/task; a std::thread::id gives no such number.
ThreadId OwnThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True once thread `tid` of this process sleeps in the kernel, as /proc
// tells; false when it did not within kPatience.
bool AwaitAsleep(ThreadId tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    // Opened anew on each pass, since the state has to be read afresh. If the file cannot be read,
    // the line stays empty, no bracket is found and the loop tries again until the deadline.
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    // The line has the thread's name in brackets and then the state letter. The name may itself
    // contain brackets or spaces, so the search is for the last one: in "42 (a) b) S 1" the state
    // is two characters after the second closing bracket.
    const auto end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') {
      return true;
    }
    std::this_thread::yield();
  }
  return false;
}
#else
using ThreadId = int;

// The value does not matter, as AwaitAsleep ignores it on these platforms.
ThreadId OwnThreadId() { return 0; }

// Without /proc the job may arrive before the drainer sleeps: the test then
// shows only that RunFor returns with it, long before its timeout.
bool AwaitAsleep(ThreadId /*tid*/) { return true; }
#endif

TEST_F(ExecutorTest, RunForReturnsAtTheFirstJob) {
  Loop loop;
  emitter->On("e", Note("A"), loop);
  std::promise<ThreadId> waiting;
  std::size_t ran = 0;
  std::chrono::steady_clock::duration took{};
  JoiningThread drainer([&] {
    const auto start = std::chrono::steady_clock::now();
    // Has to come before RunFor: the test emits only after it has this id, so setting it later
    // would leave RunFor waiting for a job that is not sent.
    waiting.set_value(OwnThreadId());
    ran = loop.RunFor(kPatience);
    took = std::chrono::steady_clock::now() - start;
  });
  // Emitted once the drainer sleeps in its wait, so that the job wakes it.
  auto tid = waiting.get_future();
  ASSERT_EQ(tid.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(AwaitAsleep(tid.get()));
  emitter->Emit("e", std::string("1"));
  drainer.Join();
  EXPECT_EQ(ran, 1U);
  // A wait that ended by its timeout would have taken the full kPatience, so staying under half of
  // it shows that the job ended it.
  EXPECT_LT(took, kPatience / 2);
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"A1"}));
}

TEST_F(ExecutorTest, RunForGivesUpAtTheTimeout) {
  Loop loop;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(loop.RunFor(30ms), 0U);
  // Only the lower bound is checked, because a busy machine may wake the thread late. The zero
  // timeout below finds an empty loop and returns 0 as well.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(loop.RunFor(0ns), 0U);
}

TEST_F(ExecutorTest, WakeHandlerRunsWhenAJobFindsNoneWaiting) {
  Loop loop;
  emitter->On("e", Note("A"), loop);
  std::vector<std::thread::id> wakes;
  // The handler is called when a job arrives at an empty loop, not once per job: "1" wakes, "2"
  // does not, and "3" wakes again after the drain. Code that relies on it must therefore drain
  // whatever is waiting, since jobs added after the wake give no further sign.
  loop.SetWakeHandler([&] { wakes.push_back(std::this_thread::get_id()); });
  emitter->Emit("e", std::string("1"));
  ASSERT_EQ(wakes.size(), 1U);  // before Emit returned
  EXPECT_EQ(wakes[0], std::this_thread::get_id());
  emitter->Emit("e", std::string("2"));  // finds one waiting
  EXPECT_EQ(wakes.size(), 1U);
  EXPECT_EQ(loop.RunPending(), 2U);
  emitter->Emit("e", std::string("3"));
  EXPECT_EQ(wakes.size(), 2U);
  // An empty callable removes the handler. The job from "3" is still waiting and unaffected, and
  // "4" then reaches an empty loop without a wake.
  loop.SetWakeHandler({});
  EXPECT_EQ(loop.RunPending(), 1U);
  emitter->Emit("e", std::string("4"));
  EXPECT_EQ(wakes.size(), 2U);
  EXPECT_EQ(loop.RunPending(), 1U);
}

// The wake handler runs outside the emitter's lock: another thread's
// registration goes through while it waits, and the handler may drain the
// loop itself.
TEST_F(ExecutorTest, WakeHandlerRunsOutsideTheEmittersLock) {
  Loop loop;
  emitter->On("e", Note("A"), loop);
  bool registered = false;
  std::size_t ranInside = 0;
  loop.SetWakeHandler([&] {
    // The future of std::async waits for its call when destroyed, so the registration has ended by
    // the time the handler returns and the reference to the fixture stays valid.
    auto other = std::async(std::launch::async, [this] { emitter->On("other", Note("O")); });
    registered = other.wait_for(kPatience) == std::future_status::ready;
    // Finds the job that caused the wake, which shows that a job is put into the loop before the
    // handler is called.
    ranInside = loop.RunPending();
  });
  emitter->Emit("e", std::string("1"));
  EXPECT_TRUE(registered);
  EXPECT_EQ(ranInside, 1U);
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"A1"}));
}

TEST_F(ExecutorTest, ThrowingWakeHandlerIsReportedJobRuns) {
  Loop loop;
  emitter->On("e", Note("A"), loop);
  // The job is already in the loop when this throws. The exception therefore goes to the hook
  // under the emission's event name, is not marked as dropped, and the job still runs at the next
  // drain.
  loop.SetWakeHandler([] { throw std::runtime_error("wake failed"); });
  EXPECT_NO_THROW(emitter->Emit("e", std::string("1")));
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].event, "e");
  EXPECT_EQ(reported[0].message, "wake failed");
  EXPECT_FALSE(reported[0].dropped);
  EXPECT_EQ(loop.RunPending(), 1U);
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"A1"}));
}

// --- One-shots, EmitSync and WaitForTasks ----------------------------------

TEST_F(ExecutorTest, OneShotRunsOnceUnderConcurrentEmits) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 4;
  Loop loop;
  std::atomic<int> runs{0};
  for (int round = 0; round < kRounds; ++round) {
    emitter->Once(
        "e", [&runs](const ValueList& /*values*/) { runs.fetch_add(1); }, loop);
    std::promise<void> go;
    // Serves as a starting signal: the threads wait on copies of one shared future, so that their
    // emissions compete for the same one-shot as closely as possible.
    const std::shared_future<void> started = go.get_future().share();
    {
      std::vector<JoiningThread> threads;
      threads.reserve(kThreads);
      for (int thread = 0; thread < kThreads; ++thread) {
        threads.emplace_back([this, started] {
          if (started.wait_for(kPatience) == std::future_status::ready) {
            emitter->Emit("e");
          }
        });
      }
      go.set_value();
    }
    loop.RunPending();
  }
  // Each round makes four emissions but has a single one-shot to run, so 400 emissions give 100
  // runs.
  EXPECT_EQ(runs.load(), kRounds);
  // Nothing else was started for them, not even an empty leftover.
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  // A job created for a losing emission and then thrown away would show up here as dropped.
  EXPECT_TRUE(failures->Take().empty());
}

TEST_F(ExecutorTest, EmitTakesTheOneShotAtOnce) {
  Loop loop;
  emitter->Once("e", Note("C"), loop);
  emitter->Emit("e", std::string("1"));
  emitter->EmitSync("e", std::string("2"));  // finds no one-shot left
  EXPECT_TRUE(journal->Take().empty());
  EXPECT_EQ(loop.RunPending(), 1U);
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"C1"}));
}

TEST_F(ExecutorTest, EmitSyncCallsTheHandlerOnTheCaller) {
  Loop loop;
  std::thread::id ranOn;
  emitter->On(
      "e", [&ranOn](const ValueList& /*values*/) { ranOn = std::this_thread::get_id(); }, loop);
  // EmitSync passes the executor by: the handler runs here and nothing is put into the loop, hence
  // the 0 below.
  emitter->EmitSync("e");
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(loop.RunPending(), 0U);
}

TEST_F(ExecutorTest, WaitForTasksCountsWaitingJobs) {
  Loop loop;
  std::vector<Job> kept;
  emitter->On("e", Note("A"), loop);
  // This executor just stores the job, which leaves B unfinished for as long as the vector holds
  // it, whatever happens to the loop.
  emitter->On("e", Note("B"), Executor([&kept](Job job) { kept.push_back(std::move(job)); }));
  emitter->Emit("e", std::string("1"));
  EXPECT_FALSE(emitter->WaitForTasks(20ms));
  EXPECT_EQ(loop.RunPending(), 1U);
  EXPECT_FALSE(emitter->WaitForTasks(0s));  // B still waits
  kept.clear();                             // dropped
  EXPECT_TRUE(emitter->WaitForTasks(0s));
  EXPECT_EQ(failures->Take().size(), 1U);
}

// A job would wait for itself: on a loop's thread as on a task.
TEST_F(ExecutorTest, AJobsWaitForItsOwnEmitterIsRefused) {
  Loop loop;
  bool refused = false;
  emitter->On(
      "e",
      [this, &refused](const ValueList& /*values*/) {
        try {
          // The refusal comes as an exception even with a zero timeout; returning false would
          // leave refused unset. The handler catches it itself, so it does not become a failure of
          // the job.
          static_cast<void>(emitter->WaitForTasks(0s));
        } catch (const std::logic_error&) {
          refused = true;
        }
      },
      loop);
  emitter->Emit("e");
  EXPECT_EQ(loop.RunPending(), 1U);
  EXPECT_TRUE(refused);
}

// --- Failures and lost runs ------------------------------------------------

struct FailingCase {
  // Becomes part of the test's name, so it must be unique within the suite and consist of letters,
  // digits or underscores.
  const char* label;
  // Selects Once or On for the registration, and is also the value expected in the report's
  // one-shot flag.
  bool once;
};

class FailingJobTest : public ExecutorTest, public ::testing::WithParamInterface<FailingCase> {};

TEST_P(FailingJobTest, GoesToTheHook) {
  Loop loop;
  const Callback fails = [](const ValueList& /*values*/) { throw std::runtime_error("boom"); };
  if (GetParam().once) {
    emitter->Once("fails", fails, loop);
  } else {
    emitter->On("fails", fails, loop);
  }
  emitter->Emit("fails");
  // A job that throws still counts as run, and its exception does not leave RunPending. It also
  // counts as finished, so the zero wait at the end succeeds.
  EXPECT_EQ(loop.RunPending(), 1U);
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_EQ(reported[0].event, "fails");
  EXPECT_EQ(reported[0].oneShot, GetParam().once);
  EXPECT_EQ(reported[0].message, "boom");
  EXPECT_TRUE(emitter->WaitForTasks(0s));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FailingJobTest,
                         ::testing::Values(FailingCase{"persistent", false},
                                           FailingCase{"oneShot", true}),
                         [](const auto& param) { return std::string(param.param.label); });

TEST_F(ExecutorTest, AJobDestroyedUncalledIsReportedAsDropped) {
  std::vector<Job> kept;
  emitter->Once("lost", Note("A"),
                Executor([&kept](Job&& job) { kept.push_back(std::move(job)); }));
  emitter->Emit("lost");
  ASSERT_EQ(kept.size(), 1U);
  // Keeping a job uncalled is not yet a loss. The report comes from the job's destruction, which
  // the clear below brings about.
  EXPECT_TRUE(failures->Take().empty());
  kept.clear();
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_TRUE(reported[0].dropped);
  EXPECT_EQ(reported[0].event, "lost");
  EXPECT_TRUE(reported[0].oneShot);
  EXPECT_NE(reported[0].message.find("\"lost\""), std::string::npos);
  EXPECT_TRUE(journal->Take().empty());
}

TEST_F(ExecutorTest, AJobCalledTwiceRunsOnce) {
  std::vector<Job> kept;
  emitter->On("e", Note("A"), Executor([&kept](Job job) { kept.push_back(std::move(job)); }));
  emitter->Emit("e", std::string("1"));
  ASSERT_EQ(kept.size(), 1U);
  // A job converts to true until it has been called. The first call uses it up, the second does
  // nothing, and moving it hands on a job that is just as used up.
  EXPECT_TRUE(static_cast<bool>(kept[0]));
  kept[0]();
  EXPECT_FALSE(static_cast<bool>(kept[0]));
  kept[0]();
  Job moved = std::move(kept[0]);
  moved();
  kept.clear();
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"A1"}));
  EXPECT_TRUE(failures->Take().empty());  // a job that ran is not dropped
}

TEST_F(ExecutorTest, DestroyingALoopDropsItsJobsAndLaterOnes) {
  auto loop = std::make_unique<Loop>();
  emitter->On("e", Note("A"), *loop);
  emitter->Emit("e", std::string("1"));
  emitter->Emit("e", std::string("2"));
  // Destroys the loop with two jobs waiting, which gives two reports. The registration was made
  // from a reference to this loop, yet the later Emit must still work and reports its job as
  // dropped at once.
  loop.reset();
  auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 2U);
  EXPECT_TRUE(reported[0].dropped && reported[1].dropped);
  emitter->Emit("e", std::string("3"));  // the registration outlives its loop
  reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_TRUE(reported[0].dropped);
  EXPECT_EQ(reported[0].event, "e");
  EXPECT_TRUE(journal->Take().empty());
  EXPECT_TRUE(emitter->WaitForTasks(0s));
}

TEST_F(ExecutorTest, AJobThatDestroysItsLoopEndsTheBatch) {
  auto loop = std::make_unique<Loop>();
  emitter->On(
      "close", [&loop](const ValueList& /*values*/) { loop.reset(); }, *loop);
  emitter->On("after", Note("B"), *loop);
  emitter->Emit("close");
  emitter->Emit("after", std::string("1"));
  // The first job destroys the loop while RunPending is still running on it, so RunPending must
  // not touch the object after that job. It returns 1, and "after" is dropped instead of run. This
  // pointer dangles from then on and must not be used again.
  Loop* const draining = loop.get();
  EXPECT_EQ(draining->RunPending(), 1U);
  EXPECT_EQ(loop, nullptr);
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_TRUE(reported[0].dropped);
  EXPECT_EQ(reported[0].event, "after");
  EXPECT_TRUE(journal->Take().empty());
}

TEST_F(ExecutorTest, WakeHandlerDestroyingItsLoopDropsTheJob) {
  auto loop = std::make_unique<Loop>();
  emitter->On("e", Note("A"), *loop);
  // Resets the loop that this handler was set on, from inside Emit. The job had already been put
  // into the loop, so it goes with it and is reported as dropped, while Emit returns normally.
  loop->SetWakeHandler([&loop] { loop.reset(); });
  EXPECT_NO_THROW(emitter->Emit("e", std::string("1")));
  EXPECT_EQ(loop, nullptr);
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_TRUE(reported[0].dropped);
  EXPECT_TRUE(emitter->WaitForTasks(0s));
}

struct RefusingCase {
  const char* label;
  Executor executor;
};

// Each refuses the job and throws: one never takes it, one takes it as its
// parameter, which is destroyed as the exception leaves.
std::vector<RefusingCase> RefusingCases() {
  // In the first case the callable leaves the job with its caller. In the second the parameter
  // dies uncalled while the exception is on its way out, which by itself would count as a drop;
  // the test expects one report, the exception, in both.
  return {
      {"leavesTheJob", Executor([](Job&& /*job*/) { throw std::runtime_error("refused"); })},
      {"takesTheJob", Executor([](Job job) {
         // Marks the parameter as used without calling it.
         static_cast<void>(job);
         throw std::runtime_error("refused");
       })},
  };
}

// The parameter is an index into RefusingCases, so the values given to the suite below have to be
// kept in step with that list; at() throws for an index beyond it.
class RefusingExecutorTest : public ExecutorTest,
                             public ::testing::WithParamInterface<std::size_t> {};

TEST_P(RefusingExecutorTest, ReportedOnce) {
  const RefusingCase refusing = RefusingCases().at(GetParam());
  Loop loop;
  emitter->On("e", Note("A"), loop);
  // Stands between the two loop jobs in start order (A, R, C), so the run of C shows that a
  // refusal does not stop the emission's remaining jobs.
  emitter->Once("e", Note("R"), refusing.executor);
  emitter->Once("e", Note("C"), loop);
  EXPECT_NO_THROW(emitter->Emit("e", std::string("1")));
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U) << refusing.label;
  EXPECT_FALSE(reported[0].dropped);
  EXPECT_EQ(reported[0].message, "refused");
  EXPECT_EQ(reported[0].event, "e");
  EXPECT_TRUE(reported[0].oneShot);
  EXPECT_EQ(loop.RunPending(), 2U);
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"A1", "C1"}));
  EXPECT_TRUE(emitter->WaitForTasks(0s));
}

INSTANTIATE_TEST_SUITE_P(Ways, RefusingExecutorTest, ::testing::Values(0U, 1U),
                         [](const auto& param) {
                           return std::string(RefusingCases().at(param.param).label);
                         });

TEST_F(ExecutorTest, ExecutorLettingTheJobGoReportsItOnce) {
  // The parameter is destroyed as the call returns, still inside Emit, so the report is there
  // without a wait. Nothing was thrown, which is why it counts as dropped and not as refused.
  emitter->On("e", Note("A"), Executor([](Job /*job*/) {}));
  emitter->Emit("e", std::string("1"));
  const auto reported = failures->Take();
  ASSERT_EQ(reported.size(), 1U);
  EXPECT_TRUE(reported[0].dropped);
  EXPECT_TRUE(emitter->WaitForTasks(0s));
}

// --- Inline executors, keys and typed callables ----------------------------

TEST_F(ExecutorTest, InlineExecutorsHandlerMayEmit) {
  const Executor inline_([](Job job) { job(); });
  emitter->On(
      "outer",
      [this](const ValueList& /*values*/) {
        journal->Add("outer");
        // Emits from within a job that Emit itself is still handing over, so Emit must be
        // re-entrant at that point: "innerx" comes from the nested Emit and "innery" from the
        // EmitSync after it.
        emitter->Emit("inner", std::string("x"));
        emitter->EmitSync("inner", std::string("y"));
      },
      inline_);
  emitter->On("inner", Note("inner"), inline_);
  emitter->Emit("outer");
  // All of it on this thread, before Emit returned.
  EXPECT_EQ(journal->Take(), (std::vector<std::string>{"outer", "innerx", "innery"}));
  EXPECT_TRUE(emitter->WaitForTasks(0s));
}

// The key and the plain string "saved" name the same event, so an emission through the key also
// reaches handlers registered by name.
inline constexpr Event<std::string, int> kSaved{"saved"};

TEST_F(ExecutorTest, KeysAndTypedCallablesTakeAnExecutor) {
  Loop loop;
  std::vector<std::string> seen;
  emitter->On(
      kSaved,
      [&seen](const std::string& file, int size) {
        seen.push_back("key:" + file + std::to_string(size));
      },
      loop);
  emitter->Once(
      kSaved,
      [&seen](std::string_view file, long size) {
        seen.push_back("once:" + std::string(file) + std::to_string(size));
      },
      loop);
  emitter->On(
      "saved", [&seen](const std::string& file, int /*size*/) { seen.push_back("name:" + file); },
      loop);
  emitter->Once(
      "saved", [&seen](const ValueList& values) { seen.push_back("raw:" + First(values)); }, loop);
  emitter->Emit(kSaved, "a.txt", 3);
  emitter->Emit(kSaved, "b.txt", 4);
  // The first emission starts two persistent handlers and two one-shots, the second just the two
  // persistent ones, which makes six.
  EXPECT_EQ(loop.RunPending(), 6U);
  EXPECT_EQ(seen, (std::vector<std::string>{"key:a.txt3", "name:a.txt", "once:a.txt3", "raw:a.txt",
                                            "key:b.txt4", "name:b.txt"}));
}

TEST_F(ExecutorTest, AnEmptyExecutorCallableIsRefused) {
  // Both kinds of empty callable are refused when the Executor is built, not later when an
  // emission would have to call it.
  EXPECT_THROW(Executor(std::function<void(Job &&)>()), std::invalid_argument);
  void (*none)(Job &&) = nullptr;
  EXPECT_THROW(Executor{none}, std::invalid_argument);
}

// --- fork() ----------------------------------------------------------------

#if VORLISK_SYSTEM_LINUX
TEST_F(ExecutorTest, ChildsLoopDoesNotRunTheParentsWaitingJobs) {
  if (kUnderThreadSanitizer) {
    GTEST_SKIP() << "ThreadSanitizer does not support fork() in a threaded process";
  }
  Loop loop;
  std::vector<std::string> seen;
  emitter->On(
      "e", [&seen](const ValueList& values) { seen.push_back(First(values)); }, loop);
  emitter->Emit("e", std::string("parent1"));
  emitter->Emit("e", std::string("parent2"));
  // The child gets a copy of the loop with both jobs in it, so the check there is that its loop
  // passes over the inherited ones. The parent's own copy is not changed by what the child does.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's own emission runs; the parent's two do not.
    alarm(30);
    const std::size_t before = loop.RunPending();
    emitter->Emit("e", std::string("child"));
    const std::size_t after = loop.RunPending();
    const bool ok = before == 0 && after == 1 && seen == std::vector<std::string>{"child"};
    // The child reports through its exit status, as its GoogleTest results would not reach the
    // parent. _exit ends it without running destructors or exit handlers, and keeps it from
    // carrying on with the remaining tests.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // With WNOHANG the call returns 0 while the child is running, which allows a deadline. After the
  // kill a blocking waitpid collects the child, so that no zombie is left.
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      FAIL() << "the child did not end";
    }
    std::this_thread::yield();
  }
  // A child ended by a signal, such as the alarm, fails the first half of this check.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(loop.RunPending(), 2U);
  EXPECT_EQ(seen, (std::vector<std::string>{"parent1", "parent2"}));
}
#else
// Uses the same name as the Linux test, so that it is listed as skipped on other platforms instead
// of being absent.
TEST_F(ExecutorTest, ChildsLoopDoesNotRunTheParentsWaitingJobs) {
  GTEST_SKIP() << "fork() is tested on Linux only";
}
#endif  // VORLISK_SYSTEM_LINUX

}  // namespace
}  // namespace vorlisk
