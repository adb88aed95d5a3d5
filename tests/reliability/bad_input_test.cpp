// Input at the edges: refused calls, huge names, many names, many handlers,
// big and shared values. Each either fails clearly or works, and leaves what
// was registered before intact.
#include <gtest/gtest.h>

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using vorlisk::testing::Counter;
using vorlisk::testing::Gate;
using vorlisk::testing::kPatience;

// Pushes the emitter's calls to their limits and then checks that earlier registrations still
// behave. The fixture registers one persistent and one one-shot handler under each canary name
// before a case runs. Each case works on that same emitter and ends by emitting the canaries,
// which uses up their one-shots. Refusals are turned into comparable values, so a wrong kind of
// error shows as a mismatch. Cases that use Emit wait on counters, because their tasks write to
// the test's locals.
enum class Refusal { kInvalidArgument, kLogicError };

// Which of the two errors a call raised; anything else fails the test.
std::optional<Refusal> RefusalOf(const std::function<void()>& call) {
  // std::invalid_argument derives from std::logic_error, so it has to be caught first; the other
  // order would report every refusal as kLogicError. A call that returns normally yields nullopt,
  // which equals neither value.
  try {
    call();
  } catch (const std::invalid_argument&) {
    return Refusal::kInvalidArgument;
  } catch (const std::logic_error&) {
    return Refusal::kLogicError;
  }
  return std::nullopt;
}

// Handlers registered before each case, checked after it.
class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& name : kCanaries) {
      emitter_->On(name, [this](const ValueList&) { ++persistentRuns_; });
      emitter_->Once(name, [this](const ValueList&) { ++onceRuns_; });
    }
  }

  // Call this once per case: the totals are cumulative and the one-shots are gone afterwards. With
  // three names emitted twice, the persistent handlers must total 6 and the one-shots 3. The plain
  // counters need no lock because EmitSync runs the handlers on this thread.
  void ExpectCanariesIntact() {
    for (const std::string& name : kCanaries) {
      emitter_->EmitSync(name);
      emitter_->EmitSync(name);
    }
    EXPECT_EQ(persistentRuns_, 2 * kCanaries.size());
    EXPECT_EQ(onceRuns_, kCanaries.size());
  }

  // Near misses on purpose: an empty name and two that differ only in case, so a lookup that
  // merged any of them would change the totals.
  const std::vector<std::string> kCanaries = {"canary", "", "Canary"};
  const std::shared_ptr<EventEmitter> emitter_ = NewEmitter();
  std::size_t persistentRuns_ = 0;
  std::size_t onceRuns_ = 0;
};

TEST_F(BadInputTest, RefusedCallsChangeNothing) {
  struct Case {
    const char* what;
    std::function<void(EventEmitter&)> call;
    Refusal expected;
  };
  // Typed as const char*, since a bare nullptr would reach the variadic call as std::nullptr_t and
  // not as a C string.
  const auto nullText = static_cast<const char*>(nullptr);
  // The cases use canary names, so a refused emission that still ran handlers would show in the
  // counters.
  const std::vector<Case> cases = {
      {"On, empty callback", [](EventEmitter& e) { e.On("canary", Callback()); },
       Refusal::kInvalidArgument},
      {"Once, empty callback", [](EventEmitter& e) { e.Once("", Callback()); },
       Refusal::kInvalidArgument},
      {"EmitSync, null C string", [=](EventEmitter& e) { e.EmitSync("canary", 1, nullText); },
       Refusal::kInvalidArgument},
      {"Emit, null C string", [=](EventEmitter& e) { e.Emit("", nullText); },
       Refusal::kInvalidArgument},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusalOf([&] { c.call(*emitter_); }), c.expected) << c.what;
  }
  // Nothing ran, so no one-shot was used up by the refused emissions.
  EXPECT_EQ(persistentRuns_, 0U);
  EXPECT_EQ(onceRuns_, 0U);
  ExpectCanariesIntact();
}

TEST_F(BadInputTest, ReentryThroughAnotherEmitterIsRefused) {
  // Counts runs of handlers that On or Once registered in spite of refusing. They would sit under
  // "canary", so the final canary check would run them; that is why this is read last.
  Counter strays;
  const auto stray = [&strays](const ValueList&) { strays.Add(); };
  const std::vector<std::pair<const char*, std::function<void(EventEmitter&)>>> calls = {
      {"On", [&](EventEmitter& e) { e.On("canary", stray); }},
      {"Once", [&](EventEmitter& e) { e.Once("canary", stray); }},
      {"Emit", [](EventEmitter& e) { e.Emit("canary"); }},
      {"EmitSync", [](EventEmitter& e) { e.EmitSync("canary"); }},
  };
  const auto other = NewEmitter();
  for (const auto& [what, call] : calls) {
    for (const bool throughOther : {false, true}) {
      std::optional<Refusal> refusal;
      bool otherWorked = false;
      const std::string event = std::string("reenter ") + what + (throughOther ? " nested" : "");
      // The init-capture copies `call` because C++17 lambdas cannot capture a structured binding
      // directly. The outcome is stored, not thrown, so the handler returns normally and the check
      // happens after the emission.
      const auto attempt = [&, call = call](const ValueList&) {
        refusal = RefusalOf([&] { call(*emitter_); });
      };
      if (throughOther) {
        // This emitter's handler runs the other's EmitSync, whose handler
        // calls back in: still this thread, still this emitter's lock.
        other->Once(event, attempt);
        // The "free" event first proves that the other emitter accepts On and EmitSync while this
        // one is emitting. Only then does the second EmitSync run `attempt`, which calls back into
        // this emitter.
        emitter_->Once(event, [&](const ValueList&) {
          other->On(event + " free", [&](const ValueList&) { otherWorked = true; });
          other->EmitSync(event + " free");
          other->EmitSync(event);
        });
      } else {
        emitter_->Once(event, attempt);
      }
      emitter_->EmitSync(event);
      EXPECT_EQ(refusal, Refusal::kLogicError) << what << (throughOther ? " nested" : "");
      EXPECT_EQ(otherWorked, throughOther) << what;
    }
  }
  ExpectCanariesIntact();
  EXPECT_EQ(strays.Get(), 0U);
}

TEST_F(BadInputTest, OneMebibyteName) {
  std::string name(1U << 20U, 'n');
  std::string almost = name;
  // Same length and different only in the last byte, so comparing just a prefix would match it and
  // add a third run.
  almost.back() = 'm';
  Counter runs;
  emitter_->On(name, [&runs](const ValueList&) { runs.Add(); });
  emitter_->EmitSync(name);
  emitter_->EmitSync(almost);
  emitter_->Emit(name);
  EXPECT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(runs.Get(), 2U);
  ExpectCanariesIntact();
}

TEST_F(BadInputTest, AHundredThousandNames) {
  constexpr std::size_t kNames = 100'000;
  std::vector<int> runs(kNames, 0);
  for (std::size_t i = 0; i < kNames; ++i) {
    // On and Once are overloaded, so the member pointer names its type.
    using Register = void (EventEmitter::*)(std::string_view, Callback);
    // Even indexes are persistent and odd ones are one-shot. The first pass runs all of them and
    // the second only the even ones, so index 4 ends at 2 runs and index 5 at 1.
    const auto register_ = i % 2 == 0 ? Register{&EventEmitter::On} : Register{&EventEmitter::Once};
    (emitter_.get()->*register_)("name " + std::to_string(i),
                                 [&runs, i](const ValueList&) { ++runs[i]; });
  }
  for (std::size_t i = 0; i < kNames; ++i) {
    emitter_->EmitSync("name " + std::to_string(i));
  }
  for (std::size_t i = 0; i < kNames; i += 2) {
    emitter_->EmitSync("name " + std::to_string(i));
  }
  // Mismatches are summed into one expectation, so a broad failure does not print up to 100,000
  // messages.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kNames; ++i) {
    wrong += runs[i] != (i % 2 == 0 ? 2 : 1) ? 1U : 0U;
  }
  EXPECT_EQ(wrong, 0U);
  ExpectCanariesIntact();
}

TEST_F(BadInputTest, TenThousandHandlersOnOneEvent) {
  constexpr std::size_t kHandlers = 10'000;
  std::vector<std::size_t> order;
  Counter asyncRuns;
  for (std::size_t i = 0; i < kHandlers; ++i) {
    // An empty list marks the synchronous run. Only that run touches `order`, which has no lock;
    // runs from Emit may be concurrent and use the Counter alone. The later Emit passes a value
    // just to make its list non-empty.
    emitter_->On("crowd", [&order, &asyncRuns, i](const ValueList& data) {
      if (data.empty()) {
        order.push_back(i);
      } else {
        asyncRuns.Add();
      }
    });
  }
  emitter_->EmitSync("crowd");
  ASSERT_EQ(order.size(), kHandlers);
  for (std::size_t i = 0; i < kHandlers; ++i) {
    ASSERT_EQ(order[i], i);
  }
  emitter_->Emit("crowd", 1);
  EXPECT_TRUE(asyncRuns.WaitFor(kHandlers));
  ExpectCanariesIntact();
}

TEST_F(BadInputTest, LargeAndSharedValues) {
  struct Payload {
    std::vector<double> numbers = std::vector<double>(1U << 20U, 0.5);
  };
  auto shared = std::make_shared<Payload>();
  const std::weak_ptr<Payload> watch = shared;
  const Payload* const raw = shared.get();
  // The distinct last byte lets the handlers notice a text that was cut short or altered at its
  // end.
  std::string big(16U << 20U, 'x');
  big.back() = 'y';

  // Holds the asynchronous runs until the caller has moved `big` away and dropped `shared`, so
  // they can read only what the list owns.
  Gate callerLetGo;
  Counter checked;
  Counter failed;
  // Each handler writes only its own slot, before its Add(), so the slots need no lock and are
  // read once all runs are counted.
  std::vector<const ValueList*> lists(3, nullptr);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    emitter_->On("big", [&, i](const ValueList& data) {
      const bool async = std::any_cast<bool>(data[2]);
      if (async) {
        lists[i] = &data;
        callerLetGo.WaitFor();
      }
      // Casting to const references avoids copying 16 MiB per handler and taking another reference
      // to the payload.
      const auto& text = std::any_cast<const std::string&>(data[0]);
      const auto& payload = std::any_cast<const std::shared_ptr<Payload>&>(data[1]);
      const bool fine = text.size() == (16U << 20U) && text.back() == 'y' && payload.get() == raw &&
                        payload->numbers.size() == (1U << 20U) && payload->numbers.back() == 0.5;
      (fine ? checked : failed).Add();
    });
  }
  // `big` is passed as an lvalue here because the Emit below still needs its contents to move
  // from.
  emitter_->EmitSync("big", big, shared, false);
  EXPECT_EQ(checked.Get(), 3U);
  emitter_->Emit("big", std::move(big), shared, true);
  shared.reset();
  // The list alone keeps the payload alive for the tasks.
  EXPECT_FALSE(watch.expired());
  callerLetGo.Open();
  // Three synchronous runs plus three asynchronous ones. A run that found bad data counts in
  // `failed`, and this wait then falls short.
  EXPECT_TRUE(checked.WaitFor(6));
  EXPECT_EQ(failed.Get(), 0U);
  // One list, shared by every task of the emission.
  EXPECT_EQ(lists[0], lists[1]);
  EXPECT_EQ(lists[1], lists[2]);
  ExpectCanariesIntact();
}

}  // namespace
}  // namespace vorlisk::reliability
