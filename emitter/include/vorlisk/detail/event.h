// Part of <vorlisk/emitter.h>, not to be included on its own: the machinery
// of vorlisk::Event, which types a key may carry, the callable stored for a
// handler given through one, and how its values are converted and stored.
#ifndef VORLISK_DETAIL_EVENT_H_
#define VORLISK_DETAIL_EVENT_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "vorlisk/detail/typed.h"
#include "vorlisk/detail/values.h"

namespace vorlisk::detail {

template <typename T>
inline constexpr bool kIsCharPointer =
    std::is_pointer_v<T>&& std::is_same_v<std::remove_cv_t<std::remove_pointer_t<T>>, char>;

// Why a type cannot be one of an event's types. Only the first fault of a
// key is reported, so that a key with several prints one message.
enum class EventTypeFault {
  kNone,
  kReference,
  kQualified,
  kArray,
  kNotObject,
  kView,
  kNotCopyable
};

template <typename T>
constexpr EventTypeFault FaultOf() {
  if constexpr (std::is_reference_v<T>) {
    return EventTypeFault::kReference;
  } else if constexpr (std::is_const_v<T> || std::is_volatile_v<T>) {
    return EventTypeFault::kQualified;
  } else if constexpr (std::is_array_v<T>) {
    return EventTypeFault::kArray;
  } else if constexpr (!std::is_object_v<T>) {
    return EventTypeFault::kNotObject;
  } else if constexpr (std::is_same_v<T, std::string_view> || kIsCharPointer<T>) {
    return EventTypeFault::kView;
  } else if constexpr (!std::is_copy_constructible_v<T>) {
    return EventTypeFault::kNotCopyable;
  } else {
    return EventTypeFault::kNone;
  }
}

template <typename... Args>
constexpr EventTypeFault FirstFault() {
  EventTypeFault first = EventTypeFault::kNone;
  // The fold stops at the first type with a fault.
  static_cast<void>((((first = FaultOf<Args>()) != EventTypeFault::kNone) || ...));
  return first;
}

// A base of Event<Args...>, so that naming a key checks its types once.
template <typename... Args>
struct EventTypes {
  static constexpr EventTypeFault kFault = FirstFault<Args...>();
  static constexpr bool kValid = kFault == EventTypeFault::kNone;

  static_assert(kFault != EventTypeFault::kReference,
                "vorlisk::Event: a parameter type cannot be a reference, since an emission "
                "stores its values: name the value's type (a handler may still take const T&)");
  static_assert(kFault != EventTypeFault::kQualified,
                "vorlisk::Event: a parameter type cannot be const or volatile: name the plain "
                "type (a handler may still take const T&)");
  static_assert(kFault != EventTypeFault::kArray,
                "vorlisk::Event: a parameter type cannot be an array: name a std::array, "
                "std::vector or std::string");
  static_assert(kFault != EventTypeFault::kNotObject,
                "vorlisk::Event: a parameter type must be a value type, not void or a function "
                "type (a function pointer is one)");
  static_assert(kFault != EventTypeFault::kView,
                "vorlisk::Event: a parameter type cannot be std::string_view or a char pointer, "
                "which would point into the caller's buffer after Emit returns: name "
                "std::string (a handler may still take std::string_view)");
  static_assert(kFault != EventTypeFault::kNotCopyable,
                "vorlisk::Event: a Value holds only copy-constructible types: share a move-only "
                "value (a std::unique_ptr, say) through a std::shared_ptr");
};

// Whether a handler of Event<Args...> can take each value as the list holds
// it: as const Args&, converted from there as a call's arguments would be.
template <typename Handler, typename... Args>
inline constexpr bool kTakesEventValues = std::is_invocable_v<Handler&, const Args&...>;

// Whether On(name, f) and Once(name, f) take f as Typed(f) would: the name is
// a name, and f is no Callback. The conjunction stops at the first false, so
// a key never reaches the second question.
template <typename Name, typename F>
inline constexpr bool kTakesTypedByName =
    std::conjunction_v<std::is_convertible<Name&&, std::string_view>,
                       std::negation<std::is_convertible<F&&, Callback>>>;

// The callable stored for a handler given through a key. It checks each list
// as Typed does, since raw emissions may put other values under the name,
// and calls the handler itself, with no adaptor in between.
template <typename... Args, typename F>
Callback KeyHandler(F&& handler) {
  using Handler = std::decay_t<F>;
  constexpr bool kTakes = kTakesEventValues<Handler, Args...>;
  // A key whose types were refused has reported that already.
  if constexpr (EventTypes<Args...>::kValid) {
    static_assert(kTakesEventValues<Handler, Args...>,
                  "vorlisk::Event: the handler cannot be called with a const T& of each of the "
                  "event's types, which the compiler names in this assertion's condition: it "
                  "takes other types, another number of them, or a T&; a Callback goes by "
                  "name, as On(key.Name(), callback)");
    static_assert(!kTakes || std::is_copy_constructible_v<Handler>,
                  "vorlisk::Event: a handler must be copyable, since a Callback is copyable");
  }
  if constexpr (EventTypes<Args...>::kValid && kTakes && std::is_copy_constructible_v<Handler>) {
    Handler stored(std::forward<F>(handler));
    if constexpr (std::is_pointer_v<Handler> || kIsStdFunction<Handler>) {
      if (!stored) {
        return {};  // refused by the registration, as an empty Callback is
      }
    }
    return CheckedCallback<ParamList<Args...>>(std::move(stored));
  } else {
    return {};  // Never reached: an assertion has failed.
  }
}

// One value given through a key, converted to its type T as a function's
// argument would be and stored as a T. A C string bound for a std::string is
// read as the name-based forms read it: an array up to its first NUL, a null
// pointer refused.
template <typename T, typename V>
Value ToKeyValue(V&& value) {
  using Plain = std::remove_cv_t<std::remove_reference_t<V>>;
  constexpr bool kCharArray =
      std::is_array_v<Plain> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<Plain>>, char>;
  // A Value, like a C string bound for a std::string, is stored as the
  // name-based forms store it: no view into the caller's buffer.
  constexpr bool kAsByName = std::is_same_v<T, Value> || (std::is_same_v<T, std::string> &&
                                                          (kIsCharPointer<Plain> || kCharArray));
  if constexpr (std::is_same_v<T, std::string> && std::is_same_v<Plain, std::nullptr_t>) {
    return ToValue(static_cast<const char*>(nullptr));
  } else if constexpr (kAsByName) {
    return ToValue(std::forward<V>(value));
  } else if constexpr (std::is_same_v<Plain, T>) {
    return Value(std::forward<V>(value));
  } else {
    T converted = std::forward<V>(value);
    return Value(std::move(converted));
  }
}

// Whether each value converts to the type at its position; asked only once
// the count is right.
template <typename Types, typename... Values>
inline constexpr bool kValuesConvert = false;
template <typename... Args, typename... Values>
inline constexpr bool kValuesConvert<ParamList<Args...>, Values...> =
    (std::is_convertible_v<Values, Args> && ...);

// The list of an emission through a key: one value per type, each stored as
// exactly its type, so that raw handlers read it with std::any_cast<T>.
template <typename... Args, typename... Values>
ValueList KeyValues(Values&&... values) {
  ValueList data;
  if constexpr (EventTypes<Args...>::kValid) {
    constexpr bool kCount = sizeof...(Values) == sizeof...(Args);
    static_assert(kCount,
                  "vorlisk::Event: Emit and EmitSync through a key take exactly one value for "
                  "each of the event's parameter types");
    if constexpr (kCount) {
      static_assert(kValuesConvert<ParamList<Args...>, Values&&...>,
                    "vorlisk::Event: a value does not convert to the event's parameter type at "
                    "its position, as it would not for a function's argument (a "
                    "std::string_view needs std::string(view))");
      if constexpr (kValuesConvert<ParamList<Args...>, Values&&...>) {
        data.reserve(sizeof...(Args));
        (data.push_back(ToKeyValue<Args>(std::forward<Values>(values))), ...);
      }
    }
  }
  return data;
}

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_EVENT_H_
