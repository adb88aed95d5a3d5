// A process ends promptly and cleanly while tasks of Emit are still running.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

// Runs a helper program as a child process, once per mode, and judges how it ended. RunChild puts
// the child's output streams on pipes and reads them until both reach end of file or the time
// bound passes. It then reaps the child and returns the status, duration and output for the test
// to check. End of file on both pipes is the sign that the child is gone.
extern char** environ;

namespace vorlisk::reliability {
namespace {

constexpr const char* kChild = VORLISK_EXIT_CHILD;
// Shorter than the 30 s sleep in exit_child.cpp, so a child that waited for its task would
// overrun.
constexpr auto kExitBound = std::chrono::seconds(20);

struct ChildResult {
  bool finished = false;
  int status = 0;
  std::chrono::steady_clock::duration took{};
  // Only counted, since the "write" tasks print without end; stderr is kept as text to show in a
  // failure.
  std::size_t stdoutBytes = 0;
  std::string stderrText;
};

ChildResult RunChild(const std::string& mode) {
  ChildResult result;
  std::array<int, 2> out{};
  std::array<int, 2> err{};
  if (pipe(out.data()) != 0 || pipe(err.data()) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  // Under an emulator, the child is its command's last argument but one.
  std::vector<std::string> words;
  std::istringstream emulator{std::string(testing::kEmulator)};
  for (std::string word; emulator >> word;) {
    words.push_back(word);
  }
  words.emplace_back(kChild);
  words.push_back(mode);
  // These pointers lead into `words`, which must not change from here on: growing it could move
  // the strings.
  std::vector<char*> argv;
  for (std::string& word : words) {
    argv.push_back(word.data());
  }
  argv.push_back(nullptr);
  const auto begin = std::chrono::steady_clock::now();
  pid_t child = 0;
  // Searched on PATH for the emulator; the child's own path is absolute.
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends, or the pipes would never reach end of file and each run
  // would last until the deadline.
  close(out[1]);
  close(err[1]);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn failed: " << spawned;
    close(out[0]);
    close(err[0]);
    return result;
  }

  // Drain both pipes until the child and all its threads are gone.
  const auto deadline = begin + kExitBound;
  std::array<pollfd, 2> fds{pollfd{out[0], POLLIN, 0}, pollfd{err[0], POLLIN, 0}};
  std::array<char, 65536> buffer{};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms timeout lets the loop recheck the deadline even when the child is silent.
    if (poll(fds.data(), fds.size(), 100) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up also leads to a read, which collects what is left and then returns 0. Closed
      // streams are set to -1, which poll ignores.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      const ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else if (i == 0) {
        result.stdoutBytes += static_cast<std::size_t>(got);
      } else {
        result.stderrText.append(buffer.data(), static_cast<std::size_t>(got));
      }
    }
  }
  // Killing an overrunning child keeps the unbounded waitpid below from hanging.
  if (open > 0) {
    kill(child, SIGKILL);
  }
  waitpid(child, &result.status, 0);
  result.took = std::chrono::steady_clock::now() - begin;
  result.finished = open == 0;
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) {
      close(fd.fd);
    }
  }
  return result;
}

class ExitTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ExitTest, MainReturnsWhileTasksRun) {
  const ChildResult result = RunChild(GetParam());
  // Checked first, because a child that never started leaves status at 0, which would read as a
  // normal exit with code 0.
  ASSERT_TRUE(result.finished) << "still running after " << kExitBound.count() << " s";
  EXPECT_LT(result.took, kExitBound);
  ASSERT_TRUE(WIFEXITED(result.status)) << "status " << result.status;
  EXPECT_EQ(WEXITSTATUS(result.status), 0);
  EXPECT_EQ(result.stderrText, "");
  // In this mode each task flushes a line before it counts as started, so a child that exits with
  // 0 must have produced output.
  if (std::string(GetParam()) == "write") {
    EXPECT_GT(result.stdoutBytes, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, ExitTest, ::testing::Values("sleep", "write"));

}  // namespace
}  // namespace vorlisk::reliability
