// vorlisk: a small, thread-safe, in-process event emitter.
//
// The contract
// ------------
// An EventEmitter keeps handlers under event names. `On` registers a handler
// for every later emission of a name, `Once` for the next emission only.
// Names are compared byte for byte; every string, the empty one included, is
// a valid name.
//
// Keys, for new code. A key declares an event once, usually in a header, with
// the types of its values: `inline constexpr vorlisk::Event<std::string, int>
// kSaved{"saved"};`. `On`, `Once`, `Emit` and `EmitSync` through a key are
// checked by the compiler:
//  - A handler is any callable that can be called with `const Args&...`: a
//    lambda (a generic one too), a function or function pointer, a
//    `std::function` or another function object, taking each value by value,
//    as `const T&` or as a type it converts to (`std::string_view` for a
//    `std::string`). Its result is discarded. One that takes other types,
//    another number of them or a `T&` does not compile.
//  - An emission takes exactly one value per type of the key, each converted
//    to its type as a function's argument would be (`"notes.txt"` to
//    `std::string`, `'A'` to `int`; a `std::string_view` is not implicitly a
//    `std::string`, so it needs `std::string(view)`), and stores it as
//    exactly that type. Another number of values, or one that does not
//    convert, does not compile.
//  - A key's types are plain copy-constructible value types: no reference,
//    `const`, array, `std::string_view` or `char` pointer (a view would point
//    into the caller's buffer after `Emit` returns). A move-only value is
//    shared through a `std::shared_ptr`.
// What is refused fails with one `static_assert` that says why. A key holds
// its name as a `std::string_view`: one made at run time refers to a string
// that its maker keeps alive (one made from a temporary string does not
// compile). Keys and names share one table: a key's
// emission reaches the raw handlers of its name, which read value i with
// `std::any_cast` of the key's type i, and the handlers of every other key of
// that name. Since raw calls may put other values under the name, a handler
// given through a key still checks each list as `Typed` does (below): a
// mismatch throws `std::invalid_argument` naming the position and the types,
// to the caller of `EmitSync`, or to the failure hook on a task. Names given
// as strings, with lists of `std::any`, stay for names made at run time.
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
// its own synchronisation. An in-order registration is the exception: its
// runs share one copy (see In-order delivery).
//
// How tasks run. The library keeps a set of worker threads that grows and
// shrinks with the load:
//  - A task goes to an idle worker at once when there is one. `Emit` wakes at
//    most one sleeping worker; a worker woken with a task wakes a few
//    more when tasks still wait. It prefers a worker that ran its last task
//    promptly to one that had to wait for a core, so that while other cores
//    are idle, handlers do not wait for a caller that goes on computing on
//    its own core after `Emit`. Which core a woken thread runs on is, in the
//    end, the kernel's choice.
//  - Otherwise the task waits for a worker to come free. A worker whose
//    handler has been running for longer than the bound, 50 us (blocked,
//    sleeping or computing), no longer counts as one that will; once none
//    that counts is left, waiting tasks get threads of their own. So no task
//    waits behind a handler that has run past the bound, plus the start of a
//    thread, and handlers of one emission may wait for each other. The one
//    exception: while no core is free to the process (at least as many of
//    its busy workers are runnable as it has cores, or a runnable one is
//    getting less than half a core, whether its own threads or other
//    programs fill them), new threads are held back a while longer (at most
//    10 ms past the bound), since a worker that only waits for a core would
//    gain nothing from them. Handlers blocked in the kernel never hold a
//    thread back.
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
// then sleep, and end after a few seconds idle, all but one: it and the
// watcher sleep on (waking once every few seconds), so that an `Emit` after
// a quiet spell wakes a worker instead of starting threads. An idle process
// uses no CPU beyond those wake-ups.
//
// Executors. `On(event, callback, executor)` and `Once(event, callback,
// executor)` register a handler whose runs from `Emit` go where the program
// says instead of onto the runner: a `Loop` that the program's own thread
// drains (a GUI thread, a game's frame, a test's chosen step), or any
// callable that takes a `Job` (an asio `post`, a toolkit's post, a pool's
// submit). Names, typed callables given by name and keys all take one.
//  - For each such handler, `Emit` makes one `Job` and hands it to the
//    executor before it returns, never under the emitter's lock: an
//    executor may run the job at once on the caller (an "inline" one), and
//    the handler may call the same emitter.
//  - The jobs of one emission reach their executors in the start order
//    (persistent handlers, then one-shot ones, each in registration order),
//    and one thread's emissions reach an executor in that thread's order, so
//    a serial executor (a `Loop` drained by one thread, an asio strand) runs
//    one registration's runs in emission order. Emissions of different
//    threads reach it in no order the library fixes.
//  - A one-shot is taken by the `Emit` as any one-shot is, exactly once
//    under concurrent emissions; right after `Emit` returns, its list is
//    empty, though its job may still wait.
//  - A job runs the handler once; the handler's exception goes to the failure
//    hook with the event's name and the one-shot flag. A job destroyed
//    uncalled (by the executor, with a `Loop` that goes, or sent to a loop
//    that is gone) is reported to the hook as a `JobDropped`.
//  - An executor that throws: `Emit` goes on with the other handlers and does
//    not throw; the hook is told that exception with the event's name, once
//    (the refused job is not also reported as dropped, whether the executor
//    left it or took it by value).
//  - `WaitForTasks` counts every job from its `Emit` until it has run, or
//    been dropped and reported. A job waiting in a loop that no one drains
//    holds the wait up, as a blocked handler would.
//  - `EmitSync` calls such a handler itself, on the caller and under the
//    lock, as it calls every handler: the executor is for `Emit` only.
//  - Registrations made without an executor are unchanged and pay nothing
//    for it.
// In a child after `fork()`, a loop does not run the jobs that waited in it
// in the parent.
//
// Platforms. On Linux (CMake's VORLISK_PLATFORM=linux, the default there)
// workers sleep on futexes and the watcher reads threads' states and CPU
// clocks and the cgroup's quota, as above. On Windows (VORLISK_PLATFORM=
// windows, the default there) workers sleep on WaitOnAddress, timed sleeps
// last whole milliseconds at least, the cores counted are the process's
// affinity mask, and no thread's state is read, so the hold-back weakens as
// on the standard path below; there is no fork(). Elsewhere, or with
// VORLISK_PLATFORM=std, the library uses only the standard library (and
// POSIX threads' fork handlers and thread names where present), and the
// hold-back weakens: the cores counted are std::thread::hardware_concurrency
// (no affinity mask, no quota), and since no thread's state can be read, new
// threads are held back while at least as many workers are busy as there
// are cores, blocked ones included, and never for a worker that waits for a
// core behind other programs.
//
// In-order delivery. `On(event, callback, Delivery::kInOrder)` registers a
// handler whose runs from `Emit` never overlap: each starts after the one
// before it has returned, in the order in which their emissions took the
// emitter's lock, so one thread's emissions reach it in that thread's
// program order. What one run writes happens before the next starts, so the
// handler's own state needs no lock. The runs still happen on tasks, never
// on the caller, and `Emit` does not wait for them. A run waits only for the
// registration's previous run: the other handlers of the emission, other
// in-order registrations (each is a sequence of its own, even of the same
// callable) and other events go on as above. The runs call one copy of the
// callback, kept by the registration, so state a callable keeps in itself
// carries from one run to the next. A run that throws goes to the failure
// hook and the next one still happens. Each run counts in `WaitForTasks`
// from its `Emit` until it has run, waiting ones included, and runs even
// after the emitter is released. A waiting run costs a shared pointer beside
// the emission's value list; a long run of them is one long handler to the
// rules above, holding back only its own registration. In a child after
// `fork()`, the parent's waiting runs are not run, and the registration's
// sequence starts afresh; in a child forked from one of its runs, the
// child's runs start once that run has returned. `EmitSync` calls an in-order handler like any
// other, on the caller and under the lock, with no order against its runs on
// tasks: waiting under the lock for a run to return could deadlock with a
// handler that takes the lock (by emitting, say), and a run could not wait
// for `EmitSync` without holding the caller's emission back. `Once` has no
// delivery: a one-shot runs once.
//
// A one-shot handler is run by exactly one emission: the first, of either
// kind, that takes the lock after its registration. Right after `Emit`
// returns, the one-shot list it took is already empty.
//
// Failures. An exception that leaves a handler of `EmitSync` ends that
// emission and reaches its caller unchanged; later handlers do not run. The
// one-shot handlers that had already returned are consumed; the failing one
// and those after it stay registered. An exception that leaves a handler on a
// task never reaches the caller of `Emit`: it goes to the hook that the
// task's emitter was given with `EventEmitter::SetTaskFailureHandler`, else
// to the process-wide one of `vorlisk::SetTaskFailureHandler`, or is
// discarded when neither is set. A hook that takes a `vorlisk::TaskFailure`
// learns the event's name and whether the handler was a one-shot as well.
//
// Waiting for tasks. `WaitForTasks()` blocks until no task started by this
// emitter's `Emit` is waiting or running. Tasks that those tasks start
// through this emitter count too: the wait ends when the emitter's count of
// unfinished tasks is zero, not when the tasks seen at the call are done. A
// task counts from the `Emit` that starts it until its handler has returned,
// the failure hook's call for an exception that left it has returned, and
// its copy of the handler is gone; a task that waits because no thread could
// be started counts until it has run. Everything a finished task did happens
// before the wait returns, so the caller reads what the handlers wrote with
// no further synchronisation. Only this emitter's tasks count: another
// emitter's never hold the wait up, even when a handler of this one started
// them. `WaitForTasks(timeout)` gives up after `timeout` and returns true
// when no task was left; a zero timeout only looks. Any number of threads may
// wait at once while registrations and emissions go on; on an emitter that
// is never quiet, only the timed form ends. The emitter may be released
// while its tasks run; what they refer to stays valid until the last ends.
//
// Re-entry. The lock is not recursive. A call of `On`, `Once`, `Emit`,
// `EmitSync` or `WaitForTasks` made on a thread that is running this
// emitter's `EmitSync` handlers (directly, or through another emitter's
// emission nested inside) throws `std::logic_error` and changes nothing. A
// handler running on a task may call any operation but `WaitForTasks` on its
// own emitter, which would wait for itself and throws `std::logic_error`; the
// others wait for the emission that started the task.
//
// Values. Each value is a `std::any`. C strings and `std::string_view`s given
// to the variadic forms are stored as `std::string`, so an asynchronous
// handler never sees a pointer into the caller's buffer. A ready `ValueList`
// is handed on as the list itself. A `std::any` holds only copy-constructible
// values, so a move-only one (a `std::unique_ptr`) does not compile: share it
// through a `std::shared_ptr`.
//
// Process exit. Returning from `main` or calling `exit` never waits for
// tasks: the process ends while they may still run, and the runner's own
// threads and state come to no harm. What the program's static destruction
// frees, though (globals, function-local statics, whatever `main` owned),
// may still be in use by a task, which then reads freed memory. A task that
// touches only its values and what its handler holds by value or through a
// shared pointer is safe at exit; otherwise wait before returning: emit,
// `WaitForTasks` with a timeout, then close what the handlers use. When the
// wait gives up, `std::quick_exit` or `_Exit` end the process without
// destroying anything a task may still touch.
//
// fork() without exec. The child may use the library at once: its first
// `Emit` starts workers as in a new process, and a thread that cannot be
// started there fails as it would anywhere. The tasks that were waiting or
// running in the parent at the fork run in the parent only, never in the
// child, and `WaitForTasks` in the child counts only the child's own tasks.
// As with any lock across a fork, an emitter whose lock another thread held
// at the fork (inside its `EmitSync`, a registration or an `Emit`; an `Emit`
// made while another thread forks waits for the fork under that lock) must
// not be used in the child. A child forked inside a handler on a task should
// end with `exec` or `_exit`: when that handler returns, its thread ends, and
// with no other thread left the child ends as if by `exit(0)`.
//
// The header compiles as C++17; the library itself is built as C++20.

#ifndef VORLISK_EMITTER_H_
#define VORLISK_EMITTER_H_

#include <any>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

/// The library's public names; what callers never name is in vorlisk::detail.
namespace vorlisk {

/// One value of an emission, of any copy-constructible type.
using Value = std::any;
/// The values of one emission, in the order they were given.
using ValueList = std::vector<Value>;
/// A handler given by name: it reads the emission's values with `std::any_cast`.
using Callback = std::function<void(const ValueList&)>;

}  // namespace vorlisk

// What callers never name: the lock, the handler tables, the conversion of
// values, Typed's machinery and what a Windows DLL exports.
#include "vorlisk/detail/event.h"
#include "vorlisk/detail/export.h"
#include "vorlisk/detail/failure.h"
#include "vorlisk/detail/handler_map.h"
#include "vorlisk/detail/mutex.h"
#include "vorlisk/detail/typed.h"
#include "vorlisk/detail/values.h"

namespace vorlisk {

/// What a failure hook is told of an exception that escaped a handler on a
/// task of `Emit`. `EventName` refers to a copy of the name that the task
/// holds: valid during the hook's call only, so a hook that keeps it copies it.
struct TaskFailure {
  /// The name the failed handler's emission was made under.
  std::string_view EventName;
  /// What escaped the handler.
  std::exception_ptr Exception;
  /// True for a handler registered with `Once`.
  bool OneShot = false;
};

/// Sets the process-wide hook that receives each exception escaping a handler
/// that runs on a task of `Emit`, unless the task's emitter has a hook of its
/// own (EventEmitter::SetTaskFailureHandler). It is called on the task's
/// thread, possibly from several tasks at once; an exception leaving the hook
/// is discarded. An empty function, `{}` or `nullptr` unsets it; unset, such
/// failures are discarded silently. One hook at a time: a new one replaces
/// the old. Safe to call from any thread at any time; a task that already took
/// the old hook may still call it once more.
///
/// The hook takes either the exception alone, or a `const TaskFailure&`
/// (below), which names the event too. A callable that can take a
/// `std::exception_ptr` (a generic lambda among them) is given that, as
/// before `TaskFailure` existed; so a generic lambda's body must compile with
/// one, and a hook for `TaskFailure` names its parameter's type.
VORLISK_API void SetTaskFailureHandler(std::function<void(std::exception_ptr)> handler);
/// The same, for a hook that takes a `const TaskFailure&`.
template <typename F, std::enable_if_t<detail::kTakesTaskFailure<F>, int> = 0>
void SetTaskFailureHandler(F&& handler) {
  detail::SetProcessFailureHook(detail::TaskFailureHook(std::forward<F>(handler)));
}

/// A snapshot of the runner that runs the tasks of every emitter's `Emit`.
/// The figures keep moving while they are read and may be stale as soon as
/// the call returns: they are for diagnostics (is the runner starved? how
/// many threads has it?), never for synchronisation, which is what
/// `WaitForTasks` is for. Read under the runner's lock, once, so the figures
/// agree with each other at one instant.
struct RunnerStats {
  /// Worker threads alive (the watcher thread is not counted).
  std::size_t Threads = 0;
  /// Of those, idle: spinning or asleep, waiting for a task.
  std::size_t Idle = 0;
  /// Tasks waiting for a worker, not yet handed to one.
  std::size_t WaitingTasks = 0;
  /// Runs of in-order handlers waiting behind the run before them in their
  /// sequence (a batch being run counts until it is done); not in
  /// WaitingTasks, since they wait for no worker.
  std::size_t InOrderWaiting = 0;
  /// Since the process started, never decreasing (in a child after fork(),
  /// they go on from the parent's): tasks taken by Emit, and worker threads
  /// started. A task is one handler run, except that an in-order handler's
  /// task runs every emission that waits for it by the time it is done, so
  /// TasksStarted counts tasks, not runs.
  std::uint64_t TasksStarted = 0;
  /// Worker threads started, as TasksStarted counts.
  std::uint64_t ThreadsStarted = 0;
};
/// Reads the runner's figures (see RunnerStats); safe from any thread.
VORLISK_API RunnerStats ReadRunnerStats();

/// Adapts `handler`, a callable with one fixed parameter list (a lambda that
/// is not generic, a function or function pointer, a std::function or another
/// function object), into a Callback that checks each emission's list before
/// it calls `handler`:
///  - the list holds exactly as many values as `handler` takes parameters;
///  - value i holds exactly the type of parameter i, without const or
///    reference, and with no conversion: a `long` parameter refuses an `int`.
///    A `std::string_view` parameter takes a stored `std::string` (what Emit
///    and EmitSync store for C strings and views), or a `std::string_view` or
///    non-null `const char*` placed in a ready list; a `Value` parameter
///    takes any value.
/// A `const T&` or `std::string_view` parameter refers to the value in the
/// list; nothing is copied. The result of `handler`, if any, is discarded.
///
/// A mismatch throws std::invalid_argument naming the position ("value 2 of
/// 2"), the type the handler takes and the one the list holds: from EmitSync
/// it reaches the caller like any handler failure, on a task it goes to the
/// task failure hook. An empty std::function or a null function pointer is
/// refused at once with std::invalid_argument.
///
/// Parameters taken as T& or T&& (the list is shared and immutable) or as
/// const char* (never stored by Emit or EmitSync), generic lambdas and
/// move-only callables do not compile.
///
/// State. EmitSync calls the registered handler itself, so a stateful
/// callable keeps its state from one EmitSync to the next. Emit runs a copy
/// of each persistent handler on each task, so state changed there lives in
/// that copy only: state shared across emissions belongs behind a pointer,
/// with its own synchronisation. The runs of an in-order registration share
/// one copy of their own, apart from the one EmitSync calls.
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
    return detail::CheckedCallback<typename detail::Signature<Handler>::Params>(std::move(handler));
  } else {
    return {};  // Never reached: the assertions above have failed.
  }
}

/// A typed key of an event: its name, and the types of the values that every
/// emission through it carries (see "Keys" above). A literal type, so that
/// keys are declared `inline constexpr` at namespace scope.
template <typename... Args>
class Event : private detail::EventTypes<Args...> {
 public:
  /// A key of the name `event`, which must outlive the key.
  constexpr explicit Event(std::string_view event) noexcept : name(event) {}
  /// A key of the name `event`, a string that outlives the key (a literal).
  constexpr explicit Event(const char* event) noexcept : name(event) {}
  /// A key only refers to its name: one made from a temporary string would
  /// dangle as soon as the statement ends.
  explicit Event(std::string&& event) = delete;
  /// The event's name, as the key was made with it.
  [[nodiscard]] constexpr std::string_view Name() const noexcept { return name; }

 private:
  std::string_view name;
};

/// How `Emit` runs a persistent handler (see "In-order delivery" above).
enum class Delivery {
  /// One task per emission, running alongside each other.
  kConcurrent,
  /// One run at a time, in the order of the emissions.
  kInOrder,
};

// Runs on the program's own executors (see "Executors" above). ------------

class EventEmitter;
class Executor;
class Loop;

/// What the failure hook is told of a lost run: a Job destroyed without being
/// called, a Loop's waiting job when the loop goes, a job for a loop that is
/// gone. Its message names the event.
class JobDropped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

struct Emission;
struct JobAccess;
class Handoffs;
class LoopCore;

}  // namespace detail

/// One run of one handler of one emission, handed by `Emit` to the
/// registration's executor. Move-only. Calling it runs the handler with the
/// emission's list, once: a second call, or a call on a job moved from, does
/// nothing. An exception that leaves the handler goes to the failure hook as
/// a task's does, with the event's name and the one-shot flag, never out of
/// the call. A job destroyed without being called is a lost run: the failure
/// hook is told with a `JobDropped`. A job counts in its emitter's
/// `WaitForTasks` until it has run or been dropped, and keeps the emission's
/// values alive until then; it may be called on any thread, and after its
/// emitter has been released.
class VORLISK_API Job {
 public:
  /// Takes `other`'s run; `other` is left as a job already called.
  Job(Job&& other) noexcept
      : handler(std::move(other.handler)),
        emission(std::move(other.emission)),
        handoff(other.handoff),
        oneShot(other.oneShot) {
    other.handler = nullptr;
  }
  /// A job held here that was never called is dropped first.
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Inline: a job is moved and destroyed several times on its way, and only
  // an uncalled one has anything to do.
  ~Job() {
    if (emission) {
      DropUncalled();
    }
  }

  /// Runs the handler, the first time only.
  void operator()() noexcept;
  /// True until the job has been called or moved from.
  explicit operator bool() const noexcept;

 private:
  friend struct detail::JobAccess;
  // Built in its place: the handler is moved in once and the emission's
  // pointer copied once, with no temporary of either to destroy.
  // NOLINTNEXTLINE(modernize-pass-by-value)
  Job(Callback&& run, const std::shared_ptr<const detail::Emission>& of, bool once) noexcept
      : handler(std::move(run)), emission(of), oneShot(once) {}
  /// Reports the run lost, unless its hand-over is under way and reports it.
  void DropUncalled() noexcept;

  Callback handler;
  std::shared_ptr<const detail::Emission> emission;
  /// The hand-over this job belongs to, while Emit is giving it to its executor.
  std::uint64_t handoff = 0;
  bool oneShot = false;
};

namespace detail {

/// Where a registration's jobs go: a Loop, or a callable given to Executor.
class VORLISK_API JobSink {
 public:
  JobSink() = default;
  virtual ~JobSink();
  JobSink(const JobSink&) = delete;
  JobSink& operator=(const JobSink&) = delete;
  JobSink(JobSink&&) = delete;
  JobSink& operator=(JobSink&&) = delete;
  virtual void Take(Job&& job) = 0;
  /// True for a sink that never throws once it has let a job go, so that a
  /// job it drops may report itself: its hand-over needs no frame to tell a
  /// refusal from a loss.
  [[nodiscard]] bool ReportsItsOwnLosses() const noexcept { return ownLosses; }

 protected:
  explicit JobSink(bool reportsItsOwnLosses) noexcept : ownLosses(reportsItsOwnLosses) {}

 private:
  bool ownLosses = false;
};

template <typename F>
class CallableSink final : public JobSink {
 public:
  explicit CallableSink(F callable) : post(std::move(callable)) {}
  void Take(Job&& job) override { post(std::move(job)); }

 private:
  F post;
};

template <typename F>
inline constexpr bool kTakesJob =
    std::conjunction_v<std::negation<std::is_same<std::decay_t<F>, Executor>>,
                       std::negation<std::is_same<std::decay_t<F>, Loop>>,
                       std::is_invocable<std::decay_t<F>&, Job&&>>;

[[noreturn]] VORLISK_API void ThrowEmptyExecutor();

}  // namespace detail

/// Where the runs of a registration go. Made from any callable that takes a
/// `Job` rvalue (`vorlisk::Executor([&](vorlisk::Job job) {
/// boost::asio::post(io, std::move(job)); })`, a toolkit's post, a pool's
/// submit), or implicitly from a `Loop&`. The callable is called by every
/// thread that emits, possibly several at once, and must be safe for that.
/// An empty std::function or a null function pointer is refused with
/// std::invalid_argument. Copies share one callable.
class VORLISK_API Executor {
 public:
  /// An executor that calls `post` with each job.
  template <typename F, std::enable_if_t<detail::kTakesJob<F>, int> = 0>
  explicit Executor(F&& post) {
    using Post = std::decay_t<F>;
    if constexpr (std::is_pointer_v<Post> || detail::kIsStdFunction<Post>) {
      if (!post) {
        detail::ThrowEmptyExecutor();
      }
    }
    sink = std::make_shared<detail::CallableSink<Post>>(std::forward<F>(post));
  }
  /// The loop is not kept alive: once it is gone, the jobs are dropped.
  Executor(Loop& loop);  // NOLINT(google-explicit-constructor): On(event, f, loop)

 private:
  friend class EventEmitter;
  std::shared_ptr<detail::JobSink> sink;
};

/// A queue of jobs that the program's own thread drains.
///
/// Any thread may emit to a loop. Draining: `RunPending` and `RunFor` may be
/// called from several threads at once; each call takes the jobs waiting when
/// it looks, so every job runs once, but two calls' jobs then run side by
/// side. A loop is serial, and runs one registration's runs in the order of
/// their emissions, only while one thread at a time drains it.
///
/// Destroying a loop drops its waiting jobs, each reported with `JobDropped`
/// on the destroying thread; registrations made with it stay, and their later
/// jobs are dropped and reported likewise. A job or a wake handler may
/// destroy the loop it runs from: `RunPending` then drops the rest of its
/// batch and returns. No other thread may be in a call on the loop when it is
/// destroyed. In a child after `fork()`, the jobs that waited in the parent
/// are not run there (nor destroyed, nor reported).
class VORLISK_API Loop {
 public:
  Loop();
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  Loop(Loop&&) = delete;
  Loop& operator=(Loop&&) = delete;

  /// Runs the jobs waiting when it is called, in arrival order, on the
  /// calling thread, and returns how many ran; jobs that arrive meanwhile
  /// wait for the next call.
  std::size_t RunPending();
  /// When no job waits, waits up to `timeout` for one, returning as soon as
  /// one arrives; then runs what waits as RunPending does. Returns how many
  /// ran: 0 at the timeout.
  std::size_t RunFor(std::chrono::nanoseconds timeout);
  /// Called each time a job arrives at a loop where none waits (one being
  /// run does not count), whether or not a thread waits in RunFor: on the
  /// emitting thread, before its Emit returns, outside every lock of the
  /// library, so that it may poke a loop of the program's own (a toolkit's
  /// post, an eventfd) or call RunPending itself. A job that finds others
  /// waiting does not call it. An exception that leaves it goes to the
  /// failure hook as an executor's does; the job stays and runs. An empty
  /// function unsets it; a call already under way may still use the old one.
  void SetWakeHandler(std::function<void()> handler);

 private:
  friend class Executor;
  std::shared_ptr<detail::LoopCore> core;
};

namespace detail {

template <typename E>
struct KeyArgs {
  static constexpr bool kKey = false;
};
template <typename... Args>
struct KeyArgs<Event<Args...>> {
  static constexpr bool kKey = true;
  template <typename F>
  static Callback Handler(F&& handler) {
    return KeyHandler<Args...>(std::forward<F>(handler));
  }
};

/// What the three-argument On and Once take as their event: a key or a name.
template <typename E>
inline constexpr bool kIsEventArgument =
    std::disjunction_v<std::bool_constant<KeyArgs<std::decay_t<E>>::kKey>,
                       std::is_convertible<E&&, std::string_view>>;

template <typename... Args>
std::string_view EventName(const Event<Args...>& event) noexcept {
  return event.Name();
}
inline std::string_view EventName(std::string_view event) noexcept { return event; }

/// The Callback the two-argument forms would store for `handler` given with
/// an event of type E.
template <typename E, typename F>
Callback HandlerFor(F&& handler) {
  if constexpr (KeyArgs<E>::kKey) {
    return KeyArgs<E>::Handler(std::forward<F>(handler));
  } else if constexpr (std::is_convertible_v<F&&, Callback>) {
    return Callback(std::forward<F>(handler));
  } else {
    return Typed(std::forward<F>(handler));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------

/// Makes a new emitter with no handlers. The caller owns it; share it by
/// reference or through the returned pointer.
VORLISK_API std::shared_ptr<EventEmitter> NewEmitter();

/// Handlers under event names, and the emissions that run them (see "The
/// contract" at the top of this header). Made by NewEmitter only; safe to
/// use from any number of threads at once.
class VORLISK_API EventEmitter {
 public:
  EventEmitter(const EventEmitter&) = delete;
  EventEmitter& operator=(const EventEmitter&) = delete;
  EventEmitter(EventEmitter&&) = delete;
  EventEmitter& operator=(EventEmitter&&) = delete;
  ~EventEmitter();

  ///@{
  /// Registers `callback` for every later emission of `event`, with the
  /// given delivery of Emit's runs (kConcurrent when none is given). Throws
  /// std::invalid_argument for an empty callback or a value of `delivery`
  /// that names none.
  void On(std::string_view event, Callback callback);
  void On(std::string_view event, Callback callback, Delivery delivery);
  ///@}

  /// Registers `callback` for the next emission of `event` only. Throws
  /// std::invalid_argument for an empty callback.
  void Once(std::string_view event, Callback callback);

  ///@{
  /// Registers a callable with one fixed parameter list, not a Callback, as if
  /// given as Typed(handler). A callable that a Callback can hold stays raw:
  /// one of `const ValueList&`, and also one of a single `Value`, which then
  /// receives the whole list; `Typed(f)` makes the latter one value of any type.
  /// The name is asked about first, so that a key's call never weighs whether
  /// its handler (a generic lambda, say) could take a ValueList.
  template <typename Name, typename F,
            std::enable_if_t<detail::kTakesTypedByName<Name, F>, int> = 0>
  void On(Name&& event, F&& handler) {
    On(std::string_view(event), Typed(std::forward<F>(handler)));
  }
  template <typename Name, typename F,
            std::enable_if_t<detail::kTakesTypedByName<Name, F>, int> = 0>
  void Once(Name&& event, F&& handler) {
    Once(std::string_view(event), Typed(std::forward<F>(handler)));
  }
  ///@}

  ///@{
  /// Through a key, checked by the compiler against its types (see "Keys").
  /// An empty std::function or a null function pointer is refused with
  /// std::invalid_argument, as an empty Callback is.
  template <typename... Args, typename F>
  void On(const Event<Args...>& event, F&& handler) {
    On(event.Name(), detail::KeyHandler<Args...>(std::forward<F>(handler)));
  }
  template <typename... Args, typename F>
  void Once(const Event<Args...>& event, F&& handler) {
    Once(event.Name(), detail::KeyHandler<Args...>(std::forward<F>(handler)));
  }
  template <typename... Args, typename... Values>
  void Emit(const Event<Args...>& event, Values&&... values) {
    Emit(event.Name(), detail::KeyValues<Args...>(std::forward<Values>(values)...));
  }
  template <typename... Args, typename... Values>
  void EmitSync(const Event<Args...>& event, Values&&... values) {
    EmitSync(event.Name(), detail::KeyValues<Args...>(std::forward<Values>(values)...));
  }
  ///@}

  ///@{
  /// With a third argument: how Emit runs the handler (a Delivery, for On),
  /// or where (a Loop or an Executor; see "Executors"), for a name, a name
  /// with a typed callable, or a key, each taken as the two-argument forms
  /// take it. Anything else as the third argument fails to compile with one
  /// static_assert. The executor is for Emit only: EmitSync calls such a
  /// handler itself, on the caller and under the lock, like any other.
  void On(std::string_view event, Callback callback, Executor executor);
  void Once(std::string_view event, Callback callback, Executor executor);
  template <typename E, typename F, typename Third,
            std::enable_if_t<detail::kIsEventArgument<E>, int> = 0>
  void On(E&& event, F&& handler, Third&& third) {
    constexpr bool kDelivery = std::is_same_v<std::decay_t<Third>, Delivery>;
    constexpr bool kExecutor = std::is_convertible_v<Third&&, Executor>;
    static_assert(kDelivery || kExecutor,
                  "vorlisk: the third argument of On is a vorlisk::Delivery, or where Emit runs "
                  "the handler: a vorlisk::Loop, or a vorlisk::Executor made from a callable "
                  "that takes a vorlisk::Job");
    if constexpr (kDelivery) {
      On(detail::EventName(event), detail::HandlerFor<std::decay_t<E>>(std::forward<F>(handler)),
         Delivery(third));
    } else if constexpr (kExecutor) {
      On(detail::EventName(event), detail::HandlerFor<std::decay_t<E>>(std::forward<F>(handler)),
         Executor(std::forward<Third>(third)));
    }
  }
  template <typename E, typename F, typename Third,
            std::enable_if_t<detail::kIsEventArgument<E>, int> = 0>
  void Once(E&& event, F&& handler, Third&& third) {
    constexpr bool kExecutor = std::is_convertible_v<Third&&, Executor>;
    static_assert(kExecutor,
                  "vorlisk: the third argument of Once is where Emit runs the handler: a "
                  "vorlisk::Loop, or a vorlisk::Executor made from a callable that takes a "
                  "vorlisk::Job (a one-shot has no Delivery: it runs once)");
    if constexpr (kExecutor) {
      Once(detail::EventName(event), detail::HandlerFor<std::decay_t<E>>(std::forward<F>(handler)),
           Executor(std::forward<Third>(third)));
    }
  }
  ///@}

  /// Fires `event` asynchronously with the given values as one list.
  template <typename... Values, std::enable_if_t<!detail::kIsOneList<Values...>, int> = 0>
  void Emit(std::string_view event, Values&&... values) {
    Emit(event, detail::MakeValueList(std::forward<Values>(values)...));
  }

  /// Fires `event` synchronously with the given values as one list.
  template <typename... Values, std::enable_if_t<!detail::kIsOneList<Values...>, int> = 0>
  void EmitSync(std::string_view event, Values&&... values) {
    EmitSync(event, detail::MakeValueList(std::forward<Values>(values)...));
  }

  ///@{
  /// A ready list is taken as the list itself, not wrapped as one value.
  void Emit(std::string_view event, ValueList data);
  void EmitSync(std::string_view event, ValueList data);
  ///@}

  /// Blocks until no task started by this emitter's Emit is waiting or
  /// running, those that its tasks start included. Throws std::logic_error,
  /// waiting for nothing, when called from a handler on a task of this
  /// emitter or from one that this emitter's EmitSync runs on this thread.
  void WaitForTasks();
  /// The same, giving up after `timeout`: true when no task was left. A zero
  /// timeout only looks.
  [[nodiscard]] bool WaitForTasks(std::chrono::nanoseconds timeout);
  /// How many handler runs started by this emitter's Emit have not finished
  /// (in-order runs waiting in their sequence included, and runs handed to an
  /// executor until they have run or been dropped): the runs that
  /// WaitForTasks waits for, one by one, so that a producer can hold itself
  /// back. A snapshot that may be stale at once; never a substitute for
  /// WaitForTasks.
  [[nodiscard]] std::size_t PendingTasks() const;

  ///@{
  /// Sets this emitter's own failure hook, in the forms of the process-wide
  /// vorlisk::SetTaskFailureHandler: it receives the failures of this
  /// emitter's tasks, which then never reach the process-wide hook; unset (an
  /// empty function, `{}` or `nullptr`), they go there again. It is called as
  /// the process-wide one is, and it stays with the tasks: one that runs after
  /// the emitter has been released still reaches it, so what the hook holds
  /// is released with the emitter's last task, possibly on a worker thread.
  void SetTaskFailureHandler(std::function<void(std::exception_ptr)> handler);
  template <typename F, std::enable_if_t<detail::kTakesTaskFailure<F>, int> = 0>
  void SetTaskFailureHandler(F&& handler) {
    SetFailureHook(detail::TaskFailureHook(std::forward<F>(handler)));
  }
  ///@}

 private:
  friend std::shared_ptr<EventEmitter> NewEmitter();
  EventEmitter();

  void SetFailureHook(detail::TaskFailureHook hook);

  /// Emit's part under the lock: starts the tasks, and leaves the jobs for
  /// executors in `handoffs`.
  void StartUnderLock(std::string_view event, detail::Emission& emission,
                      const std::shared_ptr<const detail::Emission>& shared,
                      detail::Handoffs& handoffs);

  void DropEmptied(detail::HandlerMap::iterator once, detail::HandlerMap::node_type& emptied)
      VORLISK_REQUIRES(lock);

  friend struct detail::EmitterInspector;

  detail::PersistentMap callbacks VORLISK_GUARDED_BY(lock);
  detail::HandlerMap onceCallbacks VORLISK_GUARDED_BY(lock);
  detail::Mutex lock;
  /// A node of an emptied one-shot entry, kept for the next new name.
  detail::HandlerMap::node_type spareOnce VORLISK_GUARDED_BY(lock);
  /// How many one-shot handlers stand in onceCallbacks, all events together:
  /// while none does, an emission skips the second lookup.
  std::size_t onceWaiting VORLISK_GUARDED_BY(lock) = 0;
  /// Set once when the emitter is made; every counted emission holds it too.
  const std::shared_ptr<detail::EmissionCount> tasks;
};

}  // namespace vorlisk

#endif  // VORLISK_EMITTER_H_
