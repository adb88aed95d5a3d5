// The load bench's subjects: the list the peers' files add to, and the two
// that need no peer library, vorlisk and a thread per task.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "cores.h"
#include "load_harness.h"
#include "vorlisk/emitter.h"

namespace vorlisk_bench {

std::vector<LoadSubject>& LoadSubjects() {
  static std::vector<LoadSubject> subjects;
  return subjects;
}

bool AddLoadSubject(LoadSubject subject) {
  LoadSubjects().push_back(std::move(subject));
  return true;
}

std::size_t TwiceTheCores() { return 2 * static_cast<std::size_t>(AllowedCores()); }

namespace {

// The handler on a vorlisk::Loop that a thread of the bench drains, as a
// program's own thread would.
class VorliskLoopDrain {
 public:
  explicit VorliskLoopDrain(Probe* probe) {
    emitter->On(
        kShortName,
        [probe](const ValueList& /*values*/) {
          probe->done.fetch_add(1, std::memory_order_release);
        },
        loop);
    drainer = std::thread([this] {
      while (!stop.load(std::memory_order_acquire)) {
        loop.RunFor(std::chrono::milliseconds(10));
      }
    });
  }
  ~VorliskLoopDrain() {
    stop.store(true, std::memory_order_release);
    drainer.join();
  }
  VorliskLoopDrain(const VorliskLoopDrain&) = delete;
  VorliskLoopDrain& operator=(const VorliskLoopDrain&) = delete;
  VorliskLoopDrain(VorliskLoopDrain&&) = delete;
  VorliskLoopDrain& operator=(VorliskLoopDrain&&) = delete;

  void Send() { emitter->Emit(kShortName); }

 private:
  std::shared_ptr<vorlisk::EventEmitter> emitter = vorlisk::NewEmitter();
  vorlisk::Loop loop;
  std::atomic<bool> stop{false};
  // Joined by the destructor, before the loop goes.
  std::thread drainer;
};

LoadSubject MakeVorliskSubject() {
  LoadSubject subject = MakeLoadSubject<VorliskAsync>("vorlisk");
  subject.runs.at(static_cast<std::size_t>(LoadCase::kBoundAllWorkers)) = VorliskBoundAllWorkers();
  // The caller that yields at once, vorlisk's own figure for the busy rows
  // of the same pause; bench/load.py runs these rows in a process of their
  // own.
  subject.runs.at(static_cast<std::size_t>(LoadCase::kYieldThen2000)) =
      RowOf<VorliskAsync, LoadCase::kYieldThen2000>();
  subject.runs.at(static_cast<std::size_t>(LoadCase::kYieldThen500)) =
      RowOf<VorliskAsync, LoadCase::kYieldThen500>();
  subject.runs.at(static_cast<std::size_t>(LoadCase::kInOrder100k)) =
      RowOf<VorliskAsync, LoadCase::kInOrder100k>();
  subject.runs.at(static_cast<std::size_t>(LoadCase::kDrain200k)) =
      RowOf<VorliskLoopDrain, LoadCase::kDrain200k>();
  for (const LoadCase idle : {LoadCase::kIdleCold, LoadCase::kIdleWarm}) {
    subject.runs.at(static_cast<std::size_t>(idle)) = VorliskIdleRow(idle);
  }
  return subject;
}

[[maybe_unused]] const bool kVorlisk = AddLoadSubject(MakeVorliskSubject());
// Each burst costs it a thread start per handler, 200,000 for the long one
// and for the backlog: seconds apiece, so fewer of them per process; the
// driver's repetitions still give a median.
LoadSubject MakeThreadPerTaskSubject() {
  LoadSubject subject = MakeLoadSubject<AsyncTable<ThreadPerTask>>("thread-per-task");
  subject.iterations.at(static_cast<std::size_t>(LoadCase::kBurst10k)) = 2;
  subject.iterations.at(static_cast<std::size_t>(LoadCase::kBurst100k)) = 1;
  subject.iterations.at(static_cast<std::size_t>(LoadCase::kBacklog200k)) = 1;
  // A million thread starts per producers row would take minutes and say
  // nothing about a hand-off; it has none of those rows.
  for (const LoadCaseRow& row : kLoadCases) {
    if (row.group == LoadGroup::kProducers) {
      subject.runs.at(static_cast<std::size_t>(row.which)) = nullptr;
    }
  }
  return subject;
}

[[maybe_unused]] const bool kThreads = AddLoadSubject(MakeThreadPerTaskSubject());

}  // namespace
}  // namespace vorlisk_bench
