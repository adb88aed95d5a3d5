# Checks that vorlisk::Typed refuses, at compile time and with its own
# message, the callables it cannot serve.
#   cmake -DCXX=... -DINCLUDE=... -DSTD=17|20 -DWORK=... -P typed_rejects.cmake
foreach(var CXX INCLUDE STD WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Pairs of a handler expression and a part of the message it must produce.
set(cases
  "[](std::string&) {}" "cannot take a value as T&,"
  "[](std::string&&) {}" "cannot take a value as T&&"
  "[](const char*) {}" "cannot take const char*"
  "[](auto) {}" "one fixed parameter list"
  "Overloaded{}" "one fixed parameter list"
  "&Overloaded::Member" "one fixed parameter list"
  "[owned = std::make_unique<int>()](int) {}" "needs a copyable callable"
  "[](const std::unique_ptr<int>&) {}" "type that cannot be copied could never match"
)

file(MAKE_DIRECTORY "${WORK}")
set(failures "")
list(LENGTH cases length)
math(EXPR last "${length} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR message_index "${index} + 1")
  list(GET cases ${index} handler)
  list(GET cases ${message_index} expected)
  set(source "${WORK}/reject_${index}.cpp")
  file(WRITE "${source}" "#include <memory>\n#include <vorlisk/emitter.h>\n"
    "struct Overloaded {\n  void operator()(int) const {}\n  void operator()(double) const {}\n"
    "  void Member(int) {}\n};\n"
    "vorlisk::Callback Make() { return vorlisk::Typed(${handler}); }\n")
  execute_process(COMMAND "${CXX}" -std=c++${STD} -fsyntax-only "-I${INCLUDE}" "${source}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(status EQUAL 0)
    string(APPEND failures "\n  ${handler}: compiled")
  elseif(NOT output MATCHES "static assertion failed|static_assert failed")
    string(APPEND failures "\n  ${handler}: failed without a static assertion:\n${output}")
  else()
    string(FIND "${output}" "${expected}" found)
    if(found EQUAL -1)
      string(APPEND failures "\n  ${handler}: no \"${expected}\" in:\n${output}")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "Typed accepted or misreported:${failures}")
endif()
