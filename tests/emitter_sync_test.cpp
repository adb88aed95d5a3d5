// Registration, synchronous emission, values, failures and re-entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Journal;

// Handlers write their names to a journal while EmitSync runs them on the calling thread, so one
// look at the journal after a call shows which handlers ran and in what order. Tests usually
// register through On and Once, emit, then compare and empty the journal with Take before the next
// emission. The same pattern covers order, value storage, failures and re-entry; the last test
// adds a second thread to show that it waits for a running emission.
class EmitSyncTest : public ::testing::Test {
 protected:
  // A handler that logs `name` each time it runs.
  Callback Logs(std::string name) {
    // The callback captures the fixture by pointer, so it must not run after the test has ended.
    return [this, name = std::move(name)](const ValueList&) { journal.Add(name); };
  }

  // A handler that logs `name`, then throws a runtime_error carrying it.
  Callback Fails(std::string name) {
    return [this, name = std::move(name)](const ValueList&) {
      journal.Add(name);
      throw std::runtime_error(name);
    };
  }

  // GoogleTest builds a new fixture for every test, so no registration carries over from one to
  // the next.
  std::shared_ptr<EventEmitter> emitter = NewEmitter();
  Journal journal;
};

TEST_F(EmitSyncTest, PersistentThenOneShotInRegistrationOrder) {
  emitter->On("e", Logs("A"));
  emitter->Once("e", Logs("C"));  // one-shots run after every persistent one
  emitter->On("e", Logs("B"));
  emitter->Once("e", Logs("D"));

  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "B", "C", "D"));
  // The one-shots C and D were consumed by the first emission, so only the persistent handlers are
  // left.
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "B"));
}

// Registrations are not merged, even for copies of one callback: two persistent and two one-shot
// entries make four runs, then two once the one-shots are used up.
TEST_F(EmitSyncTest, SameHandlerRegisteredTwiceRunsTwice) {
  const Callback handler = Logs("A");
  emitter->On("e", handler);
  emitter->On("e", handler);
  emitter->Once("e", handler);
  emitter->Once("e", handler);

  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "A", "A", "A"));
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "A"));
}

TEST_F(EmitSyncTest, OneShotOnlyEventRunsOnceUntilReRegistered) {
  emitter->Once("e", Logs("first"));
  emitter->EmitSync("e");
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("first"));

  // An event whose one-shot list has been emptied must still accept a new registration.
  emitter->Once("e", Logs("second"));
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("second"));
}

TEST_F(EmitSyncTest, NamesAreExactAndAnyStringIsAName) {
  // The length is passed because construction from a C string would stop at the NUL and yield "a",
  // which is a name of its own in this list.
  const std::string embeddedNul("a\0b", 3);
  const std::vector<std::string> names = {"event", "Event", "EVENT", "", " ", embeddedNul, "a"};
  for (const auto& name : names) {
    // All names are registered before the first emission, so if two of them were treated as one, a
    // single emission would log both and fail the check.
    emitter->On(name, Logs("[" + name + "]"));
  }
  for (const auto& name : names) {
    emitter->EmitSync(name);
    EXPECT_THAT(journal.Take(), ElementsAre("[" + name + "]")) << "event '" << name << "'";
  }
  emitter->EmitSync("never registered");
  EXPECT_THAT(journal.Take(), IsEmpty());
}

TEST_F(EmitSyncTest, EveryHandlerGetsTheSameListInOrder) {
  std::vector<const ValueList*> seen;
  const auto record = [&](const ValueList& data) {
    seen.push_back(&data);
    // A failed ASSERT leaves only this handler, which is enough to keep the indexing below within
    // bounds.
    ASSERT_EQ(data.size(), 3U);
    EXPECT_EQ(std::any_cast<std::string>(data[0]), "x");
    EXPECT_EQ(std::any_cast<int>(data[1]), 7);
    EXPECT_EQ(std::any_cast<double>(data[2]), 2.5);
  };
  emitter->On("e", record);
  emitter->Once("e", record);
  emitter->EmitSync("e", "x", 7, 2.5);
  ASSERT_EQ(seen.size(), 2U);
  // Equal addresses show that the persistent and the one-shot handler were given the same list
  // object, not equal copies.
  EXPECT_EQ(seen[0], seen[1]);
}

TEST_F(EmitSyncTest, NoValuesGiveAnEmptyList) {
  std::size_t calls = 0;
  emitter->On("e", [&](const ValueList& data) {
    EXPECT_TRUE(data.empty());
    ++calls;
  });
  emitter->EmitSync("e");
  // A ready list with nothing in it must look the same to the handler as a call without values.
  emitter->EmitSync("e", ValueList{});
  EXPECT_EQ(calls, 2U);
}

TEST_F(EmitSyncTest, ReadyListIsTakenAsTheListItself) {
  std::vector<std::vector<std::string>> seen;  // the type of each value, per emission
  emitter->On("e", [&](const ValueList& data) {
    std::vector<std::string> types;
    for (const Value& value : data) {
      types.emplace_back(value.type() == typeid(int)         ? "int"
                         : value.type() == typeid(ValueList) ? "list"
                                                             : "other");
    }
    seen.push_back(types);
  });
  // A single ValueList argument becomes the emission's list, whether it is an lvalue, const, a
  // temporary or moved. So constList alone arrives as one int, but passed twice it arrives as two
  // values of type list. list is moved from last, since the first emission still needs its
  // contents.
  ValueList list{1, 2};
  const ValueList constList{3};
  emitter->EmitSync("e", list);
  emitter->EmitSync("e", constList);
  emitter->EmitSync("e", ValueList{4, 5, 6});
  emitter->EmitSync("e", std::move(list));
  // Two lists, or a list among other values, are values like any other.
  emitter->EmitSync("e", constList, constList);
  emitter->EmitSync("e", 1, constList);
  using Types = std::vector<std::string>;
  EXPECT_THAT(seen, ElementsAre(Types{"int", "int"}, Types{"int"}, Types{"int", "int", "int"},
                                Types{"int", "int"}, Types{"list", "list"}, Types{"int", "list"}));
}

TEST_F(EmitSyncTest, AValueThatIsAlreadyAValueIsNotWrapped) {
  Value inner = std::string("v");
  emitter->On("e", [&](const ValueList& data) {
    ASSERT_EQ(data.size(), 1U);
    EXPECT_EQ(data[0].type(), typeid(std::string));
  });
  // Wrapping would give a value that holds another value, and its type would then not be
  // std::string.
  emitter->EmitSync("e", inner);
}

TEST_F(EmitSyncTest, CharacterValuesBecomeOwnedStrings) {
  char buffer[] = "mutable";
  char* pointer = buffer;
  // With no NUL in the array, its bound of 3 has to end the text. withNul is the opposite case:
  // six characters long, but read only up to the first NUL, which gives "ab".
  const char unterminated[3] = {'a', 'b', 'c'};
  const char withNul[6] = {'a', 'b', '\0', 'c', 'd', '\0'};
  const std::string backing = "view of this";
  // The view covers only the first four characters of backing, so reading on to the terminator
  // would give "view of this".
  const std::string_view view(backing.data(), 4);

  std::vector<std::string> texts;
  emitter->On("e", [&](const ValueList& data) {
    for (const Value& value : data) {
      ASSERT_EQ(value.type(), typeid(std::string));
      texts.push_back(std::any_cast<std::string>(value));
    }
  });
  emitter->EmitSync("e", "literal", pointer, static_cast<const char*>(buffer), unterminated,
                    withNul, view);
  EXPECT_THAT(texts, ElementsAre("literal", "mutable", "mutable", "abc", "ab", "view"));
}

const char kUnknownBound[] = "unbounded";

TEST_F(EmitSyncTest, CharArrayOfUnknownBoundIsReadAsACString) {
  std::string text;
  emitter->On("e", [&](const ValueList& data) { text = std::any_cast<std::string>(data.at(0)); });
  // What a caller sees of an array declared `extern const char name[];`.
  using Unbounded = const char(&)[];
  // The cast drops the bound from the type, so only the terminating NUL can tell where the text
  // ends.
  emitter->EmitSync("e", reinterpret_cast<Unbounded>(kUnknownBound));
  EXPECT_EQ(text, "unbounded");
}

TEST_F(EmitSyncTest, NullCStringIsRefusedBeforeAnythingRuns) {
  emitter->On("e", Logs("persistent"));
  emitter->Once("e", Logs("once"));
  const char* null = nullptr;
  // The null comes second, after a valid value, and still the whole call is refused before a
  // handler runs.
  EXPECT_THROW(emitter->EmitSync("e", "ok", null), std::invalid_argument);
  EXPECT_THROW(emitter->Emit("e", null), std::invalid_argument);
  EXPECT_THAT(journal.Take(), IsEmpty());
  // Both handlers run now, which shows that the refused calls did not consume the one-shot.
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("persistent", "once"));
}

TEST_F(EmitSyncTest, EmptyCallbackIsRefusedAndNothingIsStored) {
  emitter->On("e", Logs("kept"));
  EXPECT_THROW(emitter->On("e", Callback{}), std::invalid_argument);
  EXPECT_THROW(emitter->Once("e", Callback{}), std::invalid_argument);
  // nullptr converts to an empty Callback. The name is new here, so the later emission of "fresh"
  // also covers an event whose only registration was refused.
  EXPECT_THROW(emitter->Once("fresh", nullptr), std::invalid_argument);
  emitter->EmitSync("e");
  emitter->EmitSync("fresh");
  EXPECT_THAT(journal.Take(), ElementsAre("kept"));
}

// An exception from a persistent handler ends the emission at once: C is not reached, and neither
// is any one-shot, so both are still there for the next emission.
TEST_F(EmitSyncTest, PersistentFailureKeepsEveryOneShot) {
  emitter->On("e", Logs("A"));
  bool failNow = true;
  emitter->On("e", [&](const ValueList&) {
    journal.Add("B");
    if (failNow) {
      throw std::runtime_error("B failed");
    }
  });
  emitter->On("e", Logs("C"));
  emitter->Once("e", Logs("once1"));
  emitter->Once("e", Logs("once2"));

  try {
    emitter->EmitSync("e");
    FAIL() << "the handler's exception did not reach the caller";
  } catch (const std::runtime_error& failure) {
    EXPECT_STREQ(failure.what(), "B failed");
  }
  EXPECT_THAT(journal.Take(), ElementsAre("A", "B"));

  // The handler captured the flag by reference, so the same registration now succeeds and the
  // emission runs to its end.
  failNow = false;
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "B", "C", "once1", "once2"));
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("A", "B", "C"));
}

// A one-shot is consumed only when it returns. once1 did, once2 threw and once3 was not reached,
// so the second emission runs once2 and once3 and the third finds nothing.
TEST_F(EmitSyncTest, OneShotFailureConsumesOnlyThoseReturned) {
  emitter->Once("e", Logs("once1"));
  bool failNow = true;
  emitter->Once("e", [&](const ValueList&) {
    journal.Add("once2");
    if (failNow) {
      throw std::runtime_error("once2 failed");
    }
  });
  emitter->Once("e", Logs("once3"));

  EXPECT_THROW(emitter->EmitSync("e"), std::runtime_error);
  EXPECT_THAT(journal.Take(), ElementsAre("once1", "once2"));

  failNow = false;
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("once2", "once3"));
  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), IsEmpty());
}

TEST_F(EmitSyncTest, NonStandardExceptionsPassThroughUnchanged) {
  emitter->On("e", [](const ValueList&) { throw 42; });
  // Catching an int shows that the exception is neither wrapped nor turned into a standard one on
  // its way out.
  try {
    emitter->EmitSync("e");
    FAIL() << "nothing was thrown";
  } catch (int value) {
    EXPECT_EQ(value, 42);
  }
}

// Each of the four operations, called from inside an EmitSync handler.
struct Reentry {
  // Serves as the test's suffix and as the text that the refusal message must contain.
  const char* name;
  // A plain function pointer, so the lambdas in the table below cannot capture anything.
  void (*call)(EventEmitter&);
  // GoogleTest finds this through the argument type and prints the name in place of the object's
  // raw bytes.
  friend void PrintTo(const Reentry& reentry, std::ostream* out) { *out << reentry.name; }
};

// EmitSyncTest already derives from Test, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class ReentryTest : public EmitSyncTest, public ::testing::WithParamInterface<Reentry> {};

TEST_P(ReentryTest, ThrowsChangesNothing) {
  const Reentry reentry = GetParam();
  emitter->On("e", [&](const ValueList&) {
    try {
      // The handler catches the refusal itself, so the emission carries on and "after" still runs.
      reentry.call(*emitter);
      journal.Add("not refused");
    } catch (const std::logic_error& refusal) {
      EXPECT_NE(std::string(refusal.what()).find(reentry.name), std::string::npos)
          << refusal.what();
      journal.Add("refused");
    }
  });
  emitter->On("e", Logs("after"));
  emitter->On("probe", Logs("probe"));

  emitter->EmitSync("e");
  EXPECT_THAT(journal.Take(), ElementsAre("refused", "after"));
  // Nothing was registered, started or run by the refused call.
  emitter->EmitSync("probe");
  EXPECT_THAT(journal.Take(), ElementsAre("probe"));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ReentryTest,
    ::testing::Values(
        Reentry{"On", [](EventEmitter& e) { e.On("probe", [](const ValueList&) {}); }},
        Reentry{"Once", [](EventEmitter& e) { e.Once("probe", [](const ValueList&) {}); }},
        Reentry{"EmitSync", [](EventEmitter& e) { e.EmitSync("probe"); }},
        Reentry{"Emit", [](EventEmitter& e) { e.Emit("probe"); }}),
    [](const auto& param) { return std::string(param.param.name); });

// The emission of "outer" runs "inner" on the other emitter, whose handler calls back into the
// first one while that is still emitting on this thread. The logic_error passes through both
// emissions, and as a persistent handler failed, the one-shot does not run.
TEST_F(EmitSyncTest, ReentryThroughAnotherEmitterIsRefused) {
  const auto other = NewEmitter();
  other->On("inner", [&](const ValueList&) { emitter->On("x", Logs("x")); });
  emitter->On("outer", [&](const ValueList&) { other->EmitSync("inner"); });
  emitter->Once("outer", Logs("once"));

  // The escaping refusal ends the emission like any handler failure.
  EXPECT_THROW(emitter->EmitSync("outer"), std::logic_error);
  EXPECT_THAT(journal.Take(), IsEmpty());
  // Nothing is logged, because the refused On did not register "x".
  emitter->EmitSync("x");
  EXPECT_THAT(journal.Take(), IsEmpty());

  // Another emitter is free to be used from inside the handler.
  emitter->On("free", [&](const ValueList&) { other->On("inner2", Logs("inner2")); });
  emitter->EmitSync("free");
  other->EmitSync("inner2");
  EXPECT_THAT(journal.Take(), ElementsAre("inner2"));
}

TEST_F(EmitSyncTest, OtherThreadsWaitForTheEmission) {
  testing::Gate otherThreadStarted;
  // Declared outside the handler because a future from std::async waits for its task when
  // destroyed. Destroyed inside the handler, it would wait for a thread that is itself waiting for
  // this emission to end.
  std::future<void> registration;
  emitter->Once("e", [&](const ValueList&) {
    registration = std::async(std::launch::async, [&] {
      // Opened just before On, so that the timeout below measures a thread that is running and not
      // one still being started.
      otherThreadStarted.Open();
      emitter->On("late", Logs("late"));
    });
    ASSERT_TRUE(otherThreadStarted.WaitFor());
    // The other thread is blocked on the lock this emission holds.
    EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  });
  emitter->EmitSync("e");
  // The emission has ended and released the lock, so the registration must now go through.
  ASSERT_EQ(registration.wait_for(testing::kPatience), std::future_status::ready);
  // get rethrows whatever On threw on the other thread, which would otherwise go unnoticed.
  registration.get();
  emitter->EmitSync("late");
  EXPECT_THAT(journal.Take(), ElementsAre("late"));
}

}  // namespace
}  // namespace vorlisk
