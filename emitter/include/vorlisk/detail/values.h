// Part of <vorlisk/emitter.h>, not to be included on its own: how the variadic
// forms of Emit and EmitSync turn their arguments into a ValueList.
#ifndef VORLISK_DETAIL_VALUES_H_
#define VORLISK_DETAIL_VALUES_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorlisk/detail/export.h"

namespace vorlisk::detail {

[[noreturn]] VORLISK_API void ThrowNullString();

// Turns one argument of the variadic Emit forms into a Value. Character
// pointers and views become owning strings so that no task can outlive the
// caller's buffer.
template <typename T>
Value ToValue(T&& value) {
  using Plain = std::remove_cv_t<std::remove_reference_t<T>>;
  if constexpr (std::is_array_v<Plain> &&
                std::is_same_v<std::remove_cv_t<std::remove_extent_t<Plain>>, char>) {
    if constexpr (std::extent_v<Plain> == 0) {
      // Of unknown bound (declared `extern char name[];`): a C string.
      return Value(std::string(value));
    } else {
      // A char array is read up to its first NUL, never past its end.
      const std::string_view whole(value, std::extent_v<Plain>);
      return Value(std::string(whole.substr(0, whole.find('\0'))));
    }
  } else if constexpr (std::is_pointer_v<Plain> &&
                       std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Plain>>, char>) {
    if (value == nullptr) {
      ThrowNullString();
    }
    return Value(std::string(value));
  } else if constexpr (std::is_same_v<Plain, std::string_view>) {
    return Value(std::string(value));
  } else {
    return Value(std::forward<T>(value));
  }
}

template <typename... Values>
ValueList MakeValueList(Values&&... values) {
  // Checked here, once for the whole list, so that a move-only value gives
  // this message instead of std::any's.
  constexpr bool kStorable = (std::is_copy_constructible_v<std::decay_t<Values>> && ...);
  static_assert(kStorable,
                "vorlisk::Emit and EmitSync store each value in a std::any, which holds only "
                "copy-constructible types: share a move-only value (a std::unique_ptr, say) "
                "through a std::shared_ptr instead");
  ValueList data;
  if constexpr (kStorable) {
    data.reserve(sizeof...(Values));
    (data.push_back(ToValue(std::forward<Values>(values))), ...);
  }
  return data;
}

// True when the arguments are one ValueList, which the list overloads take.
template <typename... Values>
inline constexpr bool kIsOneList = false;
template <typename V>
inline constexpr bool kIsOneList<V> =
    std::is_same_v<std::remove_cv_t<std::remove_reference_t<V>>, ValueList>;

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_VALUES_H_
