// Soak run: drives one emitter as a busy server would, from several threads
// at once, for a set time, and checks that every handler run is accounted
// for and that memory and threads stay bounded.
//   reliability_soak [seconds]     default 3; VORLISK_SOAK_SECONDS also sets it
// Each driver thread repeats one round of the same load until the time is
// up, so the periods compare: request/reply on names of their own through
// both kinds of emission, persistent handlers on a few fixed names fired at
// a pace and in bursts, handlers that block for a while, and handlers that
// throw on tasks (to the hook) and in EmitSync (to the caller).
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runner/task_runner.h"
#include "runner/tuning.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr int kDrivers = 4;
constexpr int kTopics = 4;
constexpr int kHandlersPerTopic = 3;
constexpr int kBurst = 200;
constexpr std::uint64_t kInFlight = 32;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kLimit = 8 * kMiB;
// Under an emulator the resident set is the emulator's too, which grows with
// the code it translates (by 5.4 MiB in a 60 s run); the heap is the
// program's own and keeps its limit.
constexpr std::int64_t kResidentLimit = vorlisk::testing::kEmulated ? 24 * kMiB : kLimit;
// Samples taken before this many requests have been answered are warm-up.
constexpr std::uint64_t kWarmupRequests = 20'000;
constexpr auto kSampleEvery = 100ms;
// A shorter idle bound than the default, so the thread check ends soon.
constexpr auto kIdleBound = 500ms;

// Reads a small /proc file whole, without iostreams, so that the sampler
// and the main thread share nothing while they read.
std::string ReadProc(const char* path) {
  std::array<char, 4096> buffer{};
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  const ssize_t length = read(fd, buffer.data(), buffer.size() - 1);
  close(fd);
  return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length)) : std::string();
}

std::int64_t ResidentBytes() {
  const std::string statm = ReadProc("/proc/self/statm");
  const std::size_t space = statm.find(' ');
  if (space == std::string::npos) {
    return 0;
  }
  return std::atoll(statm.c_str() + space + 1) * sysconf(_SC_PAGESIZE);
}

std::int64_t HeapInUse() { return static_cast<std::int64_t>(mallinfo2().uordblks); }

std::size_t ThreadCount() {
  const std::string status = ReadProc("/proc/self/status");
  const std::size_t found = status.find("Threads:");
  if (found == std::string::npos) {
    return 0;
  }
  return static_cast<std::size_t>(std::atoll(status.c_str() + found + 8));
}

struct Sample {
  std::uint64_t requests;
  std::int64_t resident;
  std::int64_t heap;
  std::size_t threads;
};

// What the drivers and handlers count; every field is checked at the end.
struct Ledger {
  std::atomic<std::uint64_t> operations{0};
  std::atomic<std::uint64_t> handlerRuns{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> repliesDoubled{0};
  std::atomic<std::uint64_t> tooEarly{0};
  std::atomic<std::uint64_t> topicEmits{0};
  std::atomic<std::uint64_t> topicRuns{0};
  std::atomic<std::uint64_t> blockedEmits{0};
  std::atomic<std::uint64_t> blockedRuns{0};
  std::atomic<std::uint64_t> taskFailuresThrown{0};
  std::atomic<std::uint64_t> taskFailuresHooked{0};
  std::atomic<std::uint64_t> syncFailuresThrown{0};
  std::atomic<std::uint64_t> syncFailuresCaught{0};
};

// One request waits for its reply: the flag says the emission has begun,
// so a reply that finds it unset came too early.
struct Request {
  std::atomic<bool> emitted{false};
  std::atomic<int> replies{0};
};

class Driver {
 public:
  Driver(vorlisk::EventEmitter& emitterIn, Ledger& ledgerIn, int indexIn)
      : emitter(emitterIn), ledger(ledgerIn), index(indexIn) {}

  // One round: the same load every time.
  bool Round(std::uint64_t round) {
    for (int i = 0; i < 4; ++i) {
      if (!RequestReply(false) || !RequestReply(true)) {
        return false;
      }
    }
    // Paced: one emission per topic per round.
    for (int topic = 0; topic < kTopics; ++topic) {
      emitter.Emit("topic:" + std::to_string(topic), round);
      ledger.topicEmits.fetch_add(1);
    }
    if (round % 16 == 0) {
      for (int i = 0; i < kBurst; ++i) {
        emitter.Emit("topic:" + std::to_string(i % kTopics), round);
      }
      ledger.topicEmits.fetch_add(kBurst);
    }
    if (round % 8 == 0) {
      emitter.Emit("block", round);
      ledger.blockedEmits.fetch_add(1);
      emitter.Emit("fail:task");
      ledger.taskFailuresThrown.fetch_add(1);
      try {
        ledger.syncFailuresThrown.fetch_add(1);
        emitter.EmitSync("fail:sync");
      } catch (const std::runtime_error&) {
        ledger.syncFailuresCaught.fetch_add(1);
      }
    }
    // Each request is a Once and an emission.
    ledger.operations.fetch_add(static_cast<std::uint64_t>(
        2 * 8 + kTopics + (round % 16 == 0 ? kBurst : 0) + (round % 8 == 0 ? 3 : 0)));
    return true;
  }

  // Waits, boundedly, for every reply of Emit still on its way.
  bool Drain() {
    const auto deadline = Clock::now() + vorlisk::testing::kPatience;
    while (!inFlight.empty()) {
      ForgetAnswered();
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

 private:
  bool RequestReply(bool async) {
    auto request = std::make_shared<Request>();
    const std::string name = "reply:" + std::to_string(index) + ":" + std::to_string(nextRequest++);
    Ledger& book = ledger;
    emitter.Once(name, [request, &book](const vorlisk::ValueList&) {
      if (!request->emitted.load(std::memory_order_acquire)) {
        book.tooEarly.fetch_add(1);
      }
      if (request->replies.fetch_add(1) + 1 > 1) {
        book.repliesDoubled.fetch_add(1);
      }
      book.replies.fetch_add(1);
      book.handlerRuns.fetch_add(1);
    });
    ledger.requests.fetch_add(1);
    request->emitted.store(true, std::memory_order_release);
    if (!async) {
      emitter.EmitSync(name);
      return request->replies.load() == 1;
    }
    emitter.Emit(name);
    inFlight.push_back(std::move(request));
    const auto deadline = Clock::now() + vorlisk::testing::kPatience;
    while (inFlight.size() >= kInFlight) {
      ForgetAnswered();
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

  void ForgetAnswered() {
    inFlight.erase(std::remove_if(inFlight.begin(), inFlight.end(),
                                  [](const auto& request) { return request->replies.load() > 0; }),
                   inFlight.end());
  }

  vorlisk::EventEmitter& emitter;
  Ledger& ledger;
  int index;
  std::uint64_t nextRequest = 0;
  std::vector<std::shared_ptr<Request>> inFlight;
};

void RegisterFixedHandlers(vorlisk::EventEmitter& emitter, Ledger& ledger) {
  for (int topic = 0; topic < kTopics; ++topic) {
    for (int handler = 0; handler < kHandlersPerTopic; ++handler) {
      emitter.On("topic:" + std::to_string(topic), [&ledger](const vorlisk::ValueList&) {
        ledger.topicRuns.fetch_add(1);
        ledger.handlerRuns.fetch_add(1);
      });
    }
  }
  // Blocks for a while, as a handler waiting on a slow peer does.
  emitter.On("block", [&ledger](const vorlisk::ValueList&) {
    std::this_thread::sleep_for(2ms);
    ledger.blockedRuns.fetch_add(1);
    ledger.handlerRuns.fetch_add(1);
  });
  emitter.On("fail:task", [&ledger](const vorlisk::ValueList&) {
    ledger.handlerRuns.fetch_add(1);
    throw std::runtime_error("a handler on a task fails");
  });
  emitter.On("fail:sync", [&ledger](const vorlisk::ValueList&) {
    ledger.handlerRuns.fetch_add(1);
    throw std::runtime_error("a handler of EmitSync fails");
  });
}

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

double MiB(std::int64_t bytes) { return static_cast<double>(bytes) / kMiB; }

int ReportFailure(const char* what) {
  std::fprintf(stderr, "reliability_soak: FAILED: %s\n", what);
  return 1;
}

// The largest sample of the last third against the largest of the first,
// counting only samples after the warm-up.
bool MemoryStaysBounded(const std::vector<Sample>& samples, std::int64_t Sample::*field,
                        std::int64_t limit, const char* what) {
  std::vector<Sample> warm;
  std::copy_if(samples.begin(), samples.end(), std::back_inserter(warm),
               [](const Sample& sample) { return sample.requests >= kWarmupRequests; });
  if (warm.size() < 3) {
    std::printf("soak: %s: too few samples after the warm-up to compare (%zu)\n", what,
                warm.size());
    return true;
  }
  const std::size_t third = warm.size() / 3;
  std::int64_t first = 0;
  std::int64_t last = 0;
  for (std::size_t i = 0; i < third; ++i) {
    first = std::max(first, warm[i].*field);
  }
  for (std::size_t i = warm.size() - third; i < warm.size(); ++i) {
    last = std::max(last, warm[i].*field);
  }
  const bool passed = last <= first + limit;
  std::printf(
      "soak: %s: largest of the first third %.2f MiB, of the last third %.2f MiB (%s %.0f MiB%s)\n",
      what, MiB(first), MiB(last), passed ? "within" : "MORE than", MiB(limit),
      passed ? "" : " above");
  return passed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  if (const char* text = std::getenv("VORLISK_SOAK_SECONDS")) {
    seconds = std::atof(text);
  }
  if (argc > 1) {
    seconds = std::atof(argv[1]);
  }
  const auto length = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::max(0.5, seconds)));
  vorlisk::detail::TaskRunner::Instance().SetTiming(vorlisk::detail::tuning::kDefaultSpin,
                                                    kIdleBound);

  Ledger ledger;
  vorlisk::SetTaskFailureHandler(
      [&ledger](std::exception_ptr) { ledger.taskFailuresHooked.fetch_add(1); });
  const auto emitter = vorlisk::NewEmitter();
  RegisterFixedHandlers(*emitter, ledger);
  const std::size_t threadsBefore = ThreadCount();

  std::vector<Sample> samples;
  std::mutex samplesMutex;
  std::atomic<bool> stopSampling{false};
  std::thread sampler([&] {
    while (!stopSampling.load()) {
      const Sample sample{ledger.replies.load(), ResidentBytes(), HeapInUse(), ThreadCount()};
      {
        const std::scoped_lock guard(samplesMutex);
        samples.push_back(sample);
      }
      std::this_thread::sleep_for(kSampleEvery);
    }
  });

  const auto began = Clock::now();
  std::atomic<bool> driverFailed{false};
  {
    std::vector<vorlisk::testing::JoiningThread> drivers;
    for (int index = 0; index < kDrivers; ++index) {
      drivers.emplace_back([&, index] {
        Driver driver(*emitter, ledger, index);
        for (std::uint64_t round = 0; Clock::now() - began < length; ++round) {
          if (!driver.Round(round)) {
            driverFailed = true;
            return;
          }
        }
        if (!driver.Drain()) {
          driverFailed = true;
        }
      });
    }
  }
  const auto ended = Clock::now();

  // Every task still on its way is waited for, boundedly, before counting;
  // the ledger is read once the emitter's count is zero.
  const bool quiet = emitter->WaitForTasks(vorlisk::testing::kPatience);

  bool passed = true;
  const auto check = [&passed](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "reliability_soak: check failed: %s\n", what);
      passed = false;
    }
  };
  check(quiet, "every task finished within the patience");
  check(!driverFailed.load(), "a driver saw a reply missing or late past the patience");
  check(ledger.replies.load() == ledger.requests.load(), "every request answered");
  check(ledger.repliesDoubled.load() == 0, "no reply run twice");
  check(ledger.tooEarly.load() == 0, "no reply before its emission");
  check(ledger.topicRuns.load() == ledger.topicEmits.load() * kHandlersPerTopic,
        "every persistent handler run once per emission");
  check(ledger.blockedRuns.load() == ledger.blockedEmits.load(), "every blocking handler ran");
  check(ledger.taskFailuresHooked.load() == ledger.taskFailuresThrown.load(),
        "every failure on a task reached the hook");
  check(ledger.syncFailuresCaught.load() == ledger.syncFailuresThrown.load(),
        "every failure in EmitSync reached its caller");

  // Once the idle bound has passed, the library keeps one worker and the
  // watcher, asleep.
  constexpr std::size_t kKept = 2;
  const auto threadDeadline = Clock::now() + kIdleBound + 2s;
  while (ThreadCount() > threadsBefore + 1 + kKept && Clock::now() < threadDeadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::size_t finalThreads = ThreadCount();
  stopSampling = true;
  sampler.join();

  std::int64_t peakResident = 0;
  std::int64_t peakHeap = 0;
  std::size_t peakThreads = 0;
  for (const Sample& sample : samples) {
    peakResident = std::max(peakResident, sample.resident);
    peakHeap = std::max(peakHeap, sample.heap);
    peakThreads = std::max(peakThreads, sample.threads);
  }
  if (!kSanitized) {
    passed &= MemoryStaysBounded(samples, &Sample::resident, kResidentLimit, "resident set");
    passed &= MemoryStaysBounded(samples, &Sample::heap, kLimit, "heap in use");
    // The drivers have been joined: what is left besides the main thread
    // is the sampler, which was still running when the count was taken.
    check(finalThreads <= threadsBefore + 1 + kKept,
          "the library kept at most one worker and the watcher after the idle bound");
  }
  std::printf(
      "soak: %.1f s, %d driver threads, %llu operations, %llu handler runs, %llu requests; "
      "resident set peak %.1f MiB final %.1f MiB; heap peak %.1f MiB final %.1f MiB; "
      "threads peak %zu final %zu%s\n",
      Seconds(ended - began), kDrivers, static_cast<unsigned long long>(ledger.operations.load()),
      static_cast<unsigned long long>(ledger.handlerRuns.load()),
      static_cast<unsigned long long>(ledger.requests.load()), MiB(peakResident),
      MiB(ResidentBytes()), MiB(peakHeap), MiB(HeapInUse()), peakThreads, finalThreads,
      kSanitized ? " (sanitized build: memory and threads not judged)" : "");
  vorlisk::SetTaskFailureHandler({});
  if (!passed) {
    return ReportFailure("see the checks above");
  }
  std::printf("soak: all checks passed\n");
  return 0;
}
