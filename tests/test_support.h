// Bounded synchronisation for tests: every wait gives up after a timeout, so
// a fault shows up as a failed assertion instead of a hung suite.
//
// A task of Emit that waits, on one of these or behind a worker another task
// holds, may outlive its test: the test's own wait gives up first, or returns
// the moment it is signalled while the waiting task has yet to leave its
// wait. Whatever such a task touches is shared with it (std::make_shared,
// captured by value), so that a failed assertion never becomes a crash in a
// later test. A task that does not wait and whose last touch is Add or Open
// may use the test's own objects.
#ifndef VORLISK_TESTS_TEST_SUPPORT_H_
#define VORLISK_TESTS_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorlisk::testing {

inline constexpr std::chrono::seconds kPatience{20};

// The command a cross build's tests run under (qemu-user, say), set by the
// build; empty when they run natively.
inline constexpr std::string_view kEmulator = VORLISK_EMULATOR;
inline constexpr bool kEmulated = !kEmulator.empty();

// A fixed amount of work, cut to a fifth under an emulator, which runs it
// several times slower, so that it ends well within the test's timeout.
constexpr std::uint64_t FixedWork(std::uint64_t native) {
  return kEmulated ? (native + 4) / 5 : native;
}

// A thread joined when it goes out of scope, as std::jthread is (which
// libc++ 14 lacks), without its stop token.
class JoiningThread {
 public:
  template <typename Body, typename... Args,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<Body>, JoiningThread>>>
  explicit JoiningThread(Body&& body, Args&&... args)
      : thread(std::forward<Body>(body), std::forward<Args>(args)...) {}
  ~JoiningThread() { Join(); }
  JoiningThread(JoiningThread&&) noexcept = default;
  JoiningThread& operator=(JoiningThread&&) = delete;
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  void Join() {
    if (thread.joinable()) {
      thread.join();
    }
  }

 private:
  std::thread thread;
};

// Counts events and lets a test wait, boundedly, until enough have happened.
class Counter {
 public:
  // Notifies under the lock: a waiter may destroy the counter as soon as it
  // sees the count, which must not race with this call still notifying.
  void Add(std::size_t n = 1) {
    const std::scoped_lock guard(mutex_);
    count_ += n;
    changed_.notify_all();
  }

  std::size_t Get() {
    const std::scoped_lock guard(mutex_);
    return count_;
  }

  // True when the count reached `target` within `timeout`.
  bool WaitFor(std::size_t target, std::chrono::milliseconds timeout = kPatience) {
    std::unique_lock guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return count_ >= target; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// A gate that opens once; waiters give up after their timeout.
class Gate {
 public:
  void Open() { opened_.Add(); }
  bool WaitFor(std::chrono::milliseconds timeout = kPatience) {
    return opened_.WaitFor(1, timeout);
  }
  bool IsOpen() { return opened_.Get() > 0; }

 private:
  Counter opened_;
};

// Lets threads start together, as std::latch does, but with a bounded
// wait; and MinGW's libstdc++ (12) loses std::latch's wakes, whose atomic
// waits have no futex there, leaving a thread asleep for good.
class StartLine {
 public:
  explicit StartLine(std::size_t threads) : threads_(threads) {}
  // True once all have arrived, within the patience.
  bool ArriveAndWait() {
    arrived_.Add();
    return arrived_.WaitFor(threads_);
  }

 private:
  Counter arrived_;
  std::size_t threads_;
};

// A thread-safe log of what ran, in the order it ran.
class Journal {
 public:
  void Add(std::string entry) {
    const std::scoped_lock guard(mutex_);
    entries_.push_back(std::move(entry));
  }

  std::vector<std::string> Take() {
    const std::scoped_lock guard(mutex_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

}  // namespace vorlisk::testing

#endif  // VORLISK_TESTS_TEST_SUPPORT_H_
