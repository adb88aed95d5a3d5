/*
 * Slow path of Lock, entered once its first try_lock has failed.
 */
#include "base/library_mutex.h"

#include "platform/platform.h"

namespace vorlisk::detail {

void LibraryMutex::LockContended() {
  for (int attempt = 0; attempt < retriesBeforeSleeping; ++attempt) {
    CpuRelax();
    if (native.try_lock()) {
      return;
    }
  }
  // With zero retries, control comes straight here.
  native.lock();
}

}  // namespace vorlisk::detail
