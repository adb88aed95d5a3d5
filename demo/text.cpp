/*
 * Renders type-erased values as text for output lines. TextForm probes a value for one exact
 * stored type after another and falls back to a placeholder when no probe matches. Both join
 * functions build on it and differ in where they put spaces; JoinText also consults IsString about
 * neighbours. No state is kept between calls.
 */
#include "text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>

namespace {

// The pointer form of any_cast yields null on a mismatch instead of throwing. The match is exact:
// a stored int is not found as a long.
template <typename T>
const T* As(const vorlisk::Value& value) {
  return std::any_cast<T>(&value);
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  // The demangler allocates its result with malloc, so free has to release it.
  const std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

template <typename T>
bool AppendNumber(const vorlisk::Value& value, std::string& out) {
  const T* number = As<T>(value);
  if (number == nullptr) {
    return false;
  }
  if constexpr (std::is_floating_point_v<T>) {
    // A stream prints 0.5 as "0.5", where std::to_string would give "0.500000"; its default
    // precision keeps six significant digits.
    std::ostringstream stream;
    stream << *number;
    out += stream.str();
  } else {
    out += std::to_string(*number);
  }
  return true;
}

template <typename... Numbers>
bool AppendAnyNumber(const vorlisk::Value& value, std::string& out) {
  return (AppendNumber<Numbers>(value, out) || ...);
}

}  // namespace

// Goes by the stored type alone, so a null char pointer counts too.
bool IsString(const vorlisk::Value& value) {
  return As<std::string>(value) != nullptr || As<const char*>(value) != nullptr ||
         As<char*>(value) != nullptr || As<std::string_view>(value) != nullptr;
}

std::string TextForm(const vorlisk::Value& value) {
  if (const auto* text = As<std::string>(value)) {
    return *text;
  }
  if (const auto* view = As<std::string_view>(value)) {
    return std::string(*view);
  }
  if (const auto* chars = As<const char*>(value)) {
    return *chars != nullptr ? std::string(*chars) : std::string("<null>");
  }
  if (const auto* chars = As<char*>(value)) {
    return *chars != nullptr ? std::string(*chars) : std::string("<null>");
  }
  if (const auto* flag = As<bool>(value)) {
    return *flag ? "true" : "false";
  }
  std::string out;
  if (AppendAnyNumber<int, long, long long, unsigned, unsigned long, unsigned long long, short,
                      unsigned short, float, double, long double>(value, out)) {
    return out;
  }
  if (const auto* character = As<char>(value)) {
    return std::string(1, *character);
  }
  // An empty value reports its type as void, so without this test it would print as "<void>".
  if (!value.has_value()) {
    return "<empty>";
  }
  return "<" + TypeName(value.type()) + ">";
}

std::string JoinLine(const vorlisk::ValueList& values) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    line += TextForm(values[i]);
  }
  return line;
}

std::string JoinText(const vorlisk::ValueList& values) {
  std::string text;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // For example, 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !IsString(values[i - 1]) && !IsString(values[i])) {
      text += ' ';
    }
    text += TextForm(values[i]);
  }
  return text;
}
