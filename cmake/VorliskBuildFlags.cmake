# Flags for vorlisk's own targets. Everything goes in PRIVATE, so none of it
# reaches the exported vorlisk::emitter.
set(VORLISK_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND VORLISK_WARNING_FLAGS -Wthread-safety -Wthread-safety-beta)
endif()
if(VORLISK_WERROR)
  list(APPEND VORLISK_WARNING_FLAGS -Werror)
endif()

set(VORLISK_SANITIZER_FLAGS "")
if(VORLISK_SANITIZE)
  set(VORLISK_SANITIZER_FLAGS -fsanitize=${VORLISK_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
endif()

function(vorlisk_target_flags target)
  target_compile_options(${target} PRIVATE ${VORLISK_WARNING_FLAGS} ${VORLISK_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${VORLISK_SANITIZER_FLAGS})
endfunction()
