// vorlisk: a small, thread-safe, in-process event emitter.
//
// The contract
// ------------
// An EventEmitter keeps handlers under event names. `On` registers a handler
// for every later emission of a name, `Once` for the next emission only.
// Names are compared byte for byte; every string, the empty one included, is
// a valid name.
//
// `EmitSync(event, values...)` runs the event's persistent handlers in
// registration order, then its one-shot handlers in registration order, all on
// the calling thread, and returns when the last has returned. It holds the
// emitter's lock throughout, so every other call on the same emitter from
// another thread waits until it is done.
//
// `Emit(event, values...)` starts one concurrent task per handler (persistent
// first, then one-shot, each in registration order) and returns without
// waiting for any of them. The handlers run outside the lock, concurrently
// with each other and with the caller. All tasks of one emission share one
// immutable value list, which lives until the last of them has finished.
// Each task runs its own copy of a persistent handler (a one-shot handler is
// moved to its task), so what a stateful callable changes on a task stays in
// that copy; state shared across emissions belongs behind a pointer, with
// its own synchronisation.
//
// How tasks run. The library keeps a set of worker threads that grows and
// shrinks with the load:
//  - A task goes to an idle worker at once when there is one. `Emit` wakes at
//    most one sleeping worker; a worker woken with a task wakes up to two
//    more when tasks still wait. It prefers a worker that ran its last task
//    promptly to one that had to wait for a core, so that while other cores
//    are idle, handlers do not wait for a caller that goes on computing on
//    its own core after `Emit`. Which core a woken thread runs on is, in the
//    end, the kernel's choice.
//  - Otherwise the task waits for a worker to come free. A worker whose
//    handler has been running for more than 50 us (blocked, sleeping or
//    computing) no longer counts as one that will; once none that counts is
//    left, waiting tasks get threads of their own. So no task waits behind a
//    handler that has run longer than 50 us, plus the start of a thread, and
//    handlers of one emission may wait for each other. The one exception:
//    while the process's own busy workers are runnable (computing, or
//    waiting for a core) on at least as many threads as it has cores, new
//    threads are held back for up to 10 ms more, since a worker that only
//    waits for a core would gain nothing from them. Handlers blocked in the
//    kernel never hold a thread back, whatever else runs on the machine.
//    The cores counted are those of the affinity mask, capped by the CPU
//    quota of the process's cgroup. A burst of short handlers starts
//    no threads beyond the workers it keeps busy; while handlers block, the
//    number of threads is not bounded.
//  - Tasks are handed to workers first in, first out, across emissions and
//    threads.
//  - When no thread can be started, a waiting task keeps waiting for a worker
//    and gets a thread of its own as soon as a start succeeds; until then,
//    handlers that wait for each other may wait. With no worker at all,
//    `Emit` throws that `std::system_error` before it starts any task or
//    consumes a one-shot.
// Idle workers spin only while emissions come often enough for it to pay,
// then sleep, and end after a few seconds idle; an idle process uses no CPU.
//
// A one-shot handler is run by exactly one emission: the first, of either
// kind, that takes the lock after its registration. Right after `Emit`
// returns, the one-shot list it took is already empty.
//
// Failures. An exception that leaves a handler of `EmitSync` ends that
// emission and reaches its caller unchanged; later handlers do not run. The
// one-shot handlers that had already returned are consumed; the failing one
// and those after it stay registered. An exception that leaves a handler on a
// task never reaches the caller of `Emit`: it goes to the process-wide hook
// set with `SetTaskFailureHandler`, or is discarded when none is set.
//
// Re-entry. The lock is not recursive. A call of `On`, `Once`, `Emit` or
// `EmitSync` made on a thread that is running this emitter's `EmitSync`
// handlers (directly, or through another emitter's emission nested inside)
// throws `std::logic_error` and changes nothing. A handler running on a task
// may call any operation; it waits for the emission that started it.
//
// Values. Each value is a `std::any`. C strings and `std::string_view`s given
// to the variadic forms are stored as `std::string`, so an asynchronous
// handler never sees a pointer into the caller's buffer. A ready `ValueList`
// is handed on as the list itself.
//
// Process exit never waits for tasks that are still running.
//
// The header compiles as C++17; the library itself is built as C++20.

#ifndef VORLISK_EMITTER_H_
#define VORLISK_EMITTER_H_

#include <any>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

// Clang's thread-safety analysis (-Wthread-safety) checks what each lock
// guards; the attributes mean nothing to other compilers, hence the one macro.
#if defined(__clang__)
#define VORLISK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VORLISK_THREAD_ANNOTATION(x)
#endif

namespace vorlisk {

using Value = std::any;
using ValueList = std::vector<Value>;
using Callback = std::function<void(const ValueList&)>;

// Sets the process-wide hook that receives each exception escaping a handler
// that runs on a task of `Emit`. It is called on the task's thread, possibly
// from several tasks at once; an exception leaving the hook is discarded. An
// empty function unsets it; unset, such failures are discarded silently. Safe
// to call from any thread at any time; a task that already took the old hook
// may still call it once more.
void SetTaskFailureHandler(std::function<void(std::exception_ptr)> handler);

namespace detail {

// A std::mutex that Clang's thread-safety analysis can reason about.
class VORLISK_THREAD_ANNOTATION(capability("mutex")) Mutex {
 public:
  Mutex() = default;
  // A mutex whose critical sections are a few instructions long may let a
  // contended Lock try again for a moment before it sleeps, sparing a sleep
  // and a wake-up system call.
  explicit Mutex(bool retryBeforeSleeping) : retry(retryBeforeSleeping) {}

  void Lock() VORLISK_THREAD_ANNOTATION(acquire_capability()) {
    if (!native.try_lock()) {
      LockContended();
    }
  }
  void Unlock() VORLISK_THREAD_ANNOTATION(release_capability()) { native.unlock(); }

 private:
  void LockContended();
  std::mutex native;
  bool retry = false;
};

// The only way the library takes a Mutex: released on every way out of scope.
class VORLISK_THREAD_ANNOTATION(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& toLock) VORLISK_THREAD_ANNOTATION(acquire_capability(toLock))
      : mutex(toLock) {
    mutex.Lock();
  }
  ~MutexLock() VORLISK_THREAD_ANNOTATION(release_capability()) { mutex.Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  MutexLock(MutexLock&&) = delete;
  MutexLock& operator=(MutexLock&&) = delete;

 private:
  Mutex& mutex;
};

// Lets the handler maps be searched by std::string_view without building a
// std::string (heterogeneous lookup).
struct NameHash {
  using is_transparent = void;  // NOLINT(readability-identifier-naming): named by the standard
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

using HandlerMap =
    std::unordered_map<std::string, std::vector<Callback>, NameHash, std::equal_to<>>;

[[noreturn]] void ThrowNullString();

// Defined by the library's own tests only, to look at an emitter's tables.
struct EmitterInspector;

// An emitter's count of unfinished tasks; shared with them, since a task may
// outlive its emitter.
class TaskCount;

// Turns one argument of the variadic Emit forms into a Value. Character
// pointers and views become owning strings so that no task can outlive the
// caller's buffer.
template <typename T>
Value ToValue(T&& value) {
  using Plain = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_array_v<Plain> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<Plain>>, char>) {
    if constexpr (std::extent_v<Plain> == 0) {
      // Of unknown bound (declared `extern char name[];`): a C string.
      return Value(std::string(value));
    } else {
      // A char array is read up to its first NUL, never past its end.
      const std::string_view whole(value, std::extent_v<Plain>);
      return Value(std::string(whole.substr(0, whole.find('\0'))));
    }
  } else if constexpr (std::is_pointer_v<Plain> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Plain>>, char>) {
    if (value == nullptr) {
      ThrowNullString();
    }
    return Value(std::string(value));
  } else if constexpr (std::is_same_v<Plain, std::string_view>) {
    return Value(std::string(value));
  } else {
    return Value(std::forward<T>(value));
  }
}

template <typename... Values>
ValueList MakeValueList(Values&&... values) {
  ValueList data;
  data.reserve(sizeof...(Values));
  (data.push_back(ToValue(std::forward<Values>(values))), ...);
  return data;
}

// True when the arguments are one ValueList, which the list overloads take.
template <typename... Values>
inline constexpr bool kIsOneList = false;
template <typename V>
inline constexpr bool kIsOneList<V> =
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<V>>, ValueList>;

// The machinery of Typed, below: what a callable takes, and how each
// parameter finds its value in a list.
template <typename... Params>
struct ParamList {};

// Known only for a callable with one fixed parameter list.
template <typename F, typename = void>
struct Signature {
  static constexpr bool kKnown = false;
};
template <typename R, typename... A>
struct Signature<R (*)(A...), void> {
  static constexpr bool kKnown = true;
  using Params = ParamList<A...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...) noexcept, void> : Signature<R (*)(A...)> {};

template <typename Member>
struct CallOperator {
  static constexpr bool kKnown = false;
};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

// A lambda, a std::function or another function object whose call operator
// is neither a template nor overloaded.
template <typename F>
struct Signature<F, std::void_t<decltype(&F::operator())>>
    : CallOperator<decltype(&F::operator())> {};

// True for a std::function or a class derived from one, which may be empty.
template <typename R, typename... A>
std::true_type FunctionBase(const std::function<R(A...)>* function);
std::false_type FunctionBase(const void* other);
template <typename F>
inline constexpr bool kIsStdFunction =
    decltype(FunctionBase(static_cast<const F*>(nullptr)))::value;

[[noreturn]] void ThrowEmptyTyped();
[[noreturn]] void ThrowTypedCount(std::size_t takes, std::size_t holds);
[[noreturn]] void ThrowTypedMismatch(std::size_t position, std::size_t count,
                                     const std::type_info& takes, const Value& holds);

// How a parameter of type P is found in a Value: Fetch checks the value and
// returns what Pass then hands to the handler, so that every value is
// checked, in order, before the handler runs.
template <typename P>
struct TypedParam {
  using Plain = std::remove_cv_t<std::remove_reference_t<P>>;
  static constexpr bool kNoMutableReference =
      !std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>;
  static constexpr bool kNoRvalueReference = !std::is_rvalue_reference_v<P>;
  static constexpr bool kNoCString =
      !std::is_pointer_v<Plain> ||
      !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Plain>>, char>;
  static constexpr bool kCopyable = std::is_copy_constructible_v<Plain>;
  static constexpr bool kAllowed =
      kNoMutableReference && kNoRvalueReference && kNoCString && kCopyable;

  static_assert(kNoMutableReference,
                "vorlisk::Typed: a handler cannot take a value as T&, since every handler of "
                "an emission shares one immutable list; take const T& or T");
  static_assert(kNoRvalueReference,
                "vorlisk::Typed: a handler cannot take a value as T&&, since every handler of "
                "an emission shares one immutable list; take const T& or T");
  static_assert(kNoCString,
                "vorlisk::Typed: a handler cannot take const char*, since Emit and EmitSync "
                "store strings as std::string; take std::string_view or const std::string&");
  static_assert(kCopyable,
                "vorlisk::Typed: a Value holds only copyable types, so a parameter of a type "
                "that cannot be copied could never match");

  using Held = const Plain*;

  static Held Fetch(const Value& value, std::size_t position, std::size_t count) {
    if (const auto* held = std::any_cast<Plain>(&value)) {
      return held;
    }
    ThrowTypedMismatch(position, count, typeid(Plain), value);
  }
  static const Plain& Pass(Held held) noexcept { return *held; }
};

// Takes any value, unchecked. (A parameter list holds no top-level const:
// `const Value` is `Value` there.)
struct TypedAny {
  static constexpr bool kAllowed = true;
  using Held = const Value*;
  static Held Fetch(const Value& value, std::size_t /*position*/, std::size_t /*count*/) noexcept {
    return &value;
  }
  static const Value& Pass(Held held) noexcept { return *held; }
};
template <>
struct TypedParam<Value> : TypedAny {};
template <>
struct TypedParam<const Value&> : TypedAny {};

// Views the stored std::string, or a view or C string placed in a ready list.
struct TypedView {
  static constexpr bool kAllowed = true;
  using Held = std::string_view;
  static Held Fetch(const Value& value, std::size_t position, std::size_t count) {
    if (const auto* text = std::any_cast<std::string>(&value)) {
      return *text;
    }
    if (const auto* view = std::any_cast<std::string_view>(&value)) {
      return *view;
    }
    if (const auto* pointer = std::any_cast<const char*>(&value);
        pointer != nullptr && *pointer != nullptr) {
      return *pointer;
    }
    ThrowTypedMismatch(position, count, typeid(std::string_view), value);
  }
  static Held Pass(Held held) noexcept { return held; }
};
template <>
struct TypedParam<std::string_view> : TypedView {};
template <>
struct TypedParam<const std::string_view&> : TypedView {};

template <typename F, typename... Params, std::size_t... Index>
void CallTyped(F& handler, const ValueList& values, ParamList<Params...> /*params*/,
               std::index_sequence<Index...> /*indices*/) {
  // A refused parameter has failed its assertion already; the call is left
  // out so that the compiler reports nothing else.
  if constexpr ((TypedParam<Params>::kAllowed && ...)) {
    constexpr std::size_t kCount = sizeof...(Params);
    if (values.size() != kCount) {
      ThrowTypedCount(kCount, values.size());
    }
    // A braced list is evaluated left to right: the first wrong value is the
    // one reported.
    [[maybe_unused]] const std::tuple<typename TypedParam<Params>::Held...> held{
        TypedParam<Params>::Fetch(values[Index], Index + 1, kCount)...};
    static_cast<void>(handler(TypedParam<Params>::Pass(std::get<Index>(held))...));
  }
}

template <typename F, typename... Params>
void CallTyped(F& handler, const ValueList& values, ParamList<Params...> params) {
  CallTyped(handler, values, params, std::index_sequence_for<Params...>{});
}

}  // namespace detail

// Adapts `handler`, a callable with one fixed parameter list (a lambda that
// is not generic, a function or function pointer, a std::function or another
// function object), into a Callback that checks each emission's list before
// it calls `handler`:
//  - the list holds exactly as many values as `handler` takes parameters;
//  - value i holds exactly the type of parameter i, without const or
//    reference, and with no conversion: a `long` parameter refuses an `int`.
//    A `std::string_view` parameter takes a stored `std::string` (what Emit
//    and EmitSync store for C strings and views), or a `std::string_view` or
//    non-null `const char*` placed in a ready list; a `Value` parameter
//    takes any value.
// A `const T&` or `std::string_view` parameter refers to the value in the
// list; nothing is copied. The result of `handler`, if any, is discarded.
//
// A mismatch throws std::invalid_argument naming the position ("value 2 of
// 2"), the type the handler takes and the one the list holds: from EmitSync
// it reaches the caller like any handler failure, on a task it goes to the
// task failure hook. An empty std::function or a null function pointer is
// refused at once with std::invalid_argument.
//
// Parameters taken as T& or T&& (the list is shared and immutable) or as
// const char* (never stored by Emit or EmitSync), generic lambdas and
// move-only callables do not compile.
//
// State. EmitSync calls the registered handler itself, so a stateful
// callable keeps its state from one EmitSync to the next. Emit runs a copy
// of each persistent handler on each task, so state changed there lives in
// that copy only: state shared across emissions belongs behind a pointer,
// with its own synchronisation.
template <typename F>
Callback Typed(F handler) {
  using Handler = std::decay_t<F>;
  static_assert(detail::Signature<Handler>::kKnown,
                "vorlisk::Typed needs a callable with one fixed parameter list: a function, a "
                "function pointer, or an object with one call operator that is not a template "
                "(as a generic lambda's is), not overloaded and not ref-qualified");
  static_assert(std::is_copy_constructible_v<Handler>,
                "vorlisk::Typed needs a copyable callable, since a Callback is copyable");
  if constexpr (detail::Signature<Handler>::kKnown && std::is_copy_constructible_v<Handler>) {
    if constexpr (std::is_pointer_v<Handler> || detail::kIsStdFunction<Handler>) {
      if (!handler) {
        detail::ThrowEmptyTyped();
      }
    }
    return [handler = std::move(handler)](const ValueList& values) mutable {
      detail::CallTyped(handler, values, typename detail::Signature<Handler>::Params{});
    };
  } else {
    return {};  // Never reached: the assertions above have failed.
  }
}

class EventEmitter;

// Makes a new emitter with no handlers. The caller owns it; share it by
// reference or through the returned pointer.
std::shared_ptr<EventEmitter> NewEmitter();

class EventEmitter {
 public:
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;
  EventEmitter(EventEmitter&&) = delete;
  EventEmitter& operator=(EventEmitter&&) = delete;
  ~EventEmitter();

  // Registers `callback` for every later emission of `event`. Throws
  // std::invalid_argument for an empty callback.
  void On(std::string_view event, Callback callback);

  // Registers `callback` for the next emission of `event` only. Throws
  // std::invalid_argument for an empty callback.
  void Once(std::string_view event, Callback callback);

  // Fires `event` asynchronously with the given values as one list.
  template <typename... Values, std::enable_if_t<!detail::kIsOneList<Values...>, int> = 0>
  void Emit(std::string_view event, Values&&... values) {
    Emit(event, detail::MakeValueList(std::forward<Values>(values)...));
  }

  // Fires `event` synchronously with the given values as one list.
  template <typename... Values, std::enable_if_t<!detail::kIsOneList<Values...>, int> = 0>
  void EmitSync(std::string_view event, Values&&... values) {
    EmitSync(event, detail::MakeValueList(std::forward<Values>(values)...));
  }

  // A ready list is taken as the list itself, not wrapped as one value.
  void Emit(std::string_view event, ValueList data);
  void EmitSync(std::string_view event, ValueList data);

  // Blocks until no task started by this emitter's Emit is waiting or
  // running, those that its tasks start included. Throws std::logic_error,
  // waiting for nothing, when called from a handler on a task of this
  // emitter or from one that this emitter's EmitSync runs on this thread.
  void WaitForTasks();
  // The same, giving up after `timeout`: true when no task was left. A zero
  // timeout only looks.
  bool WaitForTasks(std::chrono::nanoseconds timeout);

 private:
  friend std::shared_ptr<EventEmitter> NewEmitter();
  EventEmitter();

  void DropEmptied(detail::HandlerMap::iterator once, detail::HandlerMap::node_type& emptied)
      VORLISK_THREAD_ANNOTATION(requires_capability(lock));

  friend struct detail::EmitterInspector;

  detail::HandlerMap callbacks VORLISK_THREAD_ANNOTATION(guarded_by(lock));
  detail::HandlerMap onceCallbacks VORLISK_THREAD_ANNOTATION(guarded_by(lock));
  detail::Mutex lock;
  // A node of an emptied one-shot entry, kept for the next new name.
  detail::HandlerMap::node_type spareOnce VORLISK_THREAD_ANNOTATION(guarded_by(lock));
  // How many one-shot handlers stand in onceCallbacks, all events together:
  // while none does, an emission skips the second lookup.
  std::size_t onceWaiting VORLISK_THREAD_ANNOTATION(guarded_by(lock)) = 0;
  // Set once when the emitter is made; every counted emission shares it.
  const std::shared_ptr<detail::TaskCount> tasks;
};

}  // namespace vorlisk

#endif  // VORLISK_EMITTER_H_
