// Exits 0 when both kinds of emission reach their handlers and a typed
// handler refuses a list that does not fit.
#include <vorlisk/emitter.h>

#include <any>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

int main() {
  const auto emitter = vorlisk::NewEmitter();
  std::string seen;
  std::promise<std::string> fromTask;
  emitter->Once("ping", [&](const vorlisk::ValueList& data) {
    seen = std::any_cast<std::string>(data.at(0));
  });
  emitter->EmitSync("ping", "sync");
  emitter->On("ping", [&](const vorlisk::ValueList& data) {
    fromTask.set_value(std::any_cast<std::string>(data.at(0)));
  });
  auto future = fromTask.get_future();
  emitter->Emit("ping", "async");
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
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
  return seen == "sync" && future.get() == "async" && refused ? 0 : 1;
}
