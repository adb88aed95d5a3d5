// Exits 0 when both kinds of emission reach their handlers, the wait for the
// task sees what it wrote, a typed handler refuses a list that does not fit,
// and a typed key reaches its handler.
#include <vorlisk/emitter.h>

#include <any>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {
inline constexpr vorlisk::Event<std::string, int> kSaved{"saved"};
}  // namespace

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
  std::string saved;
  emitter->On(kSaved, [&](std::string_view path, long bytes) {
    saved = std::string(path) + ":" + std::to_string(bytes);
  });
  emitter->EmitSync(kSaved, "notes.txt", 'A');
  return seen == "sync" && fromTask == "async" && refused && saved == "notes.txt:65" ? 0 : 1;
}
