// Consumed one-shot names leave the emitter's table: a process that fires
// one reply per request name must not keep every name it ever used.
#include <gtest/gtest.h>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// Reads the emitter's one-shot table while holding the emitter's own lock, so a count can be taken
// even while tasks started by Emit are still running.
struct EmitterInspector {
  static std::size_t OnceEntries(EventEmitter& emitter) {
    const MutexLock guard(emitter.lock);
    return emitter.onceCallbacks.size();
  }
  // Gives 0 both for an absent name and for a name left with an empty list, so only OnceEntries
  // can show that the name itself is gone.
  static std::size_t OnceHandlers(EventEmitter& emitter, std::string_view event) {
    const MutexLock guard(emitter.lock);
    const auto found = emitter.onceCallbacks.find(event);
    return found == emitter.onceCallbacks.end() ? 0 : found->second.size();
  }
};

}  // namespace vorlisk::detail

namespace vorlisk {
namespace {

using detail::EmitterInspector;
using testing::Counter;

enum class Kind { kSync, kAsync };

class OnceEntryTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Runs the same test body through either kind of emission; after Emit the handlers may still be
  // running, so callers wait on a counter before checking.
  void Fire(EventEmitter& emitter, std::string_view event) {
    if (GetParam() == Kind::kSync) {
      emitter.EmitSync(event);
    } else {
      emitter.Emit(event);
    }
  }
};

TEST_P(OnceEntryTest, NameLeavesAndReturns) {
  const auto emitter = NewEmitter();
  Counter replies;
  // Names longer than the short-string buffer, as request ids tend to be.
  for (int request = 0; request < 1000; ++request) {
    const std::string name = "reply:request-number-" + std::to_string(request);
    emitter->Once(name, [&](const ValueList&) { replies.Add(); });
    emitter->Once(name, [&](const ValueList&) { replies.Add(); });
    Fire(*emitter, name);
  }
  // Two one-shots for each of 1000 names make 2000 runs.
  ASSERT_TRUE(replies.WaitFor(2000));
  EXPECT_EQ(EmitterInspector::OnceEntries(*emitter), 0U);

  // A name used before takes a new one-shot like a fresh one, once.
  emitter->Once("reply:request-number-7", [&](const ValueList&) { replies.Add(); });
  // One, not three: the two handlers this name had in the loop left nothing behind.
  EXPECT_EQ(EmitterInspector::OnceHandlers(*emitter, "reply:request-number-7"), 1U);
  Fire(*emitter, "reply:request-number-7");
  Fire(*emitter, "reply:request-number-7");
  ASSERT_TRUE(replies.WaitFor(2001));
  // EmitSync runs its handlers before returning, so a one-shot still in the table would already
  // show in the count read next.
  emitter->EmitSync("reply:request-number-7");
  EXPECT_EQ(replies.Get(), 2001U);
  EXPECT_EQ(EmitterInspector::OnceEntries(*emitter), 0U);
}

// The lambda supplies the test name's suffix, as in
// Kinds/OnceEntryTest.NameLeavesAndReturns/EmitSync.
INSTANTIATE_TEST_SUITE_P(Kinds, OnceEntryTest, ::testing::Values(Kind::kSync, Kind::kAsync),
                         [](const ::testing::TestParamInfo<Kind>& kind) {
                           return kind.param == Kind::kSync ? std::string("EmitSync")
                                                            : std::string("Emit");
                         });

TEST(OnceEntryFailureTest, FailingOneShotKeepsItselfAndLater) {
  const auto emitter = NewEmitter();
  int ran = 0;
  emitter->Once("e", [&](const ValueList&) { ++ran; });
  emitter->Once("e", [&](const ValueList&) {
    ++ran;
    throw std::runtime_error("fails");
  });
  emitter->Once("e", [&](const ValueList&) { ++ran; });
  EXPECT_THROW(emitter->EmitSync("e"), std::runtime_error);
  // The first handler ran and was consumed; the one that threw and the one behind it remain, with
  // ran at 2.
  EXPECT_EQ(EmitterInspector::OnceHandlers(*emitter, "e"), 2U);
  EXPECT_THROW(emitter->EmitSync("e"), std::runtime_error);
  EXPECT_EQ(ran, 3);  // the failing one ran again; the one after it still waits
  EXPECT_EQ(EmitterInspector::OnceHandlers(*emitter, "e"), 2U);
}

// The persistent handler runs ahead of the one-shots, so its exception ends the emission before
// either of them is consumed.
TEST(OnceEntryFailureTest, FailingPersistentKeepsOneShots) {
  const auto emitter = NewEmitter();
  bool fail = true;
  int once = 0;
  emitter->On("e", [&](const ValueList&) {
    if (fail) {
      throw std::runtime_error("fails");
    }
  });
  emitter->Once("e", [&](const ValueList&) { ++once; });
  emitter->Once("e", [&](const ValueList&) { ++once; });
  EXPECT_THROW(emitter->EmitSync("e"), std::runtime_error);
  EXPECT_EQ(EmitterInspector::OnceHandlers(*emitter, "e"), 2U);
  // The handler captured the flag by reference, so the registered copy stops throwing from here
  // on.
  fail = false;
  emitter->EmitSync("e");
  // The count is never reset, so 2 also shows that neither one-shot ran during the failed
  // emission.
  EXPECT_EQ(once, 2);
  EXPECT_EQ(EmitterInspector::OnceEntries(*emitter), 0U);
}

}  // namespace
}  // namespace vorlisk
