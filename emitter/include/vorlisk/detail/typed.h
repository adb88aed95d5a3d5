// Part of <vorlisk/emitter.h>, not to be included on its own: the machinery
// of vorlisk::Typed.
#ifndef VORLISK_DETAIL_TYPED_H_
#define VORLISK_DETAIL_TYPED_H_

#ifndef VORLISK_EMITTER_H_
#error "include <vorlisk/emitter.h>, not the headers of vorlisk/detail"
#endif

#include <any>
#include <cstddef>
#include <functional>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "vorlisk/detail/export.h"

namespace vorlisk::detail {

// What a callable takes, and how each parameter finds its value in a list.
template <typename... Params>
struct ParamList {};

// Known only for a callable with one fixed parameter list.
template <typename F, typename = void>
struct Signature {
  static constexpr bool kKnown = false;
};
template <typename R, typename... A>
struct Signature<R (*)(A...), void> {
  static constexpr bool kKnown = true;
  using Params = ParamList<A...>;
};
template <typename R, typename... A>
struct Signature<R (*)(A...) noexcept, void> : Signature<R (*)(A...)> {};

template <typename Member>
struct CallOperator {
  static constexpr bool kKnown = false;
};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct CallOperator<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

// A lambda, a std::function or another function object whose call operator
// is neither a template nor overloaded.
template <typename F>
struct Signature<F, std::void_t<decltype(&F::operator())>>
    : CallOperator<decltype(&F::operator())> {};

// True for a std::function or a class derived from one, which may be empty.
template <typename R, typename... A>
std::true_type FunctionBase(const std::function<R(A...)>* function);
std::false_type FunctionBase(const void* other);
template <typename F>
inline constexpr bool kIsStdFunction =
    decltype(FunctionBase(static_cast<const F*>(nullptr)))::value;

[[noreturn]] VORLISK_API void ThrowEmptyTyped();
[[noreturn]] VORLISK_API void ThrowTypedCount(std::size_t takes, std::size_t holds);
[[noreturn]] VORLISK_API void ThrowTypedMismatch(std::size_t position, std::size_t count,
                                                 const std::type_info& takes, const Value& holds);

// How a parameter of type P is found in a Value: Fetch checks the value and
// returns what Pass then hands to the handler, so that every value is
// checked, in order, before the handler runs.
template <typename P>
struct TypedParam {
  using Plain = std::remove_cv_t<std::remove_reference_t<P>>;
  static constexpr bool kNoMutableReference =
      !std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>;
  static constexpr bool kNoRvalueReference = !std::is_rvalue_reference_v<P>;
  static constexpr bool kNoCString =
      !std::is_pointer_v<Plain> ||
      !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<Plain>>, char>;
  static constexpr bool kCopyable = std::is_copy_constructible_v<Plain>;
  static constexpr bool kAllowed =
      kNoMutableReference && kNoRvalueReference && kNoCString && kCopyable;

  static_assert(kNoMutableReference,
                "vorlisk::Typed: a handler cannot take a value as T&, since every handler of "
                "an emission shares one immutable list; take const T& or T");
  static_assert(kNoRvalueReference,
                "vorlisk::Typed: a handler cannot take a value as T&&, since every handler of "
                "an emission shares one immutable list; take const T& or T");
  static_assert(kNoCString,
                "vorlisk::Typed: a handler cannot take const char*, since Emit and EmitSync "
                "store strings as std::string; take std::string_view or const std::string&");
  static_assert(kCopyable,
                "vorlisk::Typed: a Value holds only copyable types, so a parameter of a type "
                "that cannot be copied could never match");

  using Held = const Plain*;

  static Held Fetch(const Value& value, std::size_t position, std::size_t count) {
    if (const auto* held = std::any_cast<Plain>(&value)) {
      return held;
    }
    ThrowTypedMismatch(position, count, typeid(Plain), value);
  }
  static const Plain& Pass(Held held) noexcept { return *held; }
};

// Takes any value, unchecked. (A parameter list holds no top-level const:
// `const Value` is `Value` there.)
struct TypedAny {
  static constexpr bool kAllowed = true;
  using Held = const Value*;
  static Held Fetch(const Value& value, std::size_t /*position*/, std::size_t /*count*/) noexcept {
    return &value;
  }
  static const Value& Pass(Held held) noexcept { return *held; }
};
template <>
struct TypedParam<Value> : TypedAny {};
template <>
struct TypedParam<const Value&> : TypedAny {};

// Views the stored std::string, or a view or C string placed in a ready list.
struct TypedView {
  static constexpr bool kAllowed = true;
  using Held = std::string_view;
  static Held Fetch(const Value& value, std::size_t position, std::size_t count) {
    if (const auto* text = std::any_cast<std::string>(&value)) {
      return *text;
    }
    if (const auto* view = std::any_cast<std::string_view>(&value)) {
      return *view;
    }
    if (const auto* pointer = std::any_cast<const char*>(&value);
        pointer != nullptr && *pointer != nullptr) {
      return *pointer;
    }
    ThrowTypedMismatch(position, count, typeid(std::string_view), value);
  }
  static Held Pass(Held held) noexcept { return held; }
};
template <>
struct TypedParam<std::string_view> : TypedView {};
template <>
struct TypedParam<const std::string_view&> : TypedView {};

template <typename F, typename... Params, std::size_t... Index>
void CallTyped(F& handler, const ValueList& values, ParamList<Params...> /*params*/,
               std::index_sequence<Index...> /*indices*/) {
  // A refused parameter has failed its assertion already; the call is left
  // out so that the compiler reports nothing else.
  if constexpr ((TypedParam<Params>::kAllowed && ...)) {
    constexpr std::size_t kCount = sizeof...(Params);
    if (values.size() != kCount) {
      ThrowTypedCount(kCount, values.size());
    }
    // A braced list is evaluated left to right: the first wrong value is the
    // one reported.
    [[maybe_unused]] const std::tuple<typename TypedParam<Params>::Held...> held{
        TypedParam<Params>::Fetch(values[Index], Index + 1, kCount)...};
    static_cast<void>(handler(TypedParam<Params>::Pass(std::get<Index>(held))...));
  }
}

template <typename F, typename... Params>
void CallTyped(F& handler, const ValueList& values, ParamList<Params...> params) {
  CallTyped(handler, values, params, std::index_sequence_for<Params...>{});
}

// The Callback stored for a checked handler, by Typed and through a key
// alike: it checks each list against Params and calls the handler itself.
template <typename Params, typename Handler>
Callback CheckedCallback(Handler handler) {
  return [handler = std::move(handler)](const ValueList& values) mutable {
    CallTyped(handler, values, Params{});
  };
}

}  // namespace vorlisk::detail

#endif  // VORLISK_DETAIL_TYPED_H_
