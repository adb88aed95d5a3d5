/*
 * Ends the process when a VORLISK_ASSERT condition is false, naming the check on stderr first.
 */
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

namespace vorlisk::detail {

void FailInvariant(const char* invariant, const char* file, int line) noexcept {
  std::fprintf(stderr, "vorlisk: invariant broken: %s (%s:%d)\n", invariant, file, line);
  std::abort();
}

}  // namespace vorlisk::detail
