// Checks that request/reply traffic on unique one-shot names leaves memory
// where it was: 10^6 requests answered by EmitSync, then 2 x 10^5 answered
// by Emit, each may grow the resident set and the heap in use by at most
// 8 MiB after a warm-up. Exits non-zero when a check fails.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "vorlisk/emitter.h"

namespace {

constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kLimit = 8 * kMiB;
constexpr int kWarmup = 10'000;
constexpr int kSyncRequests = 1'000'000;
constexpr int kAsyncRequests = 200'000;
// Replies of Emit in flight at once, at most.
constexpr std::uint64_t kInFlight = 64;
constexpr auto kPatience = std::chrono::seconds(60);

std::int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::int64_t size = 0;
  std::int64_t resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

std::int64_t HeapInUse() { return static_cast<std::int64_t>(mallinfo2().uordblks); }

struct Usage {
  std::int64_t resident;
  std::int64_t heap;
};

Usage Now() { return {ResidentBytes(), HeapInUse()}; }

class Replies {
 public:
  void Add() { count.fetch_add(1, std::memory_order_release); }
  // True when at least `target` replies came within the patience.
  bool WaitFor(std::uint64_t target) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count.load(std::memory_order_acquire) < target) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::atomic<std::uint64_t> count{0};
};

// One request: a one-shot on a name of its own, then its one emission.
bool Request(vorlisk::EventEmitter& emitter, Replies& replies, std::uint64_t id, bool async) {
  const std::string name = "reply:" + std::to_string(id);
  emitter.Once(name, [&replies](const vorlisk::ValueList&) { replies.Add(); });
  if (async) {
    emitter.Emit(name, id);
    return true;
  }
  emitter.EmitSync(name, id);
  return true;
}

bool Run(const char* label, int requests, bool async) {
  const auto emitter = vorlisk::NewEmitter();
  Replies replies;
  std::uint64_t id = 0;
  const auto batch = [&](int count) {
    for (int i = 0; i < count; ++i, ++id) {
      Request(*emitter, replies, id, async);
      if (id + 1 > kInFlight && !replies.WaitFor(id + 1 - kInFlight)) {
        return false;
      }
    }
    return replies.WaitFor(id);
  };
  if (!batch(kWarmup)) {
    std::printf("FAIL: %s: replies did not come during the warm-up\n", label);
    return false;
  }
  const Usage before = Now();
  const auto began = std::chrono::steady_clock::now();
  if (!batch(requests)) {
    std::printf("FAIL: %s: replies did not all come\n", label);
    return false;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const Usage after = Now();
  const std::int64_t resident = after.resident - before.resident;
  const std::int64_t heap = after.heap - before.heap;
  const bool passed = resident <= kLimit && heap <= kLimit;
  std::printf(
      "%s: %s: %d requests in %.2f s; resident set %+.2f MiB, heap in use %+.2f MiB "
      "(limit +8 MiB each)\n",
      passed ? "PASS" : "FAIL", label, requests, seconds, static_cast<double>(resident) / kMiB,
      static_cast<double>(heap) / kMiB);
  return passed;
}

}  // namespace

int main() {
  bool passed = Run("EmitSync", kSyncRequests, false);
  passed &= Run("Emit", kAsyncRequests, true);
  if (!passed) {
    std::fprintf(stderr, "vorlisk-once-memory-check: a check failed\n");
    return 1;
  }
  std::printf("vorlisk-once-memory-check: all checks passed\n");
  return 0;
}
