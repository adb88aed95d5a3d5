/*
 * Reads the steady clock as a nanosecond count since its epoch.
 */
#include "platform/clock.h"

namespace vorlisk::detail {

std::int64_t NowNanos() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace vorlisk::detail
