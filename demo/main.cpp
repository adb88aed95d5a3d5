// Demonstration: one emitter, three handlers for "test" (two for every
// emission, one for the next only), fired once synchronously and once
// asynchronously.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "text.h"
#include "vorlisk/emitter.h"

namespace {

// Writes one whole line with write(2), so lines printed at the same time by
// handlers on different tasks never mix, and nothing waits in a buffer.
void WriteLine(std::string line) {
  line.push_back('\n');
  std::string_view rest(line);
  while (!rest.empty()) {
    // No more than an int's worth per call: Windows's write counts in an unsigned int.
    const auto chunk =
        static_cast<unsigned>(std::min<std::size_t>(rest.size(), std::numeric_limits<int>::max()));
    const auto written = ::write(STDOUT_FILENO, rest.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // Standard output is gone; there is nobody left to tell.
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

void PrintLine(const vorlisk::ValueList& values) { WriteLine(JoinLine(values)); }

}  // namespace

struct St {
  std::string Name;

  void Print(const vorlisk::ValueList& values) const {
    PrintLine({Name});
    PrintLine(values);
  }
};

int main() {
  const auto st = std::make_shared<St>(St{"testeer"});
  const auto emitter = vorlisk::NewEmitter();

  emitter->On("test", [](const vorlisk::ValueList& values) { PrintLine(values); });
  // The handler shares the St, so it stays alive for as long as a task may call it.
  emitter->On("test", [st](const vorlisk::ValueList& values) { st->Print(values); });
  emitter->Once("test", [](const vorlisk::ValueList& values) {
    PrintLine({std::string("Once"), JoinText(values)});
  });

  emitter->EmitSync("test", "hello", "world");
  emitter->Emit("test", "hello", "world2");

  // The only thing that gives the tasks time to run; nothing joins them.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return 0;
}
