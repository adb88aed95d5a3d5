/*
 * Throws std::invalid_argument for a null const char* given as a value.
 */
#include <stdexcept>

#include "vorlisk/emitter.h"

namespace vorlisk::detail {

void ThrowNullString() {
  throw std::invalid_argument("vorlisk: a null const char* cannot be emitted as a value");
}

}  // namespace vorlisk::detail
