// Part of <vorlisk/emitter.h>, not to be included on its own: how the two
// kinds of task failure hook are told apart.
#ifndef VORLISK_DETAIL_FAILURE_H_
#define VORLISK_DETAIL_FAILURE_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <exception>
#include <functional>
#include <type_traits>

#include "vorlisk/detail/export.h"

namespace vorlisk {

struct TaskFailure;

}  // namespace vorlisk

namespace vorlisk::detail {

// Every hook is kept in this one form; one of std::exception_ptr is adapted.
using TaskFailureHook = std::function<void(const TaskFailure&)>;

// A callable for the TaskFailure overload. One that can also take a
// std::exception_ptr (a generic lambda) keeps going to the older overload,
// as it did before this one existed; `{}` and `nullptr` deduce nothing here
// and go there too, so neither is ambiguous. The exception is asked about
// first, and the conjunction stops there, so that a generic lambda's body
// is never instantiated with a TaskFailure, which it may not compile with.
template <typename F>
inline constexpr bool kTakesTaskFailure =
    std::conjunction_v<std::negation<std::is_invocable<std::decay_t<F>&, std::exception_ptr>>,
                       std::is_invocable<std::decay_t<F>&, const TaskFailure&>>;

// The process-wide hook; an empty one unsets it.
VORLISK_API void SetProcessFailureHook(TaskFailureHook hook);

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_FAILURE_H_
