// A countdown that the examples wait on for their handlers. Unlike
// std::latch it gives up after a while, so a handler that never runs makes
// an example fail instead of hang.
#ifndef VORLISK_EXAMPLES_COUNTDOWN_H_
#define VORLISK_EXAMPLES_COUNTDOWN_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace examples {

class Countdown {
 public:
  explicit Countdown(std::size_t count) : left(count) {}

  void CountDown() {
    // Notified under the lock: the waiter may destroy the countdown as soon
    // as it sees zero.
    const std::scoped_lock guard(mutex);
    if (left > 0) {
      --left;
    }
    reachedZero.notify_all();
  }

  // True when the count reached zero within `timeout`.
  bool WaitFor(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    std::unique_lock guard(mutex);
    return reachedZero.wait_for(guard, timeout, [this] { return left == 0; });
  }

 private:
  std::mutex mutex;
  std::condition_variable reachedZero;
  std::size_t left;
};

// Ends the program after a wait gave up. Handlers that have not finished may
// still use objects on main's stack, so the program leaves without
// destroying them: returning from main would.
[[noreturn]] inline void GiveUp(const char* what) {
  std::printf("gave up waiting for %s\n", what);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace examples

#endif  // VORLISK_EXAMPLES_COUNTDOWN_H_
