// Typed keys: which handlers and values a key takes, what it stores, how it
// meets raw calls and other keys under the same name, and how a mismatch is
// reported by both kinds of emission. What a key refuses at compile time is
// checked by header.rejects.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs tables of handlers, values and mismatched lists through an emitter made afresh for each
// case and compares the text that handlers or the failure hook report. The handler and mismatch
// tables each serve two tests, one with EmitSync and one with Emit. Handlers run before EmitSync
// returns, so those tests collect into locals; the two table tests on tasks report through a
// shared promise and wait on its future with a time limit. Describe turns a stored list into text
// that includes the types, so a value of the right number but the wrong type still fails. Tests
// that set the process-wide hook use the fixture that clears it.
inline constexpr Event<std::string, int> kSaved{"saved"};

// Each value of a list as "type:value", so that a case sees both what was
// stored and as which type.
std::string Describe(const Value& value) {
  // The pointer form of any_cast gives null instead of throwing when the type differs, and it
  // matches the exact type: a stored long is not found as an int. The order of these checks
  // therefore does not matter.
  if (const auto* text = std::any_cast<std::string>(&value)) {
    return "string:" + *text;
  }
  if (const auto* number = std::any_cast<int>(&value)) {
    return "int:" + std::to_string(*number);
  }
  if (const auto* number = std::any_cast<long>(&value)) {
    return "long:" + std::to_string(*number);
  }
  if (const auto* number = std::any_cast<double>(&value)) {
    // std::to_string writes six decimals, so an int 9 converted to double reads "double:9.000000".
    return "double:" + std::to_string(*number);
  }
  if (const auto* maybe = std::any_cast<std::optional<int>>(&value)) {
    // An empty optional is named instead of being dereferenced.
    return "optional:" + (maybe->has_value() ? std::to_string(**maybe) : std::string("none"));
  }
  if (const auto* shared = std::any_cast<std::shared_ptr<const int>>(&value)) {
    // Needs a non-null pointer in the value, which the one case that stores this type provides.
    return "shared:" + std::to_string(**shared);
  }
  // The text of name() depends on the implementation, so no expected string uses it; it just makes
  // a wrong type visible in a failure message.
  return std::string("other:") + value.type().name();
}

// Puts one space between values and none in front. An empty list gives an empty string, which the
// "no values" case expects.
std::string Describe(const ValueList& values) {
  std::string described;
  for (const Value& value : values) {
    described += (described.empty() ? "" : " ") + Describe(value);
  }
  return described;
}

// What a handler saw.
using Seen = std::function<void(std::string)>;

// Where SavedFunction reports: a plain function carries no state of its own.
Seen& FunctionSeen() {
  // One slot shared by the "function" and "function pointer" cases, each of which overwrites it on
  // registration. Cases that use it must run one after the other.
  static Seen seen;
  return seen;
}
// Calling an empty std::function throws std::bad_function_call, so the slot has to be filled
// before the emission that leads here.
void SavedFunction(const std::string& path, int bytes) {
  FunctionSeen()("function " + path + " " + std::to_string(bytes));
}

// A function object with two call operators, which Typed cannot serve: a key
// calls it with const std::string& and const int&, which pick the first.
struct Overloaded {
  Seen seen;
  void operator()(std::string_view path, int bytes) const {
    seen("view overload " + std::string(path) + " " + std::to_string(bytes));
  }
  // Not viable for a key of std::string, because nothing converts a std::string to double. Its
  // presence makes &Overloaded::operator() ambiguous, so no single parameter list can be deduced
  // from the type.
  void operator()(double /*unused*/, int /*unused*/) const { seen("wrong overload"); }
};

struct HandlerCase {
  const char* name;
  // Seen comes by value, so a registration may copy it into its handler or move it away.
  std::function<void(EventEmitter&, Seen)> registration;
  std::string seen;  // after EmitSync(kSaved, "notes.txt", 1024)
};

const std::vector<HandlerCase>& HandlerCases() {
  // The registrations capture nothing, so both tests can run them again on new emitters. A handler
  // here must report exactly once per run: one test expects a single entry, and the other sets a
  // promise, which takes one value.
  static const std::vector<HandlerCase> cases{
      {"const references",
       [](EventEmitter& emitter, Seen seen) {
         emitter.On(kSaved, [seen](const std::string& path, const int& bytes) {
           seen(path + " " + std::to_string(bytes));
         });
       },
       "notes.txt 1024"},
      {"by value",
       [](EventEmitter& emitter, Seen seen) {
         emitter.On(kSaved, [seen](std::string path, int bytes) {
           // Changes the handler's own copy of the string; the "!" shows that the parameter really
           // can be modified.
           path += "!";
           seen(path + " " + std::to_string(bytes));
         });
       },
       "notes.txt! 1024"},
      {"converting parameters",
       [](EventEmitter& emitter, Seen seen) {
         emitter.On(kSaved, [seen](std::string_view path, long bytes) {
           // The int 1024 is widened to long, and adding 1 gives the expected 1025.
           seen(std::string(path) + " " + std::to_string(bytes + 1));
         });
       },
       "notes.txt 1025"},
      {"generic lambda",
       [](EventEmitter& emitter, Seen seen) {
         emitter.On(kSaved, [seen](const auto& path, auto bytes) {
           // The body compiles because path is deduced as std::string; with a const char* the +
           // would not compile. 1024 * 2 gives 2048.
           seen(path + " " + std::to_string(bytes * 2));
         });
       },
       "notes.txt 2048"},
      {"variadic generic lambda",
       [](EventEmitter& emitter, Seen seen) {
         // The pack has one element per value of the key, so "2" is expected. Had the lambda been
         // given the whole list as one argument, it would report "1".
         emitter.On(kSaved,
                    [seen](const auto&... values) { seen(std::to_string(sizeof...(values))); });
       },
       "2"},
      {"function",
       [](EventEmitter& emitter, Seen seen) {
         FunctionSeen() = std::move(seen);
         emitter.On(kSaved, SavedFunction);
       },
       "function notes.txt 1024"},
      {"function pointer",
       [](EventEmitter& emitter, Seen seen) {
         FunctionSeen() = std::move(seen);
         // A function name and a pointer to it differ for a forwarding parameter: the first is
         // deduced as a reference to a function, the second as a pointer. That is why both have a
         // case.
         emitter.On(kSaved, &SavedFunction);
       },
       "function notes.txt 1024"},
      {"std::function",
       [](EventEmitter& emitter, Seen seen) {
         // The signature that counts is the one of std::function, with std::string_view where the
         // key has std::string.
         emitter.On(kSaved, std::function<void(std::string_view, int)>([seen](std::string_view path,
                                                                              int bytes) {
                      seen("std::function " + std::string(path) + " " + std::to_string(bytes));
                    }));
       },
       "std::function notes.txt 1024"},
      {"overloaded function object",
       [](EventEmitter& emitter, Seen seen) { emitter.On(kSaved, Overloaded{std::move(seen)}); },
       "view overload notes.txt 1024"},
      {"result discarded",
       [](EventEmitter& emitter, Seen seen) {
         // Two things at once: noexcept is part of the call operator's type, and the returned
         // std::unique_ptr cannot be copied, so the result has to be dropped without a copy.
         emitter.On(kSaved, [seen](const std::string& path, int) noexcept {
           seen(path);
           return std::make_unique<int>(1);
         });
       },
       "notes.txt"},
      {"mutable state",
       [](EventEmitter& emitter, Seen seen) {
         // The lambda changes its own capture, so it can be called only as a non-const object. The
         // counter starts at 0 with each registration, hence "call 1" in both tests.
         emitter.On(kSaved, [seen, calls = 0](const std::string&, int) mutable {
           seen("call " + std::to_string(++calls));
         });
       },
       "call 1"},
      {"once",
       [](EventEmitter& emitter, Seen seen) {
         emitter.Once(kSaved, [seen](const std::string& path, int) { seen("once " + path); });
       },
       "once notes.txt"},
  };
  return cases;
}

TEST(EventTest, EveryHandlerFormRunsOnEmitSync) {
  for (const HandlerCase& entry : HandlerCases()) {
    SCOPED_TRACE(entry.name);
    // A new emitter for each case keeps the handlers of earlier cases from reporting too.
    const auto emitter = NewEmitter();
    std::vector<std::string> seen;
    entry.registration(*emitter, [&seen](std::string what) { seen.push_back(std::move(what)); });
    // The arguments are a char array and an int; the handlers still get a std::string and an int,
    // the types of the key.
    emitter->EmitSync(kSaved, "notes.txt", 1024);
    // ElementsAre also fixes the number of entries, so a handler that ran twice would fail here.
    EXPECT_THAT(seen, ElementsAre(entry.seen));
  }
}

// A generic lambda whose body could not take a ValueList: through a key it is
// only ever asked whether it takes the key's types.
TEST(EventTest, OneParameterGenericLambdaThroughAKey) {
  const auto emitter = NewEmitter();
  const Event<int> key("count");
  int total = 0;
  // Adds 4 + 1 = 5 on both emissions, while the one-shot below adds 4 * 10 = 40 on the first
  // alone, for a total of 50.
  emitter->On(key, [&total](const auto& count) { total += count + 1; });
  emitter->Once(key, [&total](auto count) { total += count * 10; });
  emitter->EmitSync(key, 4);
  emitter->EmitSync(key, 4);
  EXPECT_EQ(total, 5 + 40 + 5);
}

// Restores the process-wide hook whatever the test's outcome.
class EventEmitTest : public ::testing::Test {
 protected:
  // A destructor also runs after an ASSERT_ has left the test body. A hook left in place would
  // still hold the promise of a finished case.
  ~EventEmitTest() override { SetTaskFailureHandler({}); }
};

TEST_F(EventEmitTest, EveryHandlerFormRunsOnATask) {
  for (const HandlerCase& entry : HandlerCases()) {
    SCOPED_TRACE(entry.name);
    // A std::function needs a copyable target and a promise is not copyable, so the lambdas share
    // it. Sharing also keeps it alive for a task that outlasts a failed test.
    auto outcome = std::make_shared<std::promise<std::string>>();
    // Turns an exception from the handler into the result "failed", so the case fails on a
    // comparison at once instead of running into the time limit.
    SetTaskFailureHandler(
        [outcome](std::exception_ptr /*failure*/) { outcome->set_value("failed"); });
    const auto emitter = NewEmitter();
    entry.registration(*emitter, [outcome](std::string what) { outcome->set_value(what); });
    auto result = outcome->get_future();
    emitter->Emit(kSaved, "notes.txt", 1024);
    // Asserted before get(), which would block without limit if no handler had reported.
    ASSERT_EQ(result.wait_for(testing::kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), entry.seen);
    // The handler may have reported while its task is still finishing. The next turn replaces the
    // hook and perhaps the slot of SavedFunction, so the task must be over first.
    ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  }
}

struct ValueCase {
  const char* name;
  std::function<void(EventEmitter&)> emission;  // through a key named "e"
  std::string stored;                           // as Describe reads the list
};

const std::vector<ValueCase>& ValueCases() {
  static const std::vector<ValueCase> cases{
      {"C string array and char",
       [](EventEmitter& emitter) {
         // The char is converted to int before it is stored: 'A' is 65 in ASCII.
         emitter.EmitSync(Event<std::string, int>("e"), "notes.txt", 'A');
       },
       "string:notes.txt int:65"},
      {"C string pointer",
       [](EventEmitter& emitter) {
         const char* path = "pointed.txt";
         emitter.EmitSync(Event<std::string>("e"), path);
       },
       "string:pointed.txt"},
      {"char array read up to its first NUL",
       [](EventEmitter& emitter) {
         // The array is full and has no NUL at its end, so the one at index 2 is what stops the
         // reading. Taking the whole array would give eight characters instead of "ab".
         const char buffer[8] = {'a', 'b', '\0', 'c', 'd', 'e', 'f', 'g'};
         emitter.EmitSync(Event<std::string>("e"), buffer);
       },
       "string:ab"},
      {"std::string lvalue and rvalue",
       [](EventEmitter& emitter) {
         // The const lvalue has to be copied, while the temporary may be moved from; both must
         // arrive as complete strings.
         const std::string kept(40, 'k');
         emitter.EmitSync(Event<std::string, std::string>("e"), kept, std::string(3, 'm'));
       },
       "string:" + std::string(40, 'k') + " string:mmm"},
      {"integer promotions and conversions",
       [](EventEmitter& emitter) {
         // The short is promoted to int, and the ints 8 and 9 become long and double as the key
         // says.
         const short small = 7;
         emitter.EmitSync(Event<int, long, double>("e"), small, 8, 9);
       },
       "int:7 long:8 double:9.000000"},
      {"converting constructors",
       [](EventEmitter& emitter) {
         // Describe looks for std::shared_ptr<const int> exactly, so a std::shared_ptr<int> stored
         // without conversion would read "other:".
         emitter.EmitSync(Event<std::optional<int>, std::shared_ptr<const int>>("e"), 3,
                          std::make_shared<int>(4));
       },
       "optional:3 shared:4"},
      {"a Value stores what it holds",
       [](EventEmitter& emitter) { emitter.EmitSync(Event<Value, Value>("e"), 5, Value(2.5)); },
       "int:5 double:2.500000"},
      {"a Value takes a C string or a view as an owning string",
       [](EventEmitter& emitter) {
         // A bare const char* in the list would read "other:" and would still point at the
         // caller's characters.
         const char* path = "pointed.txt";
         emitter.EmitSync(Event<Value, Value, Value>("e"), path, "array.txt",
                          std::string_view("view.txt"));
       },
       "string:pointed.txt string:array.txt string:view.txt"},
      {"no values", [](EventEmitter& emitter) { emitter.EmitSync(Event<>("e")); }, ""},
      {"Emit stores the same",
       [](EventEmitter& emitter) {
         emitter.Emit(Event<std::string, long>("e"), "async", 'B');
         // Waits inside the emission, so the test can read the journal right after it as in the
         // synchronous cases. An ASSERT_ in a lambda leaves the lambda, not the test.
         ASSERT_TRUE(emitter.WaitForTasks(testing::kPatience));
       },
       "string:async long:66"},
  };
  return cases;
}

// A raw handler under the key's name reads each value as the key's type.
TEST(EventTest, ValuesAreConvertedAndStoredAsTheKeysTypes) {
  for (const ValueCase& entry : ValueCases()) {
    SCOPED_TRACE(entry.name);
    const auto emitter = NewEmitter();
    testing::Journal seen;
    // Taking the list itself shows what was stored, with no typed handler in between to check it.
    emitter->On("e", [&seen](const ValueList& values) { seen.Add(Describe(values)); });
    entry.emission(*emitter);
    // An empty `stored` still asks for one entry: the handler ran once and saw an empty list,
    // which differs from not running.
    EXPECT_THAT(seen.Take(), ElementsAre(entry.stored));
  }
}

TEST(EventTest, NullCStringsAreRefusedAsByName) {
  const auto emitter = NewEmitter();
  testing::Counter calls;
  emitter->On("e", [&calls](const ValueList&) { calls.Add(); });
  const Event<std::string> key("e");
  const char* null = nullptr;
  EXPECT_THROW(emitter->EmitSync(key, null), std::invalid_argument);
  // Emit throws to its caller here, as EmitSync does; the refusal is not left to a task and its
  // failure hook.
  EXPECT_THROW(emitter->Emit(key, null), std::invalid_argument);
  // The literal has the type std::nullptr_t, not const char*, so it is a separate case for the
  // conversion.
  EXPECT_THROW(emitter->EmitSync(key, nullptr), std::invalid_argument);
  EXPECT_EQ(calls.Get(), 0U);
}

// A const T& parameter refers to the stored value: the key's callable
// checks and calls with no copy in between.
TEST(EventTest, ParametersReferToTheStoredValue) {
  const auto emitter = NewEmitter();
  const void* stored = nullptr;
  const void* referred = nullptr;
  const void* viewed = nullptr;
  emitter->On("saved", [&](const ValueList& values) {
    // Reads the address of the characters inside the list, against which both typed handlers are
    // compared.
    stored = std::any_cast<std::string>(&values.at(0))->data();
  });
  emitter->On(kSaved, [&](const std::string& path, int) { referred = path.data(); });
  emitter->On(kSaved, [&](std::string_view path, int) { viewed = path.data(); });
  // A copy of 64 characters would own another heap buffer, and its data() would differ from the
  // stored one.
  emitter->EmitSync(kSaved, std::string(64, 'x'), 1);  // past the small-string buffer
  // Without this the comparisons below would also pass if no handler had run, since the three
  // pointers would all be null.
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(referred, stored);
  EXPECT_EQ(viewed, stored);
}

// Raw emissions may put other values under a key's name: the key's handler
// checks each list as Typed does.
using Emission = std::function<void(EventEmitter&, bool onTask)>;

// Takes and captures the values by copy, so a case can be emitted repeatedly; a string literal
// becomes a const char* here. The result of a call with a ValueList is passed on as a ready list.
template <typename... Values>
Emission Raw(Values... values) {
  return [=](EventEmitter& emitter, bool onTask) {
    onTask ? emitter.Emit("saved", values...) : emitter.EmitSync("saved", values...);
  };
}

// Two packs are deduced separately, so the values may differ from the key's types:
// Event<std::string, double> with "a", 1 puts a string and a double into the list.
template <typename... Args, typename... Values>
Emission Through(Event<Args...> key, Values... values) {
  return [=](EventEmitter& emitter, bool onTask) {
    onTask ? emitter.Emit(key, values...) : emitter.EmitSync(key, values...);
  };
}

struct MismatchCase {
  const char* name;
  Emission emission;    // of "saved", to a handler given through kSaved
  std::string refused;  // part of the message; empty when the handler runs
};

const std::vector<MismatchCase>& MismatchCases() {
  // Types are compared exactly. 1L is refused for an int although it would convert, and the 1 sent
  // through the key of double arrives as a double. A second key object with the same name and
  // types is accepted.
  static const std::vector<MismatchCase> cases{
      {"raw list of the key's types", Raw("a", 1), ""},
      {"another key of the same types", Through(Event<std::string, int>("saved"), "a", 1), ""},
      {"raw, a long for the int", Raw("a", 1L),
       "value 2 of 2: a typed handler takes int, the list holds long"},
      {"raw, too few values", Raw("a"), "takes 2 values, the list holds 1 value"},
      {"raw ready list, swapped values", Raw(ValueList{Value(1), Value(std::string("a"))}),
       "value 1 of 2: a typed handler takes std::string, the list holds int"},
      {"another key of the name", Through(Event<std::string, double>("saved"), "a", 1),
       "value 2 of 2: a typed handler takes int, the list holds double"},
  };
  return cases;
}

TEST(EventTest, KeyHandlersCheckEveryListOnEmitSync) {
  for (const MismatchCase& entry : MismatchCases()) {
    SCOPED_TRACE(entry.name);
    const auto emitter = NewEmitter();
    std::vector<std::string> seen;
    emitter->On(kSaved, [&seen](const std::string& path, int bytes) {
      seen.push_back(path + " " + std::to_string(bytes));
    });
    if (entry.refused.empty()) {
      entry.emission(*emitter, false);
      EXPECT_THAT(seen, ElementsAre("a 1"));
      continue;
    }
    try {
      entry.emission(*emitter, false);
      // Records the failure without leaving the test, so the remaining cases still run. An
      // exception of another type is not caught below and fails the test.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& failure) {
      EXPECT_THAT(failure.what(), HasSubstr(entry.refused));
    }
    // The list is checked before the handler's body is entered, so a refusal leaves no trace here.
    EXPECT_TRUE(seen.empty());
  }
}

TEST_F(EventEmitTest, KeyMismatchesOnATaskReachTheHook) {
  for (const MismatchCase& entry : MismatchCases()) {
    SCOPED_TRACE(entry.name);
    auto outcome = std::make_shared<std::promise<std::string>>();
    // Either this hook or the handler sets the promise for a case, and the prefix tells which one
    // it was. Rethrowing is how the type and message are read back from a std::exception_ptr.
    SetTaskFailureHandler([outcome](std::exception_ptr failure) {
      try {
        std::rethrow_exception(std::move(failure));
      } catch (const std::invalid_argument& refused) {
        outcome->set_value(std::string("refused: ") + refused.what());
      } catch (...) {
        outcome->set_value("some other failure");
      }
    });
    const auto emitter = NewEmitter();
    emitter->On(kSaved, [outcome](const std::string& path, int bytes) {
      outcome->set_value(path + " " + std::to_string(bytes));
    });
    auto result = outcome->get_future();
    // True selects Emit, so a refusal comes through the hook and not as an exception in this
    // thread.
    entry.emission(*emitter, true);
    ASSERT_EQ(result.wait_for(testing::kPatience), std::future_status::ready);
    const std::string reported = result.get();
    if (entry.refused.empty()) {
      EXPECT_EQ(reported, "a 1");
    } else {
      EXPECT_THAT(reported, ::testing::StartsWith("refused: vorlisk: "));
      EXPECT_THAT(reported, HasSubstr(entry.refused));
    }
    ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  }
}

// Keys, raw calls and Typed handlers of one name all meet in one table, in
// registration order.
TEST(EventTest, KeysAndNamesShareOneTable) {
  const auto emitter = NewEmitter();
  std::vector<std::string> seen;
  // The same name as kSaved with another type list; nothing in making such a key forbids it.
  const Event<int> count("saved");
  emitter->On(kSaved, [&](const std::string& path, int) { seen.push_back("key " + path); });
  emitter->On("saved", [&](const ValueList& values) { seen.push_back(Describe(values)); });
  emitter->On("saved", Typed([&](std::string_view path, int) {
                seen.push_back("typed " + std::string(path));
              }));
  // Registered last and taking a single int, so a two-value list passes the three handlers before
  // it and then throws here.
  emitter->On(count, [&](int number) { seen.push_back("count " + std::to_string(number)); });

  // The last handler refuses kSaved's list, after the others have run.
  EXPECT_THROW(emitter->EmitSync(kSaved, "a", 1), std::invalid_argument);
  // What ran before the throw stays done: three entries, in the order of registration.
  EXPECT_THAT(seen, ElementsAre("key a", "string:a int:1", "typed a"));
  seen.clear();

  // The first refuses count's list, and nothing after it runs.
  EXPECT_THROW(emitter->EmitSync(count, 5), std::invalid_argument);
  EXPECT_TRUE(seen.empty());

  // A raw list of kSaved's types reaches the key's handler.
  EXPECT_THROW(emitter->EmitSync("saved", std::string("b"), 2), std::invalid_argument);
  EXPECT_THAT(seen, ElementsAre("key b", "string:b int:2", "typed b"));
}

TEST(EventTest, AKeyMadeAtRunTimeRefersToItsName) {
  const auto emitter = NewEmitter();
  std::vector<std::string> seen;
  const std::string name = "job:" + std::to_string(42);
  emitter->On("job:42", [&](const ValueList& values) { seen.push_back(Describe(values)); });
  const Event<int> key(name);
  EXPECT_EQ(key.Name(), "job:42");
  // Equal addresses show that the key views the characters of `name` and holds no copy, so the
  // string must outlive the key.
  EXPECT_EQ(key.Name().data(), name.data());
  emitter->EmitSync(key, 7);
  EXPECT_THAT(seen, ElementsAre("int:7"));
}

TEST(EventTest, OnceThroughAKeyRunsOnce) {
  const auto emitter = NewEmitter();
  std::vector<std::string> seen;
  emitter->Once(kSaved, [&](const std::string& path, int) { seen.push_back("once " + path); });
  // A raw list that does not fit fails the one-shot, which stays registered.
  EXPECT_THROW(emitter->EmitSync("saved", 1, 2), std::invalid_argument);
  // Uses up the one-shot, so "second" finds no handler and adds nothing.
  emitter->EmitSync(kSaved, "first", 1);
  emitter->EmitSync(kSaved, "second", 2);
  EXPECT_THAT(seen, ElementsAre("once first"));

  // Answered by a raw emission of the key's types, on a task.
  testing::Counter calls;
  emitter->Once(kSaved, [&](const std::string& path, int) {
    seen.push_back("task " + path);
    calls.Add();
  });
  emitter->Emit("saved", "third", 3);
  // "task third" is expected whatever order tasks run in, so the earlier emission has to claim the
  // one-shot.
  emitter->Emit("saved", "fourth", 4);
  // The handler pushes to a plain vector from a task, so the reads below have to come after this
  // wait.
  ASSERT_TRUE(emitter->WaitForTasks(testing::kPatience));
  EXPECT_EQ(calls.Get(), 1U);
  EXPECT_THAT(seen, ElementsAre("once first", "task third"));
}

// A type derived from std::function is not itself a std::function, so a test for emptiness that
// matched that type alone would miss it.
struct DerivedFunction : std::function<void(const std::string&, int)> {};

TEST(EventTest, EmptyHandlersAreRefused) {
  const auto emitter = NewEmitter();
  EXPECT_THROW(emitter->On(kSaved, std::function<void(const std::string&, int)>()),
               std::invalid_argument);
  EXPECT_THROW(emitter->Once(kSaved, DerivedFunction()), std::invalid_argument);
  EXPECT_THROW(emitter->On(kSaved, static_cast<void (*)(std::string, int)>(nullptr)),
               std::invalid_argument);
  // Nothing was registered: a key's handler would refuse this list.
  emitter->EmitSync("saved", 1.5);
}

// A callable with one fixed parameter list given by name is taken as if
// wrapped in Typed; one of const ValueList& stays a raw Callback.
TEST(EventTest, CallablesByNameAreTyped) {
  const auto emitter = NewEmitter();
  std::vector<std::string> seen;
  emitter->On("e", [&](const std::string& text, int number) {
    seen.push_back("on " + text + " " + std::to_string(number));
  });
  emitter->Once("e",
                [&](std::string_view text, int) { seen.push_back("once " + std::string(text)); });
  // Takes the list whole and reports its size, 2, with no check of the types.
  emitter->On("e", [&](const ValueList& values) { seen.push_back(std::to_string(values.size())); });
  emitter->EmitSync("e", "a", 1);
  EXPECT_THAT(seen, ElementsAre("on a 1", "2", "once a"));
  seen.clear();
  try {
    // 2.5 is stored as a double, which the first handler refuses; the raw handler after it would
    // accept the list but is not reached.
    emitter->EmitSync("e", "b", 2.5);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& failure) {
    EXPECT_THAT(failure.what(), HasSubstr("value 2 of 2: a typed handler takes int"));
  }
  EXPECT_TRUE(seen.empty());
}

TEST(EventTest, KeysAreConstantExpressions) {
  // Evaluated while compiling, so a key that could not be read in a constant expression would
  // break the build.
  static_assert(kSaved.Name() == "saved");
  constexpr Event<> kEmpty{""};
  static_assert(kEmpty.Name().empty());
  const auto emitter = NewEmitter();
  int calls = 0;
  // Adding 1 to the size makes a call with no values count: one such call gives 1, no call gives 0
  // and one value would give 2.
  emitter->On("",
              [&calls](const ValueList& values) { calls += static_cast<int>(values.size()) + 1; });
  emitter->EmitSync(kEmpty);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vorlisk
