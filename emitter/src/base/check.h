// Internal to the library: checks of its own invariants, on in Debug and in
// the test and sanitizer builds (VORLISK_ASSERTIONS), compiled out
// otherwise, so that they cost the released library nothing.
#ifndef VORLISK_SRC_BASE_CHECK_H_
#define VORLISK_SRC_BASE_CHECK_H_

#ifndef VORLISK_ASSERTIONS
#define VORLISK_ASSERTIONS 0
#endif

namespace vorlisk::detail {

// Prints the broken invariant and where it was checked, then aborts.
[[noreturn]] void FailInvariant(const char* invariant, const char* file, int line) noexcept;

// For checks that walk a list: compiled out with the assertions.
inline constexpr bool kAssertions = VORLISK_ASSERTIONS != 0;

}  // namespace vorlisk::detail

// A macro, so that a release build evaluates nothing of `condition` and a
// failure names the line that checked it.
#if VORLISK_ASSERTIONS
#define VORLISK_ASSERT(condition, invariant) \
  ((condition) ? static_cast<void>(0)        \
               : ::vorlisk::detail::FailInvariant(invariant, __FILE__, __LINE__))
#else
#define VORLISK_ASSERT(condition, invariant) static_cast<void>(sizeof((condition) ? 1 : 0))
#endif

#endif  // VORLISK_SRC_BASE_CHECK_H_
