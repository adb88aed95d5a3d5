// Several threads share one emitter: some subscribe, others publish, with no
// locking of their own. Every call on the emitter is safe from any thread.
#include <vorlisk/emitter.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <thread>
#include <vector>

#include "countdown.h"

int main() {
  constexpr int kPublishers = 4;
  constexpr int kSubscribers = 3;
  constexpr int kTicksEach = 1000;

  const auto emitter = vorlisk::NewEmitter();
  examples::Countdown delivered(std::size_t{kPublishers} * kTicksEach * kSubscribers);
  std::vector<std::atomic<long>> received(kSubscribers);

  // Subscribers register from threads of their own. Joining them before
  // anyone publishes makes every tick reach every subscriber; a handler
  // registered while emissions are under way sees those that come after.
  {
    std::vector<std::jthread> subscribers;
    subscribers.reserve(kSubscribers);
    for (int subscriber = 0; subscriber < kSubscribers; ++subscriber) {
      subscribers.emplace_back([&, subscriber] {
        emitter->On("tick", vorlisk::Typed([&, subscriber](int /*publisher*/, int tick) {
                      received[static_cast<std::size_t>(subscriber)] += tick;
                      delivered.CountDown();
                    }));
      });
    }
  }

  // Publishers fire from four threads at once. Emit runs each handler on a
  // task, so ticks arrive concurrently and in no fixed order; EmitSync
  // would run them in order, on the publishing thread.
  {
    std::vector<std::jthread> publishers;
    publishers.reserve(kPublishers);
    for (int publisher = 0; publisher < kPublishers; ++publisher) {
      publishers.emplace_back([&, publisher] {
        for (int tick = 1; tick <= kTicksEach; ++tick) {
          emitter->Emit("tick", publisher, tick);
        }
      });
    }
  }

  if (!delivered.WaitFor()) {
    examples::GiveUp("every tick");
  }
  constexpr long kExpected = long{kPublishers} * kTicksEach * (kTicksEach + 1) / 2;
  bool ok = true;
  for (int subscriber = 0; subscriber < kSubscribers; ++subscriber) {
    const long sum = received[static_cast<std::size_t>(subscriber)].load();
    std::printf("subscriber %d: ticks summing to %ld\n", subscriber, sum);
    ok = ok && sum == kExpected;
  }
  return ok ? 0 : 1;
}
