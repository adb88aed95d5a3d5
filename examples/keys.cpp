// Typed keys: the events of a module are declared once, in its header
// (documents.h), with the types of their values, and the compiler checks
// every handler and every emission that uses them. Raw names and value
// lists stay for names made at run time, and meet the keys in one table.
#include <vorlisk/emitter.h>

#include <any>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "documents.h"

int main() {
  const auto emitter = vorlisk::NewEmitter();
  documents::Store store(emitter);

  // A handler may take each value as const T&, by value, or as a type it
  // converts to: a std::string arrives as a std::string_view here, with no
  // copy. It may also be generic, or an object with several call operators.
  std::size_t savedBytes = 0;
  emitter->On(documents::kSaved, [&savedBytes](std::string_view path, std::size_t bytes) {
    std::printf("saved %.*s, %zu bytes\n", static_cast<int>(path.size()), path.data(), bytes);
    savedBytes += bytes;
  });
  emitter->Once(documents::kSaved, [](const auto& path, auto /*bytes*/) {
    std::printf("first save of the session: %s\n", path.c_str());
  });
  // emitter->On(documents::kSaved, [](int bytes) {});  // does not compile

  // A raw handler under the same name reads the values as the key stores
  // them: exactly a std::string and a std::size_t.
  emitter->On(documents::kSaved.Name(), [](const vorlisk::ValueList& values) {
    std::printf("audit: %zu bytes\n", std::any_cast<std::size_t>(values.at(1)));
  });

  // Closes arrive on tasks, so what the handler fills is shared with it and
  // locked; the wait below makes it visible to main.
  struct Closed {
    std::mutex mutex;
    std::vector<std::string> lost;
    std::atomic<int> count{0};
  };
  const auto closed = std::make_shared<Closed>();
  emitter->On(documents::kClosed, [closed](const std::string& path, bool lostChanges) {
    if (lostChanges) {
      const std::scoped_lock guard(closed->mutex);
      closed->lost.push_back(path);
    }
    ++closed->count;
  });

  store.Edit("notes.txt", "buy milk");
  store.Save("notes.txt");
  store.Edit("notes.txt", ", and bread");
  store.Save("notes.txt");
  store.Edit("draft.txt", "unfinished");
  store.Close("notes.txt");
  store.Close("draft.txt");

  if (!emitter->WaitForTasks(std::chrono::seconds(10))) {
    std::printf("gave up waiting for the close handlers\n");
    return 1;
  }
  const std::scoped_lock guard(closed->mutex);
  for (const std::string& path : closed->lost) {
    std::printf("closed with unsaved changes: %s\n", path.c_str());
  }
  const bool ok = savedBytes == 8 + 19 && closed->count == 2 && closed->lost.size() == 1 &&
                  closed->lost.front() == "draft.txt";
  return ok ? 0 : 1;
}
