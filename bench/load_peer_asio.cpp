// Boost.Asio under load: each handler is posted into one thread_pool with a
// thread per core the process may use.
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <memory>

#include "cores.h"
#include "load_harness.h"

namespace vorlisk_bench {
namespace {

struct AsioPost {
  void operator()(const Callback& handler, const std::shared_ptr<const ValueList>& data) const {
    boost::asio::post(Pool(), [handler, data] { handler(*data); });
  }

  // Never destroyed: the pool's destructor joins its threads, and after a
  // blocked row timed out they may still be draining when the process exits.
  static boost::asio::thread_pool& Pool() {
    static auto* const pool =
        new boost::asio::thread_pool(static_cast<std::size_t>(AllowedCores()));
    return *pool;
  }
};

[[maybe_unused]] const bool kAsio = AddLoadSubject(MakeLoadSubject<AsyncTable<AsioPost>>("asio"));

}  // namespace
}  // namespace vorlisk_bench
