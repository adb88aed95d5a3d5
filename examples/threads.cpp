// Several threads share one emitter: some subscribe, others publish, with no
// locking of their own. Every call on the emitter is safe from any thread.
#include <vorlisk/emitter.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

int main() {
  constexpr int kPublishers = 4;
  constexpr int kSubscribers = 3;
  constexpr int kTicksEach = 1000;

  const auto emitter = vorlisk::NewEmitter();
  // Tasks of one subscriber run concurrently, hence the atomics. Shared with
  // the handlers, so that main may return even if a wait gives up.
  const auto received = std::make_shared<std::vector<std::atomic<long>>>(kSubscribers);

  // Subscribers register from threads of their own. Joining them before
  // anyone publishes makes every tick reach every subscriber; a handler
  // registered while emissions are under way sees those that come after.
  {
    std::vector<std::thread> subscribers;
    subscribers.reserve(kSubscribers);
    for (int subscriber = 0; subscriber < kSubscribers; ++subscriber) {
      subscribers.emplace_back([&emitter, received, subscriber] {
        emitter->On("tick", vorlisk::Typed([received, subscriber](int /*publisher*/, int tick) {
                      (*received)[static_cast<std::size_t>(subscriber)] += tick;
                    }));
      });
    }
    for (std::thread& subscriber : subscribers) {
      subscriber.join();
    }
  }

  // Publishers fire from four threads at once. Emit runs each handler on a
  // task, so ticks arrive concurrently and in no fixed order; EmitSync
  // would run them in order, on the publishing thread.
  {
    std::vector<std::thread> publishers;
    publishers.reserve(kPublishers);
    for (int publisher = 0; publisher < kPublishers; ++publisher) {
      publishers.emplace_back([&emitter, publisher] {
        for (int tick = 1; tick <= kTicksEach; ++tick) {
          emitter->Emit("tick", publisher, tick);
        }
      });
    }
    for (std::thread& publisher : publishers) {
      publisher.join();
    }
  }

  // Every emission has been made; the wait ends once each of their tasks has.
  if (!emitter->WaitForTasks(std::chrono::seconds(10))) {
    std::printf("gave up waiting for every tick\n");
    return 1;
  }
  constexpr long kExpected = long{kPublishers} * kTicksEach * (kTicksEach + 1) / 2;
  bool ok = true;
  for (int subscriber = 0; subscriber < kSubscribers; ++subscriber) {
    const long sum = (*received)[static_cast<std::size_t>(subscriber)].load();
    std::printf("subscriber %d: ticks summing to %ld\n", subscriber, sum);
    ok = ok && sum == kExpected;
  }
  return ok ? 0 : 1;
}
