// Compiled alone: the public header needs nothing before it.
#include <vorlisk/emitter.h>

namespace {

void Plain(int /*number*/, const std::string& /*text*/) {}
void Saved(const std::string& /*text*/, int /*number*/) {}
void NoThrow(std::string_view /*text*/) noexcept {}
int WithResult(double value) { return static_cast<int>(value); }

struct Functor {
  void operator()(const vorlisk::Value& /*any*/, vorlisk::Value /*copy*/) const {}
};

struct TwoCallOperators {
  void operator()(std::string_view /*text*/, int /*number*/) const {}
  void operator()(double /*number*/, int /*other*/) const {}
};

inline constexpr vorlisk::Event<std::string, int> kSaved{"saved"};
inline constexpr vorlisk::Event<> kTick{"tick"};

void OnException(std::exception_ptr /*failure*/) {}
void OnFailure(const vorlisk::TaskFailure& /*failure*/) {}

// Each form a failure hook is given in, to `set`: the process-wide hook's
// setter or an emitter's.
template <typename Set>
void GiveEveryFailureHookForm(const Set& set) {
  set([](std::exception_ptr /*failure*/) {});
  set([](const std::exception_ptr& /*failure*/) {});
  // A generic callable is given the exception, as it was before the
  // TaskFailure form existed.
  set([](auto failure) { static_assert(std::is_same_v<decltype(failure), std::exception_ptr>); });
  set(std::function<void(std::exception_ptr)>());
  set(OnException);
  set(&OnException);
  set([](const vorlisk::TaskFailure& failure) { static_cast<void>(failure.EventName.size()); });
  set([](vorlisk::TaskFailure /*failure*/) {});
  set(std::function<void(const vorlisk::TaskFailure&)>());
  set(OnFailure);
  set(&OnFailure);
  set(nullptr);
}

}  // namespace

void UseEveryFailureHookForm(vorlisk::EventEmitter& emitter) {
  GiveEveryFailureHookForm(
      [](auto&& hook) { vorlisk::SetTaskFailureHandler(std::forward<decltype(hook)>(hook)); });
  GiveEveryFailureHookForm([&emitter](auto&& hook) {
    emitter.SetTaskFailureHandler(std::forward<decltype(hook)>(hook));
  });
  vorlisk::SetTaskFailureHandler({});
  vorlisk::SetTaskFailureHandler(nullptr);
  emitter.SetTaskFailureHandler({});
  emitter.SetTaskFailureHandler(nullptr);
  const vorlisk::RunnerStats stats = vorlisk::ReadRunnerStats();
  const std::uint64_t figures =
      stats.Threads + stats.Idle + stats.WaitingTasks + stats.TasksStarted + stats.ThreadsStarted;
  static_cast<void>(figures);
}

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

// A key refers to its name: it is made from a literal, a view or a string
// that outlives it, never from a temporary one.
static_assert(std::is_constructible_v<vorlisk::Event<int>, const char*>);
static_assert(std::is_constructible_v<vorlisk::Event<int>, std::string_view>);
static_assert(std::is_constructible_v<vorlisk::Event<int>, std::string&>);
static_assert(!std::is_constructible_v<vorlisk::Event<int>, std::string&&>);

// Every form of handler and value that a key takes.
void UseEveryKeyForm(vorlisk::EventEmitter& emitter) {
  emitter.On(kSaved, [](const std::string&, int) {});
  emitter.On(kSaved, [](std::string, long) {});
  emitter.On(kSaved, [](std::string_view, const int&) noexcept { return 1; });
  emitter.On(kSaved, [](const auto&, auto) {});
  emitter.On(kSaved, [](const auto&...) {});
  // A body that a ValueList could not take: the key never asks it to.
  emitter.On(vorlisk::Event<int>("n"), [](const auto& count) { return count + 1; });
  emitter.On(kSaved, Saved);
  emitter.On(kSaved, &Saved);
  emitter.On(kSaved, std::function<void(std::string_view, int)>());
  emitter.On(kSaved, TwoCallOperators{});
  emitter.Once(kSaved, [count = 0](const std::string&, int) mutable { ++count; });
  emitter.On(kTick, [] {});
  emitter.EmitSync(kSaved, "notes.txt", 'A');
  emitter.Emit(kSaved, std::string("notes.txt"), 1024);
  const char* path = "notes.txt";
  emitter.EmitSync(kSaved, path, static_cast<short>(1));
  emitter.Emit(kTick);
  emitter.EmitSync(vorlisk::Event<vorlisk::Value>(kSaved.Name()), 1.5);
  // By name, a callable with one fixed parameter list is taken as Typed.
  emitter.On("t", [](const std::string&, int) {});
  emitter.Once("t", Plain);
}
