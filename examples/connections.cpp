// Parts of a program that come and go, each with an emitter of its own. An
// emitter never forgets a handler, so a server does not register each
// connection's handlers on one shared emitter: every connection owns one,
// and its handlers go when it goes. 100,000 connections open, take a few
// lines and close, up to 32 at once, and the heap in use stays flat.
#include <vorlisk/emitter.h>

#include "heap_count.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <utility>

namespace {

inline constexpr vorlisk::Event<std::string> kLine{"line"};
inline constexpr vorlisk::Event<std::size_t> kReply{"reply"};
inline constexpr vorlisk::Event<> kClosing{"closing"};

// What all connections add to, shared by the server and every handler.
struct Totals {
  std::atomic<std::uint64_t> lines{0};
  std::atomic<std::uint64_t> replies{0};
  std::atomic<std::uint64_t> closed{0};
};

class Connection {
 public:
  Connection(int number, Totals& totals) : id(number) {
    // A raw pointer to the emitter, never its shared_ptr: a handler the
    // emitter keeps that held the emitter would keep it alive for ever, and
    // every handler and value with it. The raw pointer is safe because Close
    // waits for every task before the connection, and so the emitter, goes.
    vorlisk::EventEmitter* const self = events.get();
    // In order, so the byte count needs no lock; the reply is a task too.
    events->On(
        kLine,
        [this, self](const std::string& line) {
          bytes += line.size();
          self->Emit(kReply, bytes);
        },
        vorlisk::Delivery::kInOrder);
    events->On(kReply, [&totals](std::size_t /*bytes so far*/) { ++totals.replies; });
    // Runs once, when the connection closes: the one-shot is consumed then.
    events->Once(kClosing, [this, &totals] {
      totals.lines += lines;
      ++totals.closed;
    });
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  ~Connection() = default;

  void Receive(std::string line) {
    ++lines;
    events->Emit(kLine, std::move(line));
  }

  // True once no task of this connection is left, so that it may be freed.
  [[nodiscard]] bool Close() {
    events->EmitSync(kClosing);
    return events->WaitForTasks(std::chrono::seconds(10));
  }

  [[nodiscard]] int Id() const { return id; }

 private:
  int id;
  std::uint64_t lines = 0;
  // Written only by the in-order handler's runs, one at a time.
  std::size_t bytes = 0;
  // Declared last, so that it is released first; Close has already waited.
  std::shared_ptr<vorlisk::EventEmitter> events = vorlisk::NewEmitter();
};

constexpr int kConnections = 100'000;
constexpr int kFirstCheck = 10'000;
constexpr std::size_t kOpenAtOnce = 32;
constexpr int kLinesEach = 3;
// Room for what the library may keep between the two checks: the emission
// blocks that the emitting thread keeps for its next Emits, up to 512 of
// them idle (docs/lifetimes.md), and a few more workers' state. A connection
// left behind holds about 13 blocks, so 80 of the 90,000 left behind would
// exceed it.
constexpr std::int64_t kSlackBlocks = 1024;

// Closes every open connection and frees those whose tasks have all ended. A
// connection whose tasks outlive the wait is kept, never freed under them.
bool CloseAll(std::deque<std::unique_ptr<Connection>>& open) {
  bool allClosed = true;
  for (std::unique_ptr<Connection>& connection : open) {
    if (!connection->Close()) {
      std::printf("connection %d: tasks still running, kept\n", connection->Id());
      static_cast<void>(connection.release());
      allClosed = false;
    }
  }
  open.clear();
  return allClosed;
}

}  // namespace

int main() {
  Totals totals;
  std::deque<std::unique_ptr<Connection>> open;
  std::int64_t firstBlocks = 0;
  bool allClosed = true;
  for (int id = 1; id <= kConnections; ++id) {
    open.push_back(std::make_unique<Connection>(id, totals));
    for (int line = 0; line < kLinesEach; ++line) {
      open.back()->Receive("line " + std::to_string(line) + " of connection " + std::to_string(id));
    }
    if (open.size() == kOpenAtOnce) {
      allClosed = open.front()->Close() && allClosed;
      open.pop_front();
    }
    // The heap is compared with no connection open, so that the check sees
    // only what closed ones left behind.
    if (id == kFirstCheck) {
      allClosed = CloseAll(open) && allClosed;
      firstBlocks = HeapBlocksInUse();
    }
  }
  allClosed = CloseAll(open) && allClosed;
  const std::int64_t lastBlocks = HeapBlocksInUse();

  const auto expectedLines = static_cast<std::uint64_t>(kConnections) * kLinesEach;
  std::printf("%llu connections closed, %llu lines, %llu replies\n",
              static_cast<unsigned long long>(totals.closed.load()),
              static_cast<unsigned long long>(totals.lines.load()),
              static_cast<unsigned long long>(totals.replies.load()));
  std::printf("heap blocks in use: %lld after %d connections, %lld after %d\n",
              static_cast<long long>(firstBlocks), kFirstCheck, static_cast<long long>(lastBlocks),
              kConnections);
  const bool counted = totals.closed == static_cast<std::uint64_t>(kConnections) &&
                       totals.lines == expectedLines && totals.replies == expectedLines;
  const bool flat = lastBlocks <= firstBlocks + kSlackBlocks;
  if (!flat) {
    std::printf("the heap grew by more than %lld blocks\n", static_cast<long long>(kSlackBlocks));
  }
  return counted && flat && allClosed ? 0 : 1;
}
