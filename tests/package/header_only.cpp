// Compiled alone: the public header needs nothing before it.
#include <vorlisk/emitter.h>

namespace {

void Plain(int /*number*/, const std::string& /*text*/) {}
void NoThrow(std::string_view /*text*/) noexcept {}
int WithResult(double value) { return static_cast<int>(value); }

struct Functor {
  void operator()(const vorlisk::Value& /*any*/, vorlisk::Value /*copy*/) const {}
};

}  // namespace

void UseEveryForm(vorlisk::EventEmitter& emitter) {
  emitter.On("e", [](const vorlisk::ValueList&) {});
  emitter.Once("e", [](const vorlisk::ValueList&) {});
  emitter.EmitSync("e", "text", 1, 2.0);
  emitter.Emit("e", vorlisk::ValueList{});
  if (!emitter.WaitForTasks(std::chrono::seconds(1))) {
    emitter.WaitForTasks();
  }
}

// Every form of callable that Typed accepts.
void UseEveryTypedForm(vorlisk::EventEmitter& emitter) {
  emitter.On("t", vorlisk::Typed([](const std::string&, std::string_view, long) {}));
  emitter.On("t", vorlisk::Typed([] {}));
  emitter.On("t", vorlisk::Typed([count = 0](int) mutable { ++count; }));
  emitter.On("t", vorlisk::Typed(Plain));
  emitter.On("t", vorlisk::Typed(&Plain));
  emitter.On("t", vorlisk::Typed(NoThrow));
  emitter.On("t", vorlisk::Typed(WithResult));
  emitter.On("t",
             vorlisk::Typed(std::function<void(const std::string&)>([](const std::string&) {})));
  emitter.On("t", vorlisk::Typed(Functor{}));
  emitter.Once("t", vorlisk::Typed([](const std::string_view, const double) noexcept {}));
}
