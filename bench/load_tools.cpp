// The load bench's measuring tools (load_tools.h).
#include "load_tools.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string_view>
#include <thread>

namespace vorlisk_bench {

namespace {

std::size_t startupThreads = 0;

std::int64_t ToNanos(const timespec& time) {
  return std::int64_t{time.tv_sec} * 1000000000 + time.tv_nsec;
}

std::int64_t ToNanos(const timeval& time) {
  return std::int64_t{time.tv_sec} * 1000000000 + std::int64_t{time.tv_usec} * 1000;
}

// The number after `key` in /proc/self/status's text, 0 when it is not there.
std::size_t StatusNumber(std::string_view text, std::string_view key) {
  const std::size_t at = text.find(key);
  if (at == std::string_view::npos) {
    return 0;
  }
  std::size_t digits = at + key.size();
  while (digits < text.size() && (text[digits] == ' ' || text[digits] == '\t')) {
    ++digits;
  }
  std::size_t number = 0;
  std::from_chars(text.data() + digits, text.data() + text.size(), number);
  return number;
}

// What a look at /proc/self/status tells: the kernel's own tally of the
// thread group, cheap to read however many threads there are, unlike a walk
// of /proc/self/task, and the resident set.
struct StatusFigures {
  std::size_t threads = 0;
  std::size_t residentKib = 0;
};

// Read into a buffer on the stack so that sampling allocates nothing; zeros
// when it cannot be read.
StatusFigures ReadStatus(int status) {
  std::array<char, 4096> text{};
  const ssize_t got = pread(status, text.data(), text.size(), 0);
  if (got <= 0) {
    return {};
  }
  const std::string_view view(text.data(), static_cast<std::size_t>(got));
  return {StatusNumber(view, "\nThreads:"), StatusNumber(view, "\nVmRSS:")};
}

StatusFigures StatusNow() {
  const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (status < 0) {
    return {};
  }
  const StatusFigures figures = ReadStatus(status);
  close(status);
  return figures;
}

// One pause instruction where there is one, to let a spinning loop leave the
// core's other thread its share; nothing elsewhere.
void SpinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void NoteStartupThreads() { startupThreads = StatusNow().threads; }

std::size_t ResidentBytesNow() { return StatusNow().residentKib * 1024; }

std::size_t StartupThreads() { return startupThreads; }

double Quantile(std::vector<std::int64_t>& samples, int p) {
  if (samples.empty()) {
    return 0.0;
  }
  const std::size_t rank =
      std::min(samples.size() - 1, samples.size() * static_cast<std::size_t>(p) / 100);
  std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(rank),
                   samples.end());
  return static_cast<double>(samples[rank]);
}

std::int64_t ProcessCpuNanos() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return ToNanos(usage.ru_utime) + ToNanos(usage.ru_stime);
}

std::int64_t ThreadCpuNanos() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return ToNanos(now);
}

void Pause(int micros) {
  if (micros <= 0) {
    return;
  }
  const auto until = Clock::now() + std::chrono::microseconds(micros);
  if (micros < kSleepFromMicros) {
    while (Clock::now() < until) {
      SpinPause();
    }
    return;
  }
  // An absolute deadline, so that a wake-up by a signal does not add the
  // time already slept once more.
  timespec wake{};
  wake.tv_sec = static_cast<time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(until.time_since_epoch()).count());
  wake.tv_nsec = static_cast<long>(
      (std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()) %
       std::chrono::seconds(1))
          .count());
  static_assert(Clock::is_steady);  // libstdc++'s steady_clock is CLOCK_MONOTONIC
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
  }
}

bool WaitInRounds(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                  Clock::time_point deadline) {
  // The clock is read once every so many rounds: a round is well under a
  // microsecond when the yield finds no one else to run.
  constexpr unsigned kRoundsPerLook = 64;
  for (unsigned round = 1; counter.load(std::memory_order_acquire) < target; ++round) {
    for (int pause = 0; pause < kWaitRoundPauses; ++pause) {
      SpinPause();
    }
    std::this_thread::yield();
    if (round % kRoundsPerLook == 0 && Clock::now() >= deadline) {
      return counter.load(std::memory_order_acquire) >= target;
    }
  }
  return true;
}

bool WaitSleeping(const std::atomic<std::uint64_t>& counter, std::uint64_t target,
                  Clock::time_point deadline) {
  while (counter.load(std::memory_order_acquire) < target) {
    if (Clock::now() >= deadline) {
      return counter.load(std::memory_order_acquire) >= target;
    }
    std::this_thread::sleep_for(kSleepingLook);
  }
  return true;
}

std::uint64_t Compute(int micros) {
  const auto until = Clock::now() + std::chrono::microseconds(micros);
  // A xorshift sequence: each step needs the last, so none can be skipped,
  // and a round of them between looks at the clock keeps the clock's own
  // cost from being most of the work.
  std::uint64_t value = 0x9E3779B97F4A7C15U;
  do {
    for (int step = 0; step < 64; ++step) {
      value ^= value << 13U;
      value ^= value >> 7U;
      value ^= value << 17U;
    }
  } while (Clock::now() < until);
  return value;
}

TimerSlack::TimerSlack(unsigned long nanos) : saved_(nanos == 0 ? -1 : prctl(PR_GET_TIMERSLACK)) {
  if (saved_ >= 0) {
    prctl(PR_SET_TIMERSLACK, nanos);
  }
}

TimerSlack::~TimerSlack() {
  if (saved_ >= 0) {
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_));
  }
}

struct ThreadSampler::State {
  int status = -1;
  std::atomic<bool> stop{false};
  std::atomic<std::size_t> peak{0};
  std::atomic<std::size_t> peakResidentKib{0};
  std::thread sampler;

  void Note(const StatusFigures& figures) {
    if (figures.threads > peak.load(std::memory_order_relaxed)) {
      peak.store(figures.threads, std::memory_order_relaxed);
    }
    if (figures.residentKib > peakResidentKib.load(std::memory_order_relaxed)) {
      peakResidentKib.store(figures.residentKib, std::memory_order_relaxed);
    }
  }
};

ThreadSampler::ThreadSampler() : state_(std::make_unique<State>()) {
  state_->status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  State* const state = state_.get();
  state->sampler = std::thread([state] {
    prctl(PR_SET_TIMERSLACK, kTimerSlackNanos);
    const timespec interval{0, 50000};
    while (!state->stop.load(std::memory_order_acquire)) {
      state->Note(ReadStatus(state->status));
      nanosleep(&interval, nullptr);
    }
  });
}

ThreadSampler::~ThreadSampler() { Stop(); }

std::size_t ThreadSampler::Stop() {
  if (state_->sampler.joinable()) {
    // One last look from here, so that a burst shorter than the interval is
    // seen at its end at least.
    const StatusFigures last = ReadStatus(state_->status);
    state_->stop.store(true, std::memory_order_release);
    state_->sampler.join();
    state_->Note(last);
    if (state_->status >= 0) {
      close(state_->status);
      state_->status = -1;
    }
  }
  const std::size_t before = StartupThreads() + 1;
  const std::size_t peak = state_->peak.load(std::memory_order_relaxed);
  return peak > before ? peak - before : 0;
}

std::size_t ThreadSampler::PeakResidentBytes() const {
  return state_->peakResidentKib.load(std::memory_order_relaxed) * 1024;
}

void Gate::Hold(std::int64_t startedAt) {
  std::int64_t seen = lastStart_.load(std::memory_order_relaxed);
  while (seen < startedAt &&
         !lastStart_.compare_exchange_weak(seen, startedAt, std::memory_order_relaxed)) {
  }
  const std::uint64_t arrived = arrived_.fetch_add(1, std::memory_order_acq_rel) + 1;
  {
    std::unique_lock lock(mutex_);
    if (arrived >= target_) {
      open_ = true;
      opened_.notify_all();
    } else {
      opened_.wait_until(lock, backstop_, [this] { return open_; });
    }
  }
  finished_.fetch_add(1, std::memory_order_release);
}

void Gate::Open() {
  const std::scoped_lock lock(mutex_);
  open_ = true;
  opened_.notify_all();
}

namespace {

// How often a row looks at the counters of a gate: the row's figures come
// from the handlers' stamps, so this only delays the row, not the figures.
constexpr std::chrono::microseconds kGatePoll{50};

bool PollUntil(const std::atomic<std::uint64_t>& counter, std::uint64_t count,
               Clock::time_point deadline) {
  while (counter.load(std::memory_order_acquire) < count) {
    if (Clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(kGatePoll);
  }
  return true;
}

}  // namespace

std::uint64_t Gate::WaitArrivals(std::uint64_t count, Clock::time_point deadline) const {
  std::uint64_t seen = arrived_.load(std::memory_order_acquire);
  auto lastChange = Clock::now();
  while (seen < count) {
    const auto now = Clock::now();
    if (now >= deadline || now - lastChange >= kStartStall) {
      break;
    }
    std::this_thread::sleep_for(kGatePoll);
    if (const std::uint64_t arrived = arrived_.load(std::memory_order_acquire); arrived != seen) {
      seen = arrived;
      lastChange = Clock::now();
    }
  }
  return seen;
}

bool Gate::WaitFinished(std::uint64_t count, Clock::time_point deadline) const {
  return PollUntil(finished_, count, deadline);
}

}  // namespace vorlisk_bench
