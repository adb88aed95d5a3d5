/*
 * Retries a contended lock a bounded number of times before blocking in the native mutex.
 */
#include "library_mutex.h"

#include "thread_wait.h"

namespace vorlisk::detail {

void LibraryMutex::LockContended() {
  // With zero retries, control goes straight to the blocking lock.
  for (int attempt = 0; attempt < retriesBeforeSleeping; ++attempt) {
    CpuRelax();
    if (native.try_lock()) {
      return;
    }
  }
  native.lock();
}

}  // namespace vorlisk::detail
