// Starts tasks that are still running when main returns: "sleep" parks one
// in a 30 s sleep, "write" keeps four writing lines to standard output.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "test_support.h"
#include "vorlisk/emitter.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  // Never destroyed: a task may still be returning from Add() when main ends.
  auto& started = *new vorlisk::testing::Counter();
  const auto emitter = vorlisk::NewEmitter();
  int tasks = 0;
  if (mode == "sleep") {
    emitter->On("go", [&started](const vorlisk::ValueList&) {
      started.Add();
      std::this_thread::sleep_for(std::chrono::seconds(30));
    });
    tasks = 1;
  } else if (mode == "write") {
    for (tasks = 0; tasks < 4; ++tasks) {
      emitter->On("go", [&started, tasks](const vorlisk::ValueList&) {
        const std::string line = "task " + std::to_string(tasks) + " is still writing\n";
        for (bool first = true;; first = false) {
          std::fputs(line.c_str(), stdout);
          std::fflush(stdout);
          if (first) {
            started.Add();
          }
        }
      });
    }
  } else {
    std::fputs("usage: exit_child sleep|write\n", stderr);
    return 2;
  }
  emitter->Emit("go");
  return started.WaitFor(static_cast<std::size_t>(tasks)) ? 0 : 3;
}
