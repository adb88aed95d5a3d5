# Checks that what the header cannot serve fails to compile with one error,
# its own static assertion, and that the nearest forms that it can serve
# compile. CASES chooses the list: "names" (Typed's callables, the values
# and callables given with a name) or "keys" (the keys' types, handlers and
# values), so that the two run side by side.
#   cmake -DCXX=... -DINCLUDE=... -DSTD=17|20 -DCASES=names|keys -DWORK=... -P rejects.cmake
cmake_policy(VERSION 3.25)

foreach(var CXX INCLUDE STD CASES WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

# Pairs of an expression and a part of the message it must produce; an empty
# message means that the expression compiles.
set(names_cases
  "vorlisk::Typed([](std::string&) {})" "cannot take a value as T&,"
  "vorlisk::Typed([](std::string&&) {})" "cannot take a value as T&&"
  "vorlisk::Typed([](const char*) {})" "cannot take const char*"
  "vorlisk::Typed([](auto) {})" "one fixed parameter list"
  "vorlisk::Typed(Overloaded{})" "one fixed parameter list"
  "vorlisk::Typed(&Overloaded::Member)" "one fixed parameter list"
  "vorlisk::Typed([owned = std::make_unique<int>()](int) {})" "needs a copyable callable"
  "vorlisk::Typed([](const std::unique_ptr<int>&) {})" "type that cannot be copied could never match"
  "emitter.Emit(\"e\", std::make_unique<int>(1))" "holds only copy-constructible types: share"
  "emitter.EmitSync(\"e\", 1, std::make_unique<int>(1))" "holds only copy-constructible types: share"
  "emitter.EmitSync(\"e\", owned)" "holds only copy-constructible types: share"
  "emitter.Emit(\"e\", std::make_shared<int>(1), \"text\", owned.get()), emitter.EmitSync(\"e\", std::shared_ptr<int>(std::move(owned)))" ""
  # A callable given by name is taken as Typed takes it.
  "emitter.On(\"e\", [](auto, auto) {})" "one fixed parameter list"
  "emitter.Once(\"e\", [](std::string&) {})" "cannot take a value as T&,"
  "emitter.On(\"e\", [](int) {}), emitter.Once(\"e\", [](const std::string&, double) {}), emitter.On(\"e\", [](const vorlisk::ValueList&) {})" ""
  # The third argument: a Delivery for On, or where the runs go.
  "emitter.On(\"e\", [](int) {}, true)" "the third argument of On is a vorlisk::Delivery"
  "emitter.On(\"e\", vorlisk::Callback(), 1)" "the third argument of On is a vorlisk::Delivery"
  "emitter.On(\"e\", [](int) {}, [](vorlisk::Job) {})" "the third argument of On is a vorlisk::Delivery"
  "emitter.Once(\"e\", [](int) {}, vorlisk::Delivery::kInOrder)" "the third argument of Once is where"
  "emitter.On(\"e\", [](int) {}, vorlisk::Delivery::kInOrder), emitter.On(\"e\", [](const vorlisk::ValueList&) {}, vorlisk::Executor([](vorlisk::Job) {})), emitter.Once(\"e\", [](int) {}, vorlisk::Executor([](vorlisk::Job&&) {}))" ""
)
set(keys_cases
  # A key's types.
  "vorlisk::Event<int&>{\"e\"}" "cannot be a reference"
  "vorlisk::Event<const std::string&>{\"e\"}" "cannot be a reference"
  "vorlisk::Event<const int>{\"e\"}" "cannot be const or volatile"
  "vorlisk::Event<char[4]>{\"e\"}" "cannot be an array"
  "vorlisk::Event<void>{\"e\"}" "must be a value type"
  "vorlisk::Event<std::string_view>{\"e\"}" "cannot be std::string_view or a char pointer"
  "vorlisk::Event<int, const char*>{\"e\"}" "cannot be std::string_view or a char pointer"
  "vorlisk::Event<std::unique_ptr<int>>{\"e\"}" "copy-constructible types: share"
  # A refused key reports its types alone, wherever it is used.
  "emitter.On(vorlisk::Event<int, int&>{\"e\"}, [](int, int&) {}), emitter.EmitSync(vorlisk::Event<int, int&>{\"e\"}, 1)" "cannot be a reference"
  # Handlers given through a key.
  "emitter.On(kSaved, [](int, int) {})" "cannot be called with a const T& of each"
  "emitter.On(kSaved, [](const std::string&) {})" "cannot be called with a const T& of each"
  "emitter.On(kSaved, [](const std::string&, int, int) {})" "cannot be called with a const T& of each"
  "emitter.Once(kSaved, [](std::string&, int) {})" "cannot be called with a const T& of each"
  "emitter.On(kSaved, vorlisk::Callback([](const vorlisk::ValueList&) {}))" "cannot be called with a const T& of each"
  "emitter.On(kSaved, [owned = std::make_unique<int>()](const std::string&, int) {})" "a handler must be copyable"
  # Values given through a key.
  "emitter.EmitSync(kSaved, \"notes.txt\")" "exactly one value for each"
  "emitter.Emit(kSaved, \"notes.txt\", 1, 2)" "exactly one value for each"
  "emitter.EmitSync(kSaved, 1024, \"notes.txt\")" "does not convert to the event's parameter type"
  "emitter.Emit(kSaved, std::string_view(\"notes.txt\"), 1)" "does not convert to the event's parameter type"
  "emitter.On(kSaved, [](auto, const auto&) {}), emitter.Once(kSaved, [](std::string_view, long) {}), emitter.EmitSync(kSaved, \"notes.txt\", 'A'), emitter.Emit(kSaved, std::string(), 1)" ""
  # The third argument through a key.
  "emitter.Once(kSaved, [](const std::string&, int) {}, vorlisk::Delivery::kInOrder)" "the third argument of Once is where"
  "emitter.On(kSaved, [](const std::string&, int) {}, false)" "the third argument of On is a vorlisk::Delivery"
  "emitter.On(kSaved, [](int, int) {}, vorlisk::Executor([](vorlisk::Job) {}))" "cannot be called with a const T& of each"
  "emitter.On(kSaved, [](const std::string&, int) {}, vorlisk::Delivery::kInOrder), emitter.Once(kSaved, [](std::string_view, long) {}, vorlisk::Executor([](vorlisk::Job) {}))" ""
)

if(NOT DEFINED ${CASES}_cases)
  message(FATAL_ERROR "CASES is ${CASES}, not names or keys")
endif()
set(cases "${${CASES}_cases}")

file(MAKE_DIRECTORY "${WORK}")
set(failures "")
list(LENGTH cases length)
math(EXPR last "${length} - 1")
foreach(index RANGE 0 ${last} 2)
  math(EXPR message_index "${index} + 1")
  list(GET cases ${index} expression)
  list(GET cases ${message_index} expected)
  set(source "${WORK}/reject_${index}.cpp")
  file(WRITE "${source}" "#include <memory>\n#include <string>\n#include <string_view>\n"
    "#include <utility>\n#include <vorlisk/emitter.h>\n"
    "inline constexpr vorlisk::Event<std::string, int> kSaved{\"saved\"};\n"
    "struct Overloaded {\n  void operator()(int) const {}\n  void operator()(double) const {}\n"
    "  void Member(int) {}\n};\n"
    "void Make(vorlisk::EventEmitter& emitter, std::unique_ptr<int>& owned) {\n"
    "  (void)emitter;\n  (void)owned;\n  (void)${expression};\n}\n")
  execute_process(COMMAND "${CXX}" -std=c++${STD} -fsyntax-only "-I${INCLUDE}" "${source}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX MATCHALL "error:" errors "${output}")
  list(LENGTH errors error_count)
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      string(APPEND failures "\n  ${expression}: did not compile:\n${output}")
    endif()
  elseif(status EQUAL 0)
    string(APPEND failures "\n  ${expression}: compiled")
  elseif(NOT output MATCHES "static assertion failed|static_assert failed")
    string(APPEND failures "\n  ${expression}: failed without a static assertion:\n${output}")
  elseif(NOT error_count EQUAL 1)
    string(APPEND failures "\n  ${expression}: ${error_count} errors, not one:\n${output}")
  else()
    string(FIND "${output}" "${expected}" found)
    if(found EQUAL -1)
      string(APPEND failures "\n  ${expression}: no \"${expected}\" in:\n${output}")
    endif()
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "accepted or misreported:${failures}")
endif()
