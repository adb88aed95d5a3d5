// Typed handlers: which lists reach the callable, what a mismatch says, and
// how both kinds of emission deliver it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using ::testing::HasSubstr;

// What a handler saw, or the message of the failure it raised.
using Seen = std::function<void(std::string)>;

// One row of the table that both emission tests walk through. `handler` takes the sink as an
// argument, so each test chooses where reports go, and `values` builds a new list on each call. An
// empty `refused` is what marks a row whose handler must run, so a row that expects a refusal has
// to give at least part of the message.
struct TypedCase {
  const char* name;
  std::function<Callback(Seen)> handler;
  std::function<ValueList()> values;
  std::string ran;      // what the handler reports when it runs
  std::string refused;  // part of the message when it must not run
};

// The inner lambda copies `seen`, so the callback owns its sink after this function returns. A
// list of "a" and 1 is reported as "a 1".
Callback StringAndInt(Seen seen) {
  return Typed(
      [seen](const std::string& text, int number) { seen(text + " " + std::to_string(number)); });
}
Callback View(Seen seen) {
  return Typed([seen](std::string_view text) { seen(std::string(text)); });
}
Callback ViewByReference(Seen seen) {
  return Typed([seen](const std::string_view& text) { seen(std::string(text)); });
}
// Mixes a reference and a by-value parameter to cover both forms. It reports only the stored
// types, so a list of 1 and std::string("x") gives "int string".
Callback AnyTwo(Seen seen) {
  return Typed([seen](const Value& first, Value second) {
    seen(std::string(first.type() == typeid(int) ? "int" : "other") + " " +
         (second.type() == typeid(std::string) ? "string" : "other"));
  });
}

template <typename... Values>
std::function<ValueList()> List(Values... values) {
  // Captures copies, so the callable can build an equal list each time it is called. With no
  // arguments the pack is empty and so is the list, whereas the rows that need one empty Value
  // write ValueList(1) themselves.
  return [=] { return ValueList{Value(values)...}; };
}

const std::vector<TypedCase>& Cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for both tests. Positions in the expected messages count from one: with "a" and 2.5 the double
  // sits at index 1 and is reported as "value 2 of 2".
  static const std::vector<TypedCase> cases{
      {"exact types", StringAndInt, List(std::string("a"), 1), "a 1", ""},
      {"too few", StringAndInt, List(std::string("a")), "",
       "takes 2 values, the list holds 1 value"},
      {"too many", StringAndInt, List(std::string("a"), 1, 2), "",
       "takes 2 values, the list holds 3 values"},
      {"no numeric conversion", [](Seen seen) { return Typed([seen](long) { seen("ran"); }); },
       List(1), "", "value 1 of 1: a typed handler takes long, the list holds int"},
      {"second value wrong", StringAndInt, List(std::string("a"), 2.5), "",
       "value 2 of 2: a typed handler takes int, the list holds double"},
      {"first wrong value is the one named", StringAndInt, List(1, 2.5), "",
       "value 1 of 2: a typed handler takes std::string, the list holds int"},
      {"const char* is no std::string", StringAndInt, List(static_cast<const char*>("a"), 1), "",
       "takes std::string, the list holds const char*"},
      {"view of a stored string", View, List(std::string("text")), "text", ""},
      {"view of a view", View, List(std::string_view("view")), "view", ""},
      {"view of a C string", View, List(static_cast<const char*>("pointer")), "pointer", ""},
      {"view of a null C string", View, List(static_cast<const char*>(nullptr)), "",
       "value 1 of 1: a typed handler takes std::string_view, the list holds a null const char*"},
      {"view of an empty value", View, [] { return ValueList(1); }, "",
       "the list holds an empty Value"},
      {"view of a number", View, List(7), "", "takes std::string_view, the list holds int"},
      {"view by reference, stored string", ViewByReference, List(std::string("s")), "s", ""},
      {"view by reference, C string", ViewByReference, List(static_cast<const char*>("p")), "p",
       ""},
      {"view by reference, number", ViewByReference, List(7), "",
       "takes std::string_view, the list holds int"},
      {"no parameters", [](Seen seen) { return Typed([seen] { seen("ran"); }); }, List(), "ran",
       ""},
      {"no parameters, one value", [](Seen seen) { return Typed([seen] { seen("ran"); }); },
       List(1), "", "takes 0 values, the list holds 1 value"},
      {"Value parameters take anything", AnyTwo, List(1, std::string("x")), "int string", ""},
      {"Value parameters take empty values",
       [](Seen seen) {
         // Reached with a Value that holds nothing, so the handler must ask has_value() before it
         // could read any content.
         return Typed([seen](const Value& value) { seen(value.has_value() ? "full" : "empty"); });
       },
       [] { return ValueList(1); }, "empty", ""},
      {"Value parameters still count", AnyTwo, List(1), "",
       "takes 2 values, the list holds 1 value"},
  };
  return cases;
}

TEST(TypedTest, EmitSyncChecksEachList) {
  for (const TypedCase& entry : Cases()) {
    SCOPED_TRACE(entry.name);
    // A new emitter for each row, otherwise the handlers of earlier rows would also run on "e".
    auto emitter = NewEmitter();
    std::vector<std::string> seen;
    // Capturing the local vector by reference is enough here, because EmitSync runs the handler
    // before it returns.
    emitter->On("e", entry.handler([&](std::string what) { seen.push_back(std::move(what)); }));
    if (entry.refused.empty()) {
      emitter->EmitSync("e", entry.values());
      EXPECT_THAT(seen, ::testing::ElementsAre(entry.ran));
    } else {
      // Caught by hand rather than with EXPECT_THROW because the message is checked too. An
      // exception of another type is not caught here and fails the test.
      try {
        emitter->EmitSync("e", entry.values());
        ADD_FAILURE() << "no exception";
      } catch (const std::invalid_argument& failure) {
        EXPECT_THAT(failure.what(), HasSubstr(entry.refused));
      }
      // The refusal must come before the callable is entered, so nothing may have been reported.
      EXPECT_TRUE(seen.empty());
    }
  }
}

// Restores the process-wide hook whatever the test's outcome.
class TypedEmitTest : public ::testing::Test {
 protected:
  ~TypedEmitTest() override { SetTaskFailureHandler({}); }
};

// Handler and hook fulfil the same promise, and the text tells which of them did: a handler sends
// its plain report, the hook a text starting with "refused: ".
TEST_F(TypedEmitTest, TasksReportMismatchesToTheHook) {
  for (const TypedCase& entry : Cases()) {
    SCOPED_TRACE(entry.name);
    // Shared with the task and the hook, since the future can become ready while set_value is
    // still finishing on the other thread. A promise takes one value, hence a new one for each
    // row.
    auto outcome = std::make_shared<std::promise<std::string>>();
    SetTaskFailureHandler([outcome](std::exception_ptr failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::invalid_argument& refused) {
        outcome->set_value(std::string("refused: ") + refused.what());
      } catch (...) {
        // Fulfils the promise for unexpected failures as well, so the row fails on the text at
        // once instead of using up the whole timeout.
        outcome->set_value("some other failure");
      }
    });
    auto emitter = NewEmitter();
    emitter->On("e", entry.handler([outcome](std::string what) { outcome->set_value(what); }));
    auto result = outcome->get_future();
    emitter->Emit("e", entry.values());
    // Must be an ASSERT: get() on a future that never becomes ready would block without limit.
    ASSERT_EQ(result.wait_for(testing::kPatience), std::future_status::ready);
    if (entry.refused.empty()) {
      EXPECT_EQ(result.get(), entry.ran);
    } else {
      // get() may be called once per future, so the text is kept for both checks.
      const std::string reported = result.get();
      EXPECT_THAT(reported, ::testing::StartsWith("refused: vorlisk: "));
      EXPECT_THAT(reported, HasSubstr(entry.refused));
    }
  }
}

// Compares the addresses of the characters each handler sees. Equal addresses mean the typed
// parameters refer to the string in the list and not to a copy.
TEST(TypedTest, ParametersReferToTheStoredValue) {
  auto emitter = NewEmitter();
  const void* stored = nullptr;
  const void* referred = nullptr;
  const void* viewed = nullptr;
  // Reads the list directly to provide the reference address. The pointer form of any_cast yields
  // the address of the contained string and copies nothing.
  emitter->On("e", [&](const ValueList& values) {
    stored = std::any_cast<std::string>(&values.at(0))->data();
  });
  emitter->On("e", Typed([&](const std::string& text) { referred = text.data(); }));
  emitter->On("e", Typed([&](std::string_view text) { viewed = text.data(); }));
  // A copy of a string this long allocates its own buffer, so its data() would differ from the
  // stored one.
  emitter->EmitSync("e", std::string(64, 'x'));  // too long for the small-string buffer
  // Without this check, three pointers left null would compare equal and the test would pass with
  // no handler run.
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(referred, stored);
  EXPECT_EQ(viewed, stored);
}

// EmitSync calls the registered callable itself; Emit runs a copy per task.
TEST(TypedTest, StateLastsAcrossEmitSyncNotAcrossTasks) {
  auto emitter = NewEmitter();
  testing::Journal counts;
  testing::Counter calls;
  // `mutable` lets the lambda change its own `seen`. The journal entry comes before calls.Add(),
  // so once the counter reaches a number, at least that many entries have been logged; Add is also
  // the last touch of the test's objects.
  emitter->On("e", Typed([&counts, &calls, seen = 0](int) mutable {
                counts.Add(std::to_string(++seen));
                calls.Add();
              }));
  emitter->EmitSync("e", 0);
  emitter->EmitSync("e", 0);
  emitter->EmitSync("e", 0);
  // Take empties the journal, so the later check sees only what the two tasks logged.
  EXPECT_THAT(counts.Take(), ::testing::ElementsAre("1", "2", "3"));

  emitter->Emit("e", 0);
  emitter->Emit("e", 0);
  // Five is the three synchronous calls plus one for each of the two tasks.
  ASSERT_TRUE(calls.WaitFor(5));
  // The registered copy has seen three calls, so each task's copy says 4.
  EXPECT_THAT(counts.Take(), ::testing::ElementsAre("4", "4"));
}

// A plain function cannot capture, so the destination travels as the first value of the list.
void Remember(std::vector<std::string>* seen, const std::string& text) { seen->push_back(text); }

// Writes through its own member instead of the pointer it is passed, which shows that the object's
// state is kept with the registered callable.
struct Recorder {
  std::vector<std::string>* seen;
  void operator()(std::vector<std::string>* /*unused*/, const std::string& text) const {
    seen->push_back("object " + text);
  }
};

// The expected elements follow the order of registration, and each callable but the two forms of
// Remember leaves a distinct text.
TEST(TypedTest, EveryKindOfCallableRuns) {
  auto emitter = NewEmitter();
  std::vector<std::string> seen;
  emitter->On("e", Typed(Remember));
  emitter->On("e", Typed(&Remember));
  emitter->On("e", Typed(std::function<void(std::vector<std::string>*, const std::string&)>(
                       [](std::vector<std::string>* out, const std::string& text) {
                         out->push_back("function " + text);
                       })));
  emitter->On("e", Typed(Recorder{&seen}));
  // Covers two traits at once: noexcept, which is part of the function type since C++17, and a
  // non-void result, which nothing here reads.
  emitter->On("e", Typed([](std::vector<std::string>* out, const std::string&) noexcept {
                out->push_back("noexcept");
                return 42;
              }));
  // The table refuses a const char* for a std::string parameter, so these handlers can run only if
  // emission stores the literal as a std::string. `&seen` matches the pointer parameter exactly.
  emitter->EmitSync("e", &seen, "x");
  EXPECT_THAT(seen, ::testing::ElementsAre("x", "x", "function x", "object x", "noexcept"));
}

// Inherits the empty state of std::function without being that type itself, so a check limited to
// the exact type would miss it.
struct DerivedFunction : std::function<void(int)> {};

// The exception is expected from Typed itself, before anything is registered, so an empty callable
// is reported where it is made and not at a later emission.
TEST(TypedTest, EmptyCallablesAreRefused) {
  EXPECT_THROW(Typed(std::function<void(int)>()), std::invalid_argument);
  EXPECT_THROW(Typed(DerivedFunction()), std::invalid_argument);
  EXPECT_THROW(Typed(static_cast<void (*)(int)>(nullptr)), std::invalid_argument);
}

}  // namespace
}  // namespace vorlisk
