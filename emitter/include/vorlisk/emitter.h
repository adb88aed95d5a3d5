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
//
// How tasks run. The library keeps a set of worker threads that grows and
// shrinks with the load:
//  - A task goes to an idle worker at once when there is one. `Emit` wakes at
//    most one sleeping worker; a worker woken with a task wakes up to two
//    more when tasks still wait.
//  - Otherwise the task waits for a worker to come free. A worker whose
//    handler has been running for more than 50 us (blocked, sleeping or
//    computing) no longer counts as one that will; once none that counts is
//    left, waiting tasks get threads of their own. So no task waits behind a
//    handler that has run longer than 50 us, plus the start of a thread, and
//    handlers of one emission may wait for each other. The one exception:
//    while more threads are runnable than the process has cores, new threads
//    are held back for up to 10 ms more, since a worker that only waits for
//    a core would gain nothing from them. A burst of short handlers starts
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
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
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

}  // namespace detail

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
};

}  // namespace vorlisk

#endif  // VORLISK_EMITTER_H_
