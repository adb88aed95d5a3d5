// Internal to the library: where an exception that escaped a task's handler
// goes.
#ifndef VORLISK_SRC_FAILURE_HOOK_H_
#define VORLISK_SRC_FAILURE_HOOK_H_

#include <exception>

namespace vorlisk::detail {

// Hands `failure` to the hook set by SetTaskFailureHandler, or discards it
// when none is set. Never throws.
void ReportTaskFailure(std::exception_ptr failure) noexcept;

}  // namespace vorlisk::detail

#endif  // VORLISK_SRC_FAILURE_HOOK_H_
