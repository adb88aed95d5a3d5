// A log writer that takes its lines in order. Jobs on several threads emit
// "log" with their step; the writer is registered with in-order delivery,
// so its runs never overlap and each job's lines reach it in the order the
// job emitted them. It appends to a plain string with no lock and no
// sequence numbers, and Emit still returns at once: the writing happens on
// a task.
#include <vorlisk/emitter.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kJobs = 3;
constexpr int kSteps = 200;

// What the writer keeps. Only the writer's runs touch it, one at a time, and
// WaitForTasks makes their writes visible to main.
struct LogFile {
  std::string text;
  std::vector<int> lastStep = std::vector<int>(kJobs, 0);
  bool inOrder = true;
};

}  // namespace

int main() {
  const auto emitter = vorlisk::NewEmitter();
  const auto log = std::make_shared<LogFile>();
  emitter->On("log", vorlisk::Typed([log](int job, int step, const std::string& line) {
                // A concurrent handler could see step 7 of a job before step 6.
                if (step != log->lastStep[static_cast<std::size_t>(job)] + 1) {
                  log->inOrder = false;
                }
                log->lastStep[static_cast<std::size_t>(job)] = step;
                log->text += line;
                log->text += '\n';
              }),
              vorlisk::Delivery::kInOrder);

  {
    std::vector<std::jthread> jobs;
    jobs.reserve(kJobs);
    for (int job = 0; job < kJobs; ++job) {
      jobs.emplace_back([&emitter, job] {
        for (int step = 1; step <= kSteps; ++step) {
          emitter->Emit("log", job, step,
                        "job " + std::to_string(job) + ": step " + std::to_string(step));
        }
      });
    }
  }

  if (!emitter->WaitForTasks(std::chrono::seconds(10))) {
    std::printf("gave up waiting for the writer\n");
    return 1;
  }
  const auto lines = std::count(log->text.begin(), log->text.end(), '\n');
  std::printf("the writer took %ld lines, each job's %s\n", static_cast<long>(lines),
              log->inOrder ? "in its order" : "OUT OF ORDER");
  return log->inOrder && lines == long{kJobs} * kSteps ? 0 : 1;
}
