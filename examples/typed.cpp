// Typed handlers: a handler states the values it takes, and vorlisk checks
// every emission against that before calling it.
#include <vorlisk/emitter.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

int main() {
  const auto emitter = vorlisk::NewEmitter();

  // Instead of reading values.at(0) with std::any_cast, declare the
  // parameters. A const std::string& refers to the string the emitter
  // stored: Emit and EmitSync store C strings and views as std::string.
  emitter->On("saved", vorlisk::Typed([](const std::string& path, int bytes) {
                std::printf("saved %s, %d bytes\n", path.c_str(), bytes);
              }));
  // A std::string_view parameter views that same string without a copy.
  emitter->On("saved", vorlisk::Typed([](std::string_view path, int /*bytes*/) {
                std::printf("  %zu characters in the name\n", path.size());
              }));

  emitter->EmitSync("saved", "notes.txt", 1024);

  // A list that does not fit is refused with std::invalid_argument before
  // the handler runs. There are no conversions: 1024L is a long, not an int.
  // From EmitSync the exception reaches the caller.
  bool refused = false;
  try {
    emitter->EmitSync("saved", "notes.txt", 1024L);
  } catch (const std::invalid_argument& mismatch) {
    std::printf("EmitSync refused: %s\n", mismatch.what());
    refused = true;
  }

  // On a task of Emit there is no caller to throw to: the mismatch goes to
  // the process-wide failure hook, once per handler that refused the list.
  // Two hook calls may overlap, hence the lock; what the hook fills is
  // shared with it, since it may be called after main gave up waiting.
  struct Reports {
    std::mutex mutex;
    std::vector<std::string> messages;
  };
  const auto reports = std::make_shared<Reports>();
  vorlisk::SetTaskFailureHandler([reports](std::exception_ptr failure) {
    try {
      std::rethrow_exception(std::move(failure));
    } catch (const std::exception& error) {
      const std::scoped_lock guard(reports->mutex);
      reports->messages.emplace_back(error.what());
    }
  });
  emitter->Emit("saved", "notes.txt");  // the size is missing

  // The wait ends once both tasks and their hook calls have.
  if (!emitter->WaitForTasks(std::chrono::seconds(10))) {
    std::printf("gave up waiting for the failure hook\n");
    return 1;
  }
  vorlisk::SetTaskFailureHandler({});
  for (const std::string& message : reports->messages) {
    std::printf("Emit reported: %s\n", message.c_str());
  }
  return refused && reports->messages.size() == 2 ? 0 : 1;
}
