// Boost.Asio under load: each handler is posted into one thread_pool with a
// thread per core the process may use; an in-order handler is posted to a
// strand of that pool of its own, asio's way of running one at a time.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cores.h"
#include "load_harness.h"

namespace vorlisk_bench {
namespace {

// Never destroyed: the pool's destructor joins its threads, and after a
// blocked row timed out they may still be draining when the process exits.
boost::asio::thread_pool& Pool() {
  static auto* const pool = new boost::asio::thread_pool(static_cast<std::size_t>(AllowedCores()));
  return *pool;
}

struct AsioPost {
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) const {
    boost::asio::post(Pool(), [handler, data] { handler(*data); });
  }
};

// AsyncTable's table, with a strand per in-order registration: each emission
// posts one closure to it.
class AsioStrandTable {
 public:
  void On(std::string_view event, Callback callback) {
    Add(event, Registered{std::move(callback), std::nullopt});
  }
  void OnInOrder(std::string_view event, Callback callback) {
    Add(event, Registered{std::move(callback), boost::asio::make_strand(Pool())});
  }

  template <typename... Values>
  void Fire(std::string_view event, Values&&... values) {
    const auto data =
        std::make_shared<const ValueList>(MakeValues(std::forward<Values>(values)...));
    const std::scoped_lock guard(mutex_);
    if (const auto found = callbacks_.find(event); found != callbacks_.end()) {
      for (const Registered& entry : found->second) {
        if (entry.strand) {
          boost::asio::post(*entry.strand, [handler = entry.handler, data] { handler(*data); });
        } else {
          AsioPost()(entry.handler, data);
        }
      }
    }
  }

 private:
  using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;
  struct Registered {
    Callback handler;
    std::optional<Strand> strand;
  };

  void Add(std::string_view event, Registered entry) {
    const std::scoped_lock guard(mutex_);
    auto found = callbacks_.find(event);
    if (found == callbacks_.end()) {
      found = callbacks_.emplace(std::string(event), std::vector<Registered>()).first;
    }
    found->second.push_back(std::move(entry));
  }

  std::mutex mutex_;
  NameMap<std::vector<Registered>> callbacks_;
};

// The same trivial handler as a closure posted to an io_context that a
// thread of the bench runs: asio's way of running handlers on a thread of
// the program's.
class AsioDrain {
 public:
  explicit AsioDrain(Probe* probe)
      : counted(probe), work(boost::asio::make_work_guard(io)), runner([this] { io.run(); }) {}
  ~AsioDrain() {
    work.reset();
    runner.join();
  }
  AsioDrain(const AsioDrain&) = delete;
  AsioDrain& operator=(const AsioDrain&) = delete;
  AsioDrain(AsioDrain&&) = delete;
  AsioDrain& operator=(AsioDrain&&) = delete;

  void Send() {
    boost::asio::post(io,
                      [probe = counted] { probe->done.fetch_add(1, std::memory_order_release); });
  }

 private:
  Probe* counted;
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  // Ends once the guard is reset and the queue is empty; joined by the destructor.
  std::thread runner;
};

LoadSubject MakeAsioSubject() {
  LoadSubject subject = MakeLoadSubject<AsyncTable<AsioPost>>("asio");
  subject.runs.at(static_cast<std::size_t>(LoadCase::kInOrder100k)) =
      RowOf<AsioStrandTable, LoadCase::kInOrder100k>();
  subject.runs.at(static_cast<std::size_t>(LoadCase::kDrain200k)) =
      RowOf<AsioDrain, LoadCase::kDrain200k>();
  return subject;
}

[[maybe_unused]] const bool kAsio = AddLoadSubject(MakeAsioSubject());

}  // namespace
}  // namespace vorlisk_bench
