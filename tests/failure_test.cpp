// What a failure hook is told of an exception that left a handler on a
// task: the event's name and whether the handler was a one-shot, through
// the process-wide hook and an emitter's own, and every form of the hook.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using testing::Counter;
using ::testing::ElementsAre;
using testing::Gate;
using ::testing::HasSubstr;
using testing::JoiningThread;
using testing::kPatience;

// Lets handlers throw on tasks and checks what the failure hook is told. A hook passes its
// argument to a shared Recorder, which copies it into a Seen under a lock and then raises a
// counter; the test waits for the tasks, or for that counter, and compares the entries taken.
// HookTarget directs the same case at the process-wide hook or at an emitter's own, and the tables
// of hook forms and of ways to unset are run against both. Gates hold handlers back until the
// caller has changed the state under test. Exceptions become text by being rethrown and caught.
std::string What(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "not a std::exception";
  }
}

// One hook call, copied during the call: the name is valid only then.
struct Seen {
  std::string event;
  std::string what;
  bool oneShot = false;
  // Needed to tell a hook that was given an empty name from one that was given no name: both leave
  // `event` empty.
  bool named = false;  // through a hook of TaskFailure

  // Compares the four members, so one expected entry checks name, message, kind and form of hook
  // together.
  friend bool operator==(const Seen&, const Seen&) = default;
  // Lets a failed comparison print its entries; the quotes keep an empty name visible.
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << (seen.named ? "named " : "unnamed ") << '"' << seen.event << "\" "
               << (seen.oneShot ? "one-shot " : "") << seen.what;
  }
};

Seen Named(std::string event, std::string what, bool oneShot = false) {
  return {std::move(event), std::move(what), oneShot, true};
}
// A hook of std::exception_ptr learns neither name nor kind, so both stay at their defaults even
// for a named one-shot.
Seen Unnamed(std::string what) { return {"", std::move(what), false, false}; }

// Records a hook's calls; shared with the tasks, which may outlive a test
// that failed.
class Recorder {
 public:
  void Add(const TaskFailure& failure) {
    Record(Named(std::string(failure.EventName), What(failure.Exception), failure.OneShot));
  }
  void AddException(const std::exception_ptr& failure) { Record(Unnamed(What(failure))); }

  // Empties the list, so the next call returns just what came since. The counter is not reset,
  // which is why WaitFor takes a total.
  std::vector<Seen> Take() {
    const std::scoped_lock guard(mutex);
    return std::exchange(seen, {});
  }
  // True once the hook has been called `calls` times in all.
  bool WaitFor(std::size_t calls) { return count.WaitFor(calls); }

 private:
  // The entry goes in before the counter rises, so a thread that WaitFor lets go is sure to find
  // it in Take. The lock is released first, so that thread does not have to wait for it.
  void Record(Seen entry) {
    {
      const std::scoped_lock guard(mutex);
      seen.push_back(std::move(entry));
    }
    count.Add();
  }
  std::mutex mutex;
  std::vector<Seen> seen;
  Counter count;
};

using SharedRecorder = std::shared_ptr<Recorder>;

// Raises `flag` when it goes.
class StopOnExit {
 public:
  // Keeps a reference, so the flag must be declared before this object and outlive it.
  explicit StopOnExit(std::atomic<bool>& raised) : flag(raised) {}
  // A copy or a moved-from object would raise the flag in its own destructor, too early.
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  StopOnExit(StopOnExit&&) = delete;
  StopOnExit& operator=(StopOnExit&&) = delete;
  ~StopOnExit() { flag.store(true); }

 private:
  std::atomic<bool>& flag;
};

// Puts back the process-wide hook whatever the test's outcome.
class FailureHookTest : public ::testing::Test {
 protected:
  // Also runs after an ASSERT_ has left the test, so the next test does not inherit a hook.
  ~FailureHookTest() override { SetTaskFailureHandler({}); }
};

// The hook of an emitter, or the process-wide one when `emitter` is null.
struct HookTarget {
  // Not owned: the emitter has to live until the target has been used.
  EventEmitter* emitter = nullptr;

  // Forwards the hook with its type unchanged, so a function, a pointer, a std::function and a
  // lambda reach the setter as they were written. A bare {} has no type to deduce and cannot go
  // through here.
  template <typename F>
  void Set(F&& hook) const {
    if (emitter != nullptr) {
      emitter->SetTaskFailureHandler(std::forward<F>(hook));
    } else {
      SetTaskFailureHandler(std::forward<F>(hook));
    }
  }
};

struct NameCase {
  const char* label;
  std::string event;
  bool once;
};

// The handler waits until the caller has overwritten the name it emitted
// and, for a one-shot, has put another name into the table's spare entry:
// the hook must still be told the name as it was emitted.
TEST_F(FailureHookTest, TheHookLearnsTheEventNameAndKind) {
  // The lengths run from 0 to 301 characters, and the "!" at the end of the longest would be
  // missing from a name cut short.
  const std::vector<NameCase> cases{
      {"persistent", "saved", false},
      {"one-shot", "reply:request-1000000007", true},
      {"empty name", "", false},
      {"empty name, one-shot", "", true},
      {"37 characters", "storage.replication.snapshot.complete", false},
      {"long, one-shot", std::string(300, 'n') + "!", true},
  };
  for (const bool own : {false, true}) {
    for (const NameCase& entry : cases) {
      SCOPED_TRACE(std::string(entry.label) + (own ? ", the emitter's hook" : ", process-wide"));
      const auto emitter = NewEmitter();
      const auto recorder = std::make_shared<Recorder>();
      // The hook holds its own share of the recorder, since a task may still call it after a
      // failed test has returned.
      HookTarget{own ? emitter.get() : nullptr}.Set(
          [recorder](const TaskFailure& failure) { recorder->Add(failure); });
      const auto overwritten = std::make_shared<Gate>();
      const auto handler = [overwritten](const ValueList&) {
        // The result is dropped on purpose: whatever the wait reports, the handler has to go on
        // and throw.
        static_cast<void>(overwritten->WaitFor());
        throw std::runtime_error("boom");
      };
      // A separate copy, because it is overwritten below while entry.event is still needed for the
      // comparison.
      std::string buffer = entry.event;
      if (entry.once) {
        emitter->Once(buffer, handler);
      } else {
        emitter->On(buffer, handler);
      }
      emitter->Emit(std::string_view(buffer));
      // The same length fits the storage the string already has, so the characters change in
      // place. A view kept from the emission would now read "#" signs.
      buffer.assign(buffer.size(), '#');
      emitter->Once("a name that takes the spare entry over", [](const ValueList&) {});
      // Opened last, so the throw and the hook's call come after the name has been overwritten and
      // the other one-shot registered.
      overwritten->Open();
      ASSERT_TRUE(emitter->WaitForTasks(kPatience));
      EXPECT_THAT(recorder->Take(), ElementsAre(Named(entry.event, "boom", entry.once)));
    }
  }
}

// Runs of an in-order handler wait for the one before them, long after the
// caller's name is gone; each failing run is reported with the name.
TEST_F(FailureHookTest, InOrderRunsAreReportedWithTheName) {
  constexpr int kRuns = 6;
  const std::string event = "storage.replication.snapshot.complete";
  const auto emitter = NewEmitter();
  const auto recorder = std::make_shared<Recorder>();
  emitter->SetTaskFailureHandler(
      [recorder](const TaskFailure& failure) { recorder->Add(failure); });
  const auto release = std::make_shared<Gate>();
  emitter->On(
      event,
      [release](const ValueList& values) {
        const int run = std::any_cast<int>(values.at(0));
        // Run 0 alone waits at the gate, and in-order delivery holds the other five behind it. No
        // run can be reported until the loop below has overwritten the last name.
        if (run == 0) {
          static_cast<void>(release->WaitFor());
        }
        throw std::runtime_error("run " + std::to_string(run));
      },
      Delivery::kInOrder);
  std::string buffer;
  for (int run = 0; run < kRuns; ++run) {
    // Restores the name that the end of the previous turn replaced with "#" signs.
    buffer = event;
    emitter->Emit(std::string_view(buffer), run);
    buffer.assign(buffer.size(), '#');
  }
  release->Open();
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  std::vector<Seen> expected;
  for (int run = 0; run < kRuns; ++run) {
    expected.push_back(Named(event, "run " + std::to_string(run)));
  }
  // Compared without sorting: in-order delivery also fixes the order of the reports, from "run 0"
  // to "run 5".
  EXPECT_EQ(recorder->Take(), expected);
}

TEST_F(FailureHookTest, ATypedMismatchIsReportedWithItsName) {
  const auto recorder = std::make_shared<Recorder>();
  SetTaskFailureHandler([recorder](const TaskFailure& failure) { recorder->Add(failure); });
  const auto emitter = NewEmitter();
  emitter->On("count", Typed([](int /*count*/) {}));
  // The same mismatch for a handler given through a key, and as a one-shot, so one emission gives
  // two failures that differ in kind.
  emitter->Once(Event<int>("count"), [](int /*count*/) {});
  emitter->Emit("count", "not a number");
  ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  std::vector<Seen> seen = recorder->Take();
  // Asserted, not just expected, because the loop below relies on there being one entry of each
  // kind.
  ASSERT_EQ(seen.size(), 2U);
  // The two tasks may fail in either order. Sorting puts the persistent handler first, so index 1
  // is the one-shot.
  std::sort(seen.begin(), seen.end(),
            [](const Seen& a, const Seen& b) { return !a.oneShot && b.oneShot; });
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].event, "count");
    EXPECT_EQ(seen[i].oneShot, i == 1);
    EXPECT_THAT(seen[i].what, HasSubstr("value 1 of 1"));
  }
}

TEST_F(FailureHookTest, EmitterHookFirstProcessHookTheRest) {
  const auto process = std::make_shared<Recorder>();
  const auto own = std::make_shared<Recorder>();
  const auto other = std::make_shared<Recorder>();
  SetTaskFailureHandler([process](const TaskFailure& failure) { process->Add(failure); });
  auto mine = NewEmitter();
  const auto neighbour = NewEmitter();
  const auto plain = NewEmitter();
  mine->SetTaskFailureHandler([own](const TaskFailure& failure) { own->Add(failure); });
  // This hook takes the bare exception, so its entry is expected without a name although the event
  // had one.
  neighbour->SetTaskFailureHandler(
      [other](std::exception_ptr failure) { other->AddException(failure); });
  const auto fail = [](const ValueList&) { throw std::runtime_error("boom"); };
  mine->On("mine", fail);
  neighbour->On("neighbour", fail);
  plain->On("plain", fail);
  mine->Emit("mine");
  neighbour->Emit("neighbour");
  plain->Emit("plain");
  ASSERT_TRUE(mine->WaitForTasks(kPatience));
  ASSERT_TRUE(neighbour->WaitForTasks(kPatience));
  ASSERT_TRUE(plain->WaitForTasks(kPatience));
  EXPECT_THAT(own->Take(), ElementsAre(Named("mine", "boom")));
  EXPECT_THAT(other->Take(), ElementsAre(Unnamed("boom")));
  // A single entry: the failures of the two emitters with hooks of their own did not reach this
  // one as well.
  EXPECT_THAT(process->Take(), ElementsAre(Named("plain", "boom")));

  // Unset, the emitter's failures go to the process-wide hook again.
  mine->SetTaskFailureHandler({});
  mine->Emit("mine");
  ASSERT_TRUE(mine->WaitForTasks(kPatience));
  EXPECT_THAT(own->Take(), ::testing::IsEmpty());
  EXPECT_THAT(process->Take(), ElementsAre(Named("mine", "boom")));

  // The hook stays with the tasks of an emitter already released.
  mine->SetTaskFailureHandler([own](const TaskFailure& failure) { own->Add(failure); });
  const auto released = std::make_shared<Gate>();
  // Held at the gate, so the handler is still to throw when the emitter is released below.
  mine->Once("late", [released](const ValueList&) {
    static_cast<void>(released->WaitFor());
    throw std::runtime_error("after");
  });
  mine->Emit("late");
  // Gives up the test's handle while the task is waiting. From here on there is no WaitForTasks to
  // call.
  mine.reset();
  released->Open();
  // The counter covers the recorder's whole life: the "boom" of "mine" was the first call and
  // taking it did not lower the count, so the late failure is the second.
  ASSERT_TRUE(own->WaitFor(2));  // its second call in all
  EXPECT_THAT(own->Take(), ElementsAre(Named("late", "after", true)));
  EXPECT_THAT(process->Take(), ::testing::IsEmpty());
}

// Hooks set and unset while tasks fail: each failure reaches exactly one
// hook, the emitter's of the moment or, while it has none, the process's.
TEST_F(FailureHookTest, OneHookPerFailureWhileHooksChange) {
  constexpr std::size_t kFailures = 300;
  const auto process = std::make_shared<Recorder>();
  const auto first = std::make_shared<Recorder>();
  const auto second = std::make_shared<Recorder>();
  SetTaskFailureHandler([process](const TaskFailure& failure) { process->Add(failure); });
  const auto emitter = NewEmitter();
  emitter->On("failing", [](const ValueList&) { throw std::runtime_error("boom"); });
  // Declared outside the block, so it outlives both the thread that reads it and the guard that
  // sets it.
  std::atomic<bool> stop{false};
  {
    const JoiningThread swapper([&emitter, &stop, first, second] {
      for (std::size_t round = 0; !stop.load(); ++round) {
        // Takes turns by remainder: 0 sets a hook that gets the name, 1 one that gets the
        // exception alone, 2 leaves none. Round 5, for example, gives 2 and unsets.
        switch (round % 3) {
          case 0:
            emitter->SetTaskFailureHandler(
                [first](const TaskFailure& failure) { first->Add(failure); });
            break;
          case 1:
            emitter->SetTaskFailureHandler(
                [second](std::exception_ptr failure) { second->AddException(failure); });
            break;
          default:
            emitter->SetTaskFailureHandler(nullptr);
            break;
        }
      }
    });
    // Made after the thread, so gone before it: stops it before it is
    // joined, however the scope ends.
    const StopOnExit stopping(stop);
    for (std::size_t i = 0; i < kFailures; ++i) {
      emitter->Emit("failing");
    }
    // The thread goes on changing hooks during this wait, so late failures also meet the changes.
    ASSERT_TRUE(emitter->WaitForTasks(kPatience));
  }
  // The tasks are done and the thread is joined, so the recorders change no more and can be read
  // one after another.
  std::vector<Seen> seen = process->Take();
  for (const auto& recorder : {first, second}) {
    const std::vector<Seen> more = recorder->Take();
    seen.insert(seen.end(), more.begin(), more.end());
  }
  // How the failures are spread depends on timing, so the sum is what counts: fewer than 300 would
  // mean one was lost, more that one reached two hooks.
  EXPECT_EQ(seen.size(), kFailures);
  for (const Seen& entry : seen) {
    EXPECT_EQ(entry.what, "boom");
    // Entries made by `second` hold no name, so the name is compared just for the others.
    if (entry.named) {
      EXPECT_EQ(entry.event, "failing");
    }
  }
}

// A plain function captures nothing, so the two below find their recorder here. It must be set
// before a failure can call them, since they use the pointer as it is.
SharedRecorder& PointerTarget() {
  static SharedRecorder target;
  return target;
}

// Every form a hook is given in, with what it is told.
struct FormCase {
  const char* label;
  std::function<void(const HookTarget&, const SharedRecorder&)> set;
  // Whether the form is told the event's name; it selects between Named and Unnamed in the
  // expected entry.
  bool named;
};

void RecordException(std::exception_ptr failure) { PointerTarget()->AddException(failure); }
void RecordFailure(const TaskFailure& failure) { PointerTarget()->Add(failure); }

const std::vector<FormCase>& FormCases() {
  static const std::vector<FormCase> cases{
      {"lambda of std::exception_ptr",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         target.Set([recorder](std::exception_ptr failure) { recorder->AddException(failure); });
       },
       false},
      {"lambda of const std::exception_ptr&",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         target.Set(
             [recorder](const std::exception_ptr& failure) { recorder->AddException(failure); });
       },
       false},
      {"generic lambda, given the exception as before",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         // This lambda would accept either argument, so the type it is called with is a choice.
         // The assertion settles it: to find its return type the body must be compiled, so even
         // trying it with a TaskFailure would break the build.
         target.Set([recorder](auto failure) {
           static_assert(std::is_same_v<decltype(failure), std::exception_ptr>);
           recorder->AddException(failure);
         });
       },
       false},
      {"std::function of std::exception_ptr",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         // A const lvalue, so the hook has to be copied from it and cannot be moved.
         const std::function<void(std::exception_ptr)> hook =
             [recorder](std::exception_ptr failure) { recorder->AddException(failure); };
         target.Set(hook);
       },
       false},
      {"function of std::exception_ptr",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         // Set before the hook is installed, so the function finds this case's recorder.
         PointerTarget() = recorder;
         target.Set(RecordException);
       },
       false},
      {"lambda of const TaskFailure&",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         target.Set([recorder](const TaskFailure& failure) { recorder->Add(failure); });
       },
       true},
      {"lambda of TaskFailure",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         // Takes a copy of the TaskFailure; the name in it is still read within the hook's call.
         target.Set([recorder](TaskFailure failure) { recorder->Add(failure); });
       },
       true},
      {"std::function of const TaskFailure&",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         target.Set(std::function<void(const TaskFailure&)>(
             [recorder](const TaskFailure& failure) { recorder->Add(failure); }));
       },
       true},
      {"function pointer of const TaskFailure&",
       [](const HookTarget& target, const SharedRecorder& recorder) {
         PointerTarget() = recorder;
         target.Set(&RecordFailure);
       },
       true},
  };
  return cases;
}

// Every way of unsetting a hook.
struct UnsetCase {
  const char* label;
  std::function<void(const HookTarget&)> unset;
};

const std::vector<UnsetCase>& UnsetCases() {
  static const std::vector<UnsetCase> cases{
      {"{}",
       [](const HookTarget& target) {
         // Branches by hand because {} cannot be passed through the template Set.
         if (target.emitter != nullptr) {
           target.emitter->SetTaskFailureHandler({});
         } else {
           SetTaskFailureHandler({});
         }
       }},
      {"nullptr",
       [](const HookTarget& target) {
         // Gives the setter the literal itself; through Set it would arrive as a forwarded
         // std::nullptr_t.
         if (target.emitter != nullptr) {
           target.emitter->SetTaskFailureHandler(nullptr);
         } else {
           SetTaskFailureHandler(nullptr);
         }
       }},
      {"empty std::function of std::exception_ptr",
       [](const HookTarget& target) { target.Set(std::function<void(std::exception_ptr)>()); }},
      {"empty std::function of const TaskFailure&",
       [](const HookTarget& target) { target.Set(std::function<void(const TaskFailure&)>()); }},
      {"null function pointer of const TaskFailure&",
       [](const HookTarget& target) {
         // The variable gives the null its function pointer type, from which Set can deduce the
         // hook's form.
         void (*none)(const TaskFailure&) = nullptr;
         target.Set(none);
       }},
  };
  return cases;
}

TEST_F(FailureHookTest, EveryFormOfHookIsCalledAsItTakes) {
  for (const bool own : {false, true}) {
    for (const FormCase& entry : FormCases()) {
      SCOPED_TRACE(std::string(entry.label) + (own ? ", the emitter's hook" : ", process-wide"));
      const auto emitter = NewEmitter();
      const auto recorder = std::make_shared<Recorder>();
      entry.set(HookTarget{own ? emitter.get() : nullptr}, recorder);
      // A one-shot makes the flag true, so a form that takes TaskFailure is checked on a value
      // other than the default.
      emitter->Once("failing", [](const ValueList&) { throw std::runtime_error("boom"); });
      emitter->Emit("failing");
      ASSERT_TRUE(emitter->WaitForTasks(kPatience));
      EXPECT_THAT(recorder->Take(),
                  ElementsAre(entry.named ? Named("failing", "boom", true) : Unnamed("boom")));
    }
  }
  // Drops the last recorder, which the static would otherwise keep until the program ends. The
  // tasks of every case have been waited for, so no hook call reads the slot after this.
  PointerTarget() = nullptr;
}

// Unset, a process-wide hook discards; an emitter's hands over to the
// process-wide one. WaitForTasks returns only after a hook's call has, so
// a call to the old hook would be seen.
TEST_F(FailureHookTest, EveryFormOfUnsettingUnsets) {
  for (const bool own : {false, true}) {
    for (const UnsetCase& entry : UnsetCases()) {
      SCOPED_TRACE(std::string(entry.label) + (own ? ", the emitter's hook" : ", process-wide"));
      const auto emitter = NewEmitter();
      const HookTarget target{own ? emitter.get() : nullptr};
      const auto old = std::make_shared<Recorder>();
      const auto process = std::make_shared<Recorder>();
      SetTaskFailureHandler([process](const TaskFailure& failure) { process->Add(failure); });
      // Set after the process-wide recorder. For a process-wide target it replaces that recorder;
      // for an emitter's target both hooks are in place, and unsetting must uncover the first.
      target.Set([old](const TaskFailure& failure) { old->Add(failure); });
      entry.unset(target);
      emitter->On("failing", [](const ValueList&) { throw std::runtime_error("boom"); });
      emitter->Emit("failing");
      ASSERT_TRUE(emitter->WaitForTasks(kPatience));
      // Empty for both targets: the unset hook must not be called any more.
      EXPECT_THAT(old->Take(), ::testing::IsEmpty());
      if (own) {
        EXPECT_THAT(process->Take(), ElementsAre(Named("failing", "boom")));
      } else {
        // Here `process` was itself replaced by `old` before the unsetting, so it must not come
        // back: with no hook left, the failure is discarded.
        EXPECT_THAT(process->Take(), ::testing::IsEmpty());
      }
    }
  }
}

}  // namespace
}  // namespace vorlisk
