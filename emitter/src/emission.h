// Internal to the library: what the tasks of one emission share.
#ifndef VORLISK_SRC_EMISSION_H_
#define VORLISK_SRC_EMISSION_H_

#include <utility>

#include "task_count.h"
#include "vorlisk/emitter.h"

namespace vorlisk::detail {

// What the tasks of one emission share. The values are declared last so they
// are destroyed first: the count learns of the emission's end only after
// every task's handler, its failure hook call and the values are gone.
struct Emission {
  explicit Emission(ValueList list) noexcept : values(std::move(list)) {}

  CountedEmission counted;
  ValueList values;
};

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_EMISSION_H_
