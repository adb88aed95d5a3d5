# check_consumer.cmake's shared mode on Windows: the library built and
# installed as a DLL with its import library, the DLL exporting what the
# public header declares and nothing of the inside, and then the package
# mode's consumer, which finds the DLL through WINEPATH.
install_library("${WORK}/library" "${prefix}" -DBUILD_SHARED_LIBS=ON)
file(GLOB dll "${prefix}/bin/libvorlisk*.dll")
file(GLOB_RECURSE import "${prefix}/*/libvorlisk*.dll.a")
if(NOT dll OR NOT import)
  message(FATAL_ERROR "no DLL ('${dll}') or import library ('${import}') installed")
endif()
string(REGEX REPLACE "g\\+\\+(-posix)?$" "objdump" objdump "${CXX}")
execute_process(COMMAND "${objdump}" -p "${dll}" OUTPUT_VARIABLE table COMMAND_ERROR_IS_FATAL ANY)
# One of each kind the header declares: a free function, a member of the
# emitter, a function of detail/, a member of the loop.
foreach(symbol _ZN7vorlisk10NewEmitterEv _ZN7vorlisk12EventEmitter12WaitForTasksEv
    _ZN7vorlisk6detail15ThrowNullStringEv _ZN7vorlisk4Loop10RunPendingEv)
  if(NOT table MATCHES "[ \t]${symbol}\n")
    message(FATAL_ERROR "${dll} does not export ${symbol}:\n${table}")
  endif()
endforeach()
if(table MATCHES "TaskRunner|WaitOnWord")
  message(FATAL_ERROR "${dll} exports the library's internals:\n${table}")
endif()
set(ENV{WINEPATH} "${prefix}/bin")
set(MODE package)
