// The out-of-line half of vorlisk::Typed: the messages of its failures,
// kept here so that the header needs neither <cxxabi.h> nor string building.
#include <cxxabi.h>

#include <any>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>

#include "vorlisk/emitter.h"

namespace vorlisk::detail {
namespace {

// The name a reader writes, not the one the standard library spells out.
std::string TypeName(const std::type_info& type) {
  // Demangled, this would read as basic_string with its template arguments, so such types are
  // matched first.
  if (type == typeid(std::string)) {
    return "std::string";
  }
  if (type == typeid(std::string_view)) {
    return "std::string_view";
  }
  if (type == typeid(Value)) {
    return "std::any";
  }
  if (type == typeid(const char*)) {
    return "const char*";
  }
  int status = 0;
  // The demangler allocates with malloc, so the name goes back through std::free, even if copying
  // it throws.
  const std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  // On failure the mangled name stands in, so the message still names the type.
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string HeldName(const Value& value) {
  // An empty std::any reports its type as void, which would tell a reader little.
  if (!value.has_value()) {
    return "an empty Value";
  }
  // The pointer form of any_cast yields null for another type instead of throwing, so this branch
  // takes only a held const char* that is itself null.
  if (const auto* pointer = std::any_cast<const char*>(&value);
      pointer != nullptr && *pointer == nullptr) {
    return "a null const char*";
  }
  return TypeName(value.type());
}

std::string Values(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " value" : " values");
}

}  // namespace

void ThrowEmptyTyped() { throw std::invalid_argument("vorlisk: Typed was given an empty handler"); }

void ThrowTypedCount(std::size_t takes, std::size_t holds) {
  throw std::invalid_argument("vorlisk: a typed handler takes " + Values(takes) +
                              ", the list holds " + Values(holds));
}

// The position is printed as passed: 2 and 3 read "value 2 of 3".
void ThrowTypedMismatch(std::size_t position, std::size_t count, const std::type_info& takes,
                        const Value& holds) {
  throw std::invalid_argument("vorlisk: value " + std::to_string(position) + " of " +
                              std::to_string(count) + ": a typed handler takes " + TypeName(takes) +
                              ", the list holds " + HeldName(holds));
}

}  // namespace vorlisk::detail
