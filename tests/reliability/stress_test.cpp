// Many threads mixing On, Once, Emit and EmitSync on a few shared events,
// then an exact account of every handler run.
//
// How the order of operations is known. All operations on one emitter are
// serialized by its lock, but a caller cannot see where its call landed. Two
// things pin it down:
//  - Every event's first persistent handler is a sequencer. During EmitSync
//    it runs under the lock, so the ticket it takes from a global counter G is
//    the emission's place among all EmitSyncs.
//  - Every other operation reads G just before its call (b) and just after it
//    returns (a). Its lock hold then lies after EmitSync number b and before
//    EmitSync number a + 1.
// On a doubled axis an EmitSync with ticket t sits at 2t and any other
// operation spans (2b + 1, 2a + 1); operation A surely held the lock before B
// when end(A) < start(B), or when one thread did A before B. Each claim below
// is checked wherever that order is known, which with frequent EmitSyncs is
// nearly everywhere; the persistent handler sets must in addition form a
// chain, which only a single order of all operations can give.
//
// Quiescing. Each Emit's value list carries a tracker whose destructor counts
// the emission as done: the list is shared by that emission's tasks and dies
// with the last of them, so once every tracker is gone, every started task
// has finished.
#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_support.h"
#include "vorlisk/emitter.h"

namespace vorlisk::reliability {
namespace {

using vorlisk::testing::Counter;
using vorlisk::testing::Gate;
using vorlisk::testing::kPatience;

using Clock = std::chrono::steady_clock;

constexpr int kEvents = 3;
const std::array<std::string, kEvents> kEventNames = {"alpha", "beta", ""};
// Persistent handlers per event, the sequencer included: one bit each.
constexpr int kMaxPersistent = 24;

long FromEnvironment(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

int ThreadCount() {
  return static_cast<int>(
      FromEnvironment("VORLISK_STRESS_THREADS", std::max(4, detail::AllowedCores())));
}

enum class Kind : std::uint8_t { kOn, kOnce, kEmit, kEmitSync };

struct OpRecord {
  Kind kind = Kind::kOn;
  int event = 0;
  int thread = -1;       // -1: set up before the threads, or the final flush
  std::size_t step = 0;  // place in its thread's program order
  std::int64_t start = 0;
  std::int64_t end = 0;
  int slot = -1;  // persistent registrations: bit in the emission masks
};

// An operation of the set-up, before every thread started.
constexpr std::int64_t kBeforeAll = -1;

bool SurelyBefore(const OpRecord& a, const OpRecord& b) {
  if (a.thread >= 0 && a.thread == b.thread) {
    return a.step < b.step;
  }
  return a.end < b.start;
}

// Handler runs, sharded so that the tasks do not all queue on one mutex.
class RunLog {
 public:
  struct Run {
    std::int64_t registration;
    std::int64_t emission;
  };

  void Add(std::int64_t registration, std::int64_t emission) {
    Shard& shard = shards_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
    const std::scoped_lock guard(shard.mutex);
    shard.runs.push_back({registration, emission});
  }

  std::vector<Run> Take() {
    std::vector<Run> all;
    for (Shard& shard : shards_) {
      const std::scoped_lock guard(shard.mutex);
      all.insert(all.end(), shard.runs.begin(), shard.runs.end());
      shard.runs.clear();
    }
    return all;
  }

 private:
  static constexpr std::size_t kShards = 64;
  struct Shard {
    std::mutex mutex;
    std::vector<Run> runs;
  };
  std::array<Shard, kShards> shards_;
};

// Dies with the value list of one Emit, that is after its last task.
class Tracker {
 public:
  explicit Tracker(Counter& done) : done_(done) {}
  ~Tracker() { done_.Add(); }
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  Tracker(Tracker&&) = delete;
  Tracker& operator=(Tracker&&) = delete;

 private:
  Counter& done_;
};

class Stress {
 public:
  Stress() : emitter_(NewEmitter()) {}

  void Run(int threads, std::chrono::milliseconds length) {
    for (int event = 0; event < kEvents; ++event) {
      const std::int64_t id = nextRegistration_.fetch_add(1);
      registrations_.push_back({Kind::kOn, event, -1, 0, kBeforeAll, kBeforeAll, NextSlot(event)});
      emitter_->On(kEventNames[static_cast<std::size_t>(event)], Sequencer(id));
    }
    std::vector<std::vector<std::pair<std::int64_t, OpRecord>>> perThread(
        static_cast<std::size_t>(threads));
    const auto deadline = Clock::now() + length;
    {
      std::vector<vorlisk::testing::JoiningThread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t, deadline, &perThread] {
          Drive(t, deadline, perThread[static_cast<std::size_t>(t)]);
        });
      }
    }
    // Every id handed out belongs to exactly one recorded operation.
    registrations_.resize(static_cast<std::size_t>(nextRegistration_.load()));
    emissions_.resize(static_cast<std::size_t>(nextEmission_.load()));
    for (auto& ops : perThread) {
      for (auto& [id, op] : ops) {
        (op.kind == Kind::kOn || op.kind == Kind::kOnce
             ? registrations_
             : emissions_)[static_cast<std::size_t>(id)] = op;
      }
    }
  }

  // Waits for every task started by an Emit to finish.
  bool Quiesce() { return emitsDone_.WaitFor(emitsIssued_.load()); }

  // One EmitSync of every event after everything else: each one-shot still
  // registered must run now.
  void Flush() {
    for (int event = 0; event < kEvents; ++event) {
      const std::int64_t id = nextEmission_.fetch_add(1);
      emitter_->EmitSync(kEventNames[static_cast<std::size_t>(event)], ValueList{id, true});
      const auto point = 2 * static_cast<std::int64_t>(lastTicket);
      emissions_.resize(static_cast<std::size_t>(id) + 1);
      emissions_[static_cast<std::size_t>(id)] = {Kind::kEmitSync, event, -1, 0, point, point, -1};
    }
  }

  std::vector<RunLog::Run> TakeRuns() { return log_.Take(); }
  const std::vector<OpRecord>& Registrations() const { return registrations_; }
  const std::vector<OpRecord>& Emissions() const { return emissions_; }

 private:
  int NextSlot(int event) { return slots_[static_cast<std::size_t>(event)].fetch_add(1); }

  Callback Sequencer(std::int64_t id) {
    return [this, id](const ValueList& data) {
      const auto emission = std::any_cast<std::int64_t>(data[0]);
      if (std::any_cast<bool>(data[1])) {
        // Under the lock, on the EmitSync caller's own thread.
        lastTicket = syncTickets_.fetch_add(1) + 1;
      }
      log_.Add(id, emission);
    };
  }

  Callback Recorder(std::int64_t id) {
    return [this, id](const ValueList& data) {
      if (data.size() == 3) {
        // Reading through the tracker: the list must still be alive here.
        const auto& tracker = std::any_cast<const std::shared_ptr<Tracker>&>(data[2]);
        EXPECT_TRUE(tracker != nullptr);
      }
      log_.Add(id, std::any_cast<std::int64_t>(data[0]));
    };
  }

  void Drive(int thread, Clock::time_point deadline,
             std::vector<std::pair<std::int64_t, OpRecord>>& ops) {
    std::mt19937 random(static_cast<unsigned>(thread) * 7919U + 17U);
    for (std::size_t step = 0; Clock::now() < deadline; ++step) {
      const auto roll = random() % 100;
      const int event = static_cast<int>(random() % kEvents);
      const std::string& name = kEventNames[static_cast<std::size_t>(event)];
      OpRecord op{Kind::kOnce, event, thread, step, 0, 0, -1};
      int slot = -1;
      if (roll < 8 && (slot = NextSlot(event)) < kMaxPersistent) {
        op.kind = Kind::kOn;
      } else if (roll < 45) {
        op.kind = Kind::kOnce;
      } else if (roll < 72) {
        op.kind = Kind::kEmit;
      } else {
        op.kind = Kind::kEmitSync;
      }
      const std::uint64_t before = syncTickets_.load();
      std::int64_t id = 0;
      switch (op.kind) {
        case Kind::kOn:
          op.slot = slot;
          id = nextRegistration_.fetch_add(1);
          emitter_->On(name, Recorder(id));
          break;
        case Kind::kOnce:
          id = nextRegistration_.fetch_add(1);
          emitter_->Once(name, Recorder(id));
          break;
        case Kind::kEmit:
          id = nextEmission_.fetch_add(1);
          emitsIssued_.fetch_add(1);
          emitter_->Emit(name, ValueList{id, false, std::make_shared<Tracker>(emitsDone_)});
          break;
        case Kind::kEmitSync:
          id = nextEmission_.fetch_add(1);
          emitter_->EmitSync(name, ValueList{id, true});
          break;
      }
      const std::uint64_t after = syncTickets_.load();
      if (op.kind == Kind::kEmitSync) {
        op.start = op.end = 2 * static_cast<std::int64_t>(lastTicket);
      } else {
        op.start = 2 * static_cast<std::int64_t>(before) + 1;
        op.end = 2 * static_cast<std::int64_t>(after) + 1;
      }
      ops.emplace_back(id, op);
    }
  }

  static thread_local std::uint64_t lastTicket;

  std::shared_ptr<EventEmitter> emitter_;
  RunLog log_;
  std::atomic<std::uint64_t> syncTickets_{0};
  std::atomic<std::int64_t> nextRegistration_{0};
  std::atomic<std::int64_t> nextEmission_{0};
  std::atomic<std::size_t> emitsIssued_{0};
  Counter emitsDone_;
  std::array<std::atomic<int>, kEvents> slots_{};
  std::vector<OpRecord> registrations_;
  std::vector<OpRecord> emissions_;
};

thread_local std::uint64_t Stress::lastTicket = 0;

struct Tally {
  std::size_t lost = 0;
  std::size_t doubled = 0;
  std::size_t tooEarly = 0;  // ran for an emission that preceded its registration
  std::size_t skipped = 0;   // a one-shot passed over by an emission after it
  std::size_t wrongEvent = 0;
  std::size_t notAChain = 0;
  std::size_t pairs = 0;      // persistent registration and emission of one event
  std::size_t unordered = 0;  // of those, how many the account could not order
};

TEST(StressTest, EveryHandlerRunIsAccountedFor) {
  const int threads = ThreadCount();
  const auto length = std::chrono::milliseconds(FromEnvironment("VORLISK_STRESS_MS", 1500));
  Stress stress;
  stress.Run(threads, length);
  ASSERT_TRUE(stress.Quiesce()) << "tasks of Emit still unfinished after " << kPatience.count()
                                << " s";
  stress.Flush();
  const std::vector<RunLog::Run> runs = stress.TakeRuns();
  const auto& registrations = stress.Registrations();
  const auto& emissions = stress.Emissions();
  const std::size_t emissionCount = emissions.size();
  const std::size_t registrationCount = registrations.size();
  Tally tally;

  // Persistent runs as one bit per registration and emission; one-shot runs
  // as the emission that ran them.
  std::vector<std::uint32_t> masks(emissions.size(), 0);
  std::vector<std::int64_t> onceRanAt(registrations.size(), -1);
  std::vector<int> onceRuns(registrations.size(), 0);
  for (const RunLog::Run& run : runs) {
    const OpRecord& registration = registrations[static_cast<std::size_t>(run.registration)];
    const OpRecord& emission = emissions[static_cast<std::size_t>(run.emission)];
    if (registration.event != emission.event) {
      ++tally.wrongEvent;
      continue;
    }
    if (registration.kind == Kind::kOn) {
      const std::uint32_t bit = 1U << static_cast<unsigned>(registration.slot);
      auto& mask = masks[static_cast<std::size_t>(run.emission)];
      tally.doubled += (mask & bit) != 0 ? 1U : 0U;
      mask |= bit;
    } else {
      ++onceRuns[static_cast<std::size_t>(run.registration)];
      onceRanAt[static_cast<std::size_t>(run.registration)] = run.emission;
    }
  }

  // Per event: its emissions, and its persistent registrations.
  std::array<std::vector<std::size_t>, kEvents> eventEmissions;
  for (std::size_t e = 0; e < emissionCount; ++e) {
    eventEmissions[static_cast<std::size_t>(emissions[e].event)].push_back(e);
  }
  std::size_t onceCount = 0;
  std::array<std::vector<std::size_t>, kEvents> persistent;
  for (std::size_t r = 0; r < registrationCount; ++r) {
    if (registrations[r].kind == Kind::kOn) {
      persistent[static_cast<std::size_t>(registrations[r].event)].push_back(r);
    } else {
      ++onceCount;
    }
  }

  for (int event = 0; event < kEvents; ++event) {
    const auto& ids = eventEmissions[static_cast<std::size_t>(event)];
    // A persistent handler runs exactly for the emissions after it.
    for (const std::size_t r : persistent[static_cast<std::size_t>(event)]) {
      const std::uint32_t bit = 1U << static_cast<unsigned>(registrations[r].slot);
      for (const std::size_t e : ids) {
        const bool ran = (masks[e] & bit) != 0;
        const bool after = SurelyBefore(registrations[r], emissions[e]);
        const bool before = SurelyBefore(emissions[e], registrations[r]);
        ++tally.pairs;
        tally.unordered += !after && !before ? 1U : 0U;
        if (!ran && after) {
          ++tally.lost;
        } else if (ran && before) {
          ++tally.tooEarly;
        }
      }
    }
    // Handlers never go away, so the sets that emissions ran must nest.
    std::vector<std::uint32_t> sets;
    for (const std::size_t e : ids) {
      sets.push_back(masks[e]);
    }
    std::sort(sets.begin(), sets.end(),
              [](std::uint32_t a, std::uint32_t b) { return std::popcount(a) < std::popcount(b); });
    for (std::size_t i = 1; i < sets.size(); ++i) {
      tally.notAChain += (sets[i - 1] & ~sets[i]) != 0 ? 1U : 0U;
    }
  }

  // One-shots. For the "skipped" check: per event, the emissions ordered by
  // start, with the smallest end among all that start later.
  std::array<std::vector<std::pair<std::int64_t, std::int64_t>>, kEvents> byStart;
  for (int event = 0; event < kEvents; ++event) {
    auto& list = byStart[static_cast<std::size_t>(event)];
    for (const std::size_t e : eventEmissions[static_cast<std::size_t>(event)]) {
      list.emplace_back(emissions[e].start, emissions[e].end);
    }
    std::sort(list.begin(), list.end());
    for (std::size_t i = list.size(); i-- > 1;) {
      list[i - 1].second = std::min(list[i - 1].second, list[i].second);
    }
  }
  // The next emission of each event after each one-shot, in its own thread.
  std::vector<std::int64_t> nextOwnEmission(registrationCount, -1);
  {
    std::vector<std::vector<std::pair<std::size_t, std::int64_t>>> threadOps;  // (step, id)
    threadOps.resize(static_cast<std::size_t>(threads));
    for (std::size_t r = 0; r < registrationCount; ++r) {
      if (registrations[r].thread >= 0) {
        threadOps[static_cast<std::size_t>(registrations[r].thread)].emplace_back(
            registrations[r].step, -1 - static_cast<std::int64_t>(r));
      }
    }
    for (std::size_t e = 0; e < emissionCount; ++e) {
      if (emissions[e].thread >= 0) {
        threadOps[static_cast<std::size_t>(emissions[e].thread)].emplace_back(
            emissions[e].step, static_cast<std::int64_t>(e));
      }
    }
    for (auto& ops : threadOps) {
      std::sort(ops.begin(), ops.end());
      std::array<std::int64_t, kEvents> next{-1, -1, -1};
      for (std::size_t i = ops.size(); i-- > 0;) {
        const std::int64_t id = ops[i].second;
        if (id >= 0) {
          next[static_cast<std::size_t>(emissions[static_cast<std::size_t>(id)].event)] = id;
        } else {
          const auto r = static_cast<std::size_t>(-1 - id);
          nextOwnEmission[r] = next[static_cast<std::size_t>(registrations[r].event)];
        }
      }
    }
  }
  for (std::size_t r = 0; r < registrationCount; ++r) {
    const OpRecord& once = registrations[r];
    if (once.kind != Kind::kOnce) {
      continue;
    }
    if (onceRuns[r] == 0) {
      ++tally.lost;
      continue;
    }
    tally.doubled += static_cast<std::size_t>(onceRuns[r] - 1);
    const OpRecord& ranAt = emissions[static_cast<std::size_t>(onceRanAt[r])];
    if (SurelyBefore(ranAt, once)) {
      ++tally.tooEarly;
    }
    const auto& list = byStart[static_cast<std::size_t>(once.event)];
    const auto later = std::upper_bound(
        list.begin(), list.end(),
        std::pair<std::int64_t, std::int64_t>(once.end, std::numeric_limits<std::int64_t>::max()));
    const bool passedOver =
        (later != list.end() && later->second < ranAt.start) ||
        (nextOwnEmission[r] >= 0 &&
         SurelyBefore(emissions[static_cast<std::size_t>(nextOwnEmission[r])], ranAt));
    tally.skipped += passedOver ? 1U : 0U;
  }

  std::cout << "stress: " << threads << " threads, " << length.count() << " ms, "
            << registrationCount << " registrations (" << onceCount << " one-shot), "
            << emissionCount << " emissions, " << runs.size() << " handler runs; lost "
            << tally.lost << ", doubled " << tally.doubled << ", too early " << tally.tooEarly
            << ", skipped " << tally.skipped << ", wrong event " << tally.wrongEvent
            << ", not a chain " << tally.notAChain << "; " << tally.unordered << " of "
            << tally.pairs << " persistent pairs not ordered by the account\n";
  EXPECT_GT(emissionCount, 0U);
  EXPECT_EQ(tally.lost, 0U);
  EXPECT_EQ(tally.doubled, 0U);
  EXPECT_EQ(tally.tooEarly, 0U);
  EXPECT_EQ(tally.skipped, 0U);
  EXPECT_EQ(tally.wrongEvent, 0U);
  EXPECT_EQ(tally.notAChain, 0U);
}

}  // namespace
}  // namespace vorlisk::reliability
