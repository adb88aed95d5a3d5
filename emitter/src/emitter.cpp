#include "vorlisk/emitter.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emission.h"
#include "emission_count.h"
#include "failure_hook.h"
#include "in_order.h"
#include "job.h"
#include "runner/task_runner.h"

namespace vorlisk {
namespace {

// The emitters whose EmitSync handlers are running on this thread, innermost
// first. A frame lives on the stack of the EmitSync that pushed it.
struct SyncFrame {
  const EventEmitter* emitter;
  const SyncFrame* outer;
};

// Initial-exec: the library is linked into executables or loaded with them,
// and the general-dynamic model the position-independent build would choose
// costs a call on every operation.
__attribute__((tls_model("initial-exec"))) thread_local const SyncFrame* innermostSync = nullptr;

class SyncScope {
 public:
  explicit SyncScope(const EventEmitter* emitter) : frame{emitter, innermostSync} {
    innermostSync = &frame;
  }
  ~SyncScope() { innermostSync = frame.outer; }
  SyncScope(const SyncScope&) = delete;
  SyncScope& operator=(const SyncScope&) = delete;
  SyncScope(SyncScope&&) = delete;
  SyncScope& operator=(SyncScope&&) = delete;

 private:
  SyncFrame frame;
};

[[noreturn]] __attribute__((noinline, cold)) void ThrowReentry(std::string_view operation) {
  throw std::logic_error(
      "vorlisk: " + std::string(operation) +
      " called on an emitter from a handler that its own EmitSync is running on this "
      "thread; the emitter's lock is held for the whole emission and is not recursive");
}

// The emitter's lock is held by an EmitSync further up this thread's stack
// and is not recursive: taking it again would deadlock.
inline void RefuseReentry(const EventEmitter* emitter, std::string_view operation) {
  for (const SyncFrame* frame = innermostSync; frame != nullptr; frame = frame->outer) {
    if (frame->emitter == emitter) {
      ThrowReentry(operation);
    }
  }
}

// A task of this emitter would wait for itself, and an EmitSync handler for
// tasks that may need the lock its emission holds.
void RefuseSelfWait(const EventEmitter* emitter, const detail::EmissionCount* tasks) {
  RefuseReentry(emitter, "WaitForTasks");
  if (detail::RunningTask::Current() == tasks) {
    throw std::logic_error(
        "vorlisk: WaitForTasks called from a handler on a task of the same emitter, which "
        "would wait for its own task");
  }
}

void RefuseEmpty(const Callback& callback, std::string_view operation) {
  if (!callback) {
    throw std::invalid_argument("vorlisk: " + std::string(operation) +
                                " was given an empty callback");
  }
}

// True when `event` had a list, which now ends with `entry`.
template <typename Entry>
bool AppendIfPresent(detail::HandlerTable<Entry>& map, std::string_view event, Entry& entry) {
  const auto found = detail::NameLookup(event).In(map);
  if (found == map.end()) {
    return false;
  }
  found->second.push_back(std::move(entry));
  return true;
}

template <typename Entry>
void InsertNew(detail::HandlerTable<Entry>& map, std::string_view event, Entry entry) {
  // Built whole first, so a failed insertion leaves no empty list behind.
  std::vector<Entry> list;
  list.push_back(std::move(entry));
  map.emplace(std::string(event), std::move(list));
}

void Register(detail::PersistentMap& map, std::string_view event, detail::Registered entry) {
  if (!AppendIfPresent(map, event, entry)) {
    InsertNew(map, event, std::move(entry));
  }
}

void RefuseUnknown(Delivery delivery) {
  if (delivery != Delivery::kConcurrent && delivery != Delivery::kInOrder) {
    throw std::invalid_argument("vorlisk: On was given a delivery that names none");
  }
}

// For a one-shot on a name with no entry: a node kept from an emptied entry
// is reused, its key's and list's storage with it, so that a name used for
// one request and its reply costs no map node.
void RegisterOnce(detail::HandlerMap& map, detail::HandlerMap::node_type& spare,
                  std::string_view event, detail::OnceEntry entry) {
  if (AppendIfPresent(map, event, entry)) {
    return;
  }
  if (spare.empty()) {
    InsertNew(map, event, std::move(entry));
    return;
  }
  spare.key().assign(event);
  spare.mapped().push_back(std::move(entry));
  try {
    map.insert(std::move(spare));
  } catch (...) {
    // The node stays the spare; the handler it holds was never registered.
    spare.mapped().clear();
    throw;
  }
}

void StartOnce(detail::OnceEntry& entry, detail::TaskRunner::Batch& batch,
               const std::shared_ptr<const detail::Emission>& shared, detail::Handoffs& handoffs) {
  if (entry.executor) [[unlikely]] {
    detail::JobSink* const sink = entry.executor.get();
    handoffs.Add(sink, std::move(entry.executor), std::move(entry.call), shared, /*oneShot=*/true);
  } else {
    batch.Start(std::move(entry.call), shared, /*oneShot=*/true);
  }
}

}  // namespace

std::shared_ptr<EventEmitter> NewEmitter() {
  return std::shared_ptr<EventEmitter>(new EventEmitter());
}

EventEmitter::EventEmitter() : tasks(detail::EmissionCount::MakeForEmitter()) {}
EventEmitter::~EventEmitter() = default;

void EventEmitter::On(std::string_view event, Callback callback) {
  On(event, std::move(callback), Delivery::kConcurrent);
}

void EventEmitter::On(std::string_view event, Callback callback, Delivery delivery) {
  RefuseEmpty(callback, "On");
  RefuseUnknown(delivery);
  RefuseReentry(this, "On");
  detail::Registered entry{std::move(callback), nullptr, nullptr};
  if (delivery == Delivery::kInOrder) {
    // The runs get a copy of their own, apart from the one EmitSync calls.
    entry.inOrder = std::make_shared<detail::InOrderSequence>(entry.call);
  }
  const detail::MutexLock guard(lock);
  Register(callbacks, event, std::move(entry));
}

void EventEmitter::On(std::string_view event, Callback callback, Executor executor) {
  RefuseEmpty(callback, "On");
  RefuseReentry(this, "On");
  detail::Registered entry{std::move(callback), nullptr, std::move(executor.sink)};
  const detail::MutexLock guard(lock);
  Register(callbacks, event, std::move(entry));
}

void EventEmitter::Once(std::string_view event, Callback callback) {
  RefuseEmpty(callback, "Once");
  RefuseReentry(this, "Once");
  const detail::MutexLock guard(lock);
  RegisterOnce(onceCallbacks, spareOnce, event, detail::OnceEntry{std::move(callback), nullptr});
  ++onceWaiting;
}

void EventEmitter::Once(std::string_view event, Callback callback, Executor executor) {
  RefuseEmpty(callback, "Once");
  RefuseReentry(this, "Once");
  detail::OnceEntry entry{std::move(callback), std::move(executor.sink)};
  const detail::MutexLock guard(lock);
  RegisterOnce(onceCallbacks, spareOnce, event, std::move(entry));
  ++onceWaiting;
}

// The list is taken by value like Emit's, so both overloads read alike to callers.
void EventEmitter::EmitSync(std::string_view event,
                            ValueList data) {  // NOLINT(performance-unnecessary-value-param)
  RefuseReentry(this, "EmitSync");
  // Consumed one-shot handlers, and an emptied entry that is not kept, are
  // destroyed after the lock is released, so whatever their captures
  // release runs outside it.
  std::vector<detail::OnceEntry> consumed;
  detail::HandlerMap::node_type emptied;
  const detail::MutexLock guard(lock);
  const SyncScope scope(this);

  // The lists cannot change while the handlers run: other threads wait for
  // the lock, and this thread's own calls are refused.
  detail::NameLookup lookup(event);
  if (const auto persistent = lookup.In(callbacks); persistent != callbacks.end()) {
    for (const detail::Registered& handler : persistent->second) {
      handler.call(data);
    }
  }
  if (onceWaiting == 0) {
    return;  // no one-shot is registered anywhere: spare the second lookup
  }
  const auto once = lookup.In(onceCallbacks);
  if (once == onceCallbacks.end()) {
    return;
  }
  std::vector<detail::OnceEntry>& list = once->second;
  std::size_t returned = 0;
  try {
    for (; returned < list.size(); ++returned) {
      list[returned].call(data);
    }
  } catch (...) {
    // A one-shot that has returned never runs again; the failing one and
    // those after it stay for the next emission.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(returned));
    onceWaiting -= returned;
    throw;
  }
  onceWaiting -= list.size();
  consumed.swap(list);
  DropEmptied(once, emptied);
}

// An emptied one-shot entry goes, so that names used once do not pile up:
// an absent entry and an empty one behave alike. One node is kept for the
// next new name; any other leaves through `emptied`, outside the lock.
void EventEmitter::DropEmptied(detail::HandlerMap::iterator once,
                               detail::HandlerMap::node_type& emptied) {
  auto node = onceCallbacks.extract(once);
  if (spareOnce.empty()) {
    spareOnce = std::move(node);
  } else {
    emptied = std::move(node);
  }
}

void EventEmitter::Emit(std::string_view event, ValueList data) {
  RefuseReentry(this, "Emit");
  // Made before the lock is taken, to keep the time under it short. The
  // tasks take it as const, without a conversion per task.
  auto made = detail::MakeEmission(event, std::move(data));
  detail::Emission& emission = *made;
  const std::shared_ptr<const detail::Emission> shared = std::move(made);
  // The jobs for executors, handed over once the lock is released, so that
  // an executor may run one at once and its handler may call this emitter.
  detail::Handoffs handoffs;
  try {
    StartUnderLock(event, emission, shared, handoffs);
  } catch (...) {
    // What was taken is handed over all the same.
    handoffs.HandAll(emission);
    throw;
  }
  handoffs.HandAll(emission);
}

void EventEmitter::StartUnderLock(std::string_view event, detail::Emission& emission,
                                  const std::shared_ptr<const detail::Emission>& shared,
                                  detail::Handoffs& handoffs) {
  detail::HandlerMap::node_type emptied;
  // Declared before the guard: sleeping workers are woken after the lock is released.
  detail::TaskRunner::Batch batch(detail::TaskRunner::Instance());
  const detail::MutexLock guard(lock);

  detail::NameLookup lookup(event);
  const auto persistent = lookup.In(callbacks);
  const auto once = onceWaiting == 0 ? onceCallbacks.end() : lookup.In(onceCallbacks);
  const bool hasPersistent = persistent != callbacks.end();
  const bool hasOnce = once != onceCallbacks.end() && !once->second.empty();
  if (!hasPersistent && !hasOnce) {
    return;
  }
  // Counted before any task can start. Should no task be taken after all,
  // the emission leaves the count again when `shared` goes.
  emission.counted.Join(*tasks);

  if (hasPersistent) {
    for (const detail::Registered& handler : persistent->second) {
      if (handler.inOrder) [[unlikely]] {
        detail::InOrderSequence::Deliver(handler.inOrder, batch, shared);
      } else if (handler.executor) [[unlikely]] {
        // The table outlives this Emit, and its executor with it.
        handoffs.Add(handler.executor.get(), nullptr, Callback(handler.call), shared,
                     /*oneShot=*/false);
      } else {
        batch.Start(Callback(handler.call), shared, /*oneShot=*/false);
      }
    }
  }
  if (!hasOnce) {
    return;
  }
  std::vector<detail::OnceEntry>& list = once->second;
  std::size_t started = 0;
  try {
    for (; started < list.size(); ++started) {
      StartOnce(list[started], batch, shared, handoffs);
    }
  } catch (...) {
    // Only what was actually handed to a task counts as consumed.
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(started));
    onceWaiting -= started;
    throw;
  }
  onceWaiting -= list.size();
  list.clear();
  DropEmptied(once, emptied);
}

void EventEmitter::SetTaskFailureHandler(std::function<void(std::exception_ptr)> handler) {
  SetFailureHook(detail::AdaptFailureHook(std::move(handler)));
}

void EventEmitter::SetFailureHook(detail::TaskFailureHook hook) {
  tasks->FailureHook().Set(std::move(hook));
}

std::size_t EventEmitter::PendingTasks() const {
  return static_cast<std::size_t>(tasks->PendingRuns());
}

void EventEmitter::WaitForTasks() {
  RefuseSelfWait(this, tasks.get());
  tasks->Wait();
}

bool EventEmitter::WaitForTasks(std::chrono::nanoseconds timeout) {
  RefuseSelfWait(this, tasks.get());
  if (timeout <= std::chrono::nanoseconds::zero()) {
    return tasks->Quiet();
  }
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  // A timeout too long for the clock waits as long as it takes.
  if (timeout >= Clock::time_point::max() - now) {
    tasks->Wait();
    return true;
  }
  return tasks->WaitUntil(now + std::chrono::duration_cast<Clock::duration>(timeout));
}

}  // namespace vorlisk
