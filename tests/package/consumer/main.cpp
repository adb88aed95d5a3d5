// Exits 0 when both kinds of emission reach their handlers, the wait for the
// task sees what it wrote, and a typed handler refuses a list that does not
// fit.
#include <vorlisk/emitter.h>

#include <any>
#include <chrono>
#include <stdexcept>
#include <string>

int main() {
  const auto emitter = vorlisk::NewEmitter();
  std::string seen;
  std::string fromTask;
  emitter->Once("ping", [&](const vorlisk::ValueList& data) {
    seen = std::any_cast<std::string>(data.at(0));
  });
  emitter->EmitSync("ping", "sync");
  emitter->On("ping", [&](const vorlisk::ValueList& data) {
    fromTask = std::any_cast<std::string>(data.at(0));
  });
  emitter->Emit("ping", "async");
  if (!emitter->WaitForTasks(std::chrono::seconds(20))) {
    return 2;
  }
  bool refused = false;
  emitter->On("typed", vorlisk::Typed([](const std::string&, int) {}));
  emitter->EmitSync("typed", "fits", 1);
  try {
    emitter->EmitSync("typed", "does not fit", 1.5);
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  return seen == "sync" && fromTask == "async" && refused ? 0 : 1;
}
