# Builds and runs tests/package/consumer against vorlisk.
#   cmake -DMODE=package|subdirectory|pkg-config -DVORLISK_BUILD=... -DVORLISK_SOURCE=...
#         -DWORK=... -DGENERATOR=... -DCXX=... -P check_consumer.cmake
foreach(var MODE VORLISK_SOURCE WORK GENERATOR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${shown}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
set(consumer "${VORLISK_SOURCE}/tests/package/consumer")
set(prefix "${WORK}/prefix")
if(NOT MODE STREQUAL "subdirectory")
  run("${CMAKE_COMMAND}" --install "${VORLISK_BUILD}" --prefix "${prefix}")
endif()

if(MODE STREQUAL "package")
  run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK}/build" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DCONSUMER_MODE=package "-DCMAKE_PREFIX_PATH=${prefix}")
  run("${CMAKE_COMMAND}" --build "${WORK}/build")
  run("${WORK}/build/consumer")
elseif(MODE STREQUAL "subdirectory")
  run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK}/build" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DCONSUMER_MODE=subdirectory
      "-DVORLISK_SOURCE_DIR=${VORLISK_SOURCE}")
  run("${CMAKE_COMMAND}" --build "${WORK}/build")
  run("${WORK}/build/consumer")
elseif(MODE STREQUAL "pkg-config")
  find_program(PKG_CONFIG pkg-config REQUIRED)
  file(GLOB_RECURSE pcfile "${prefix}/*/vorlisk.pc")
  get_filename_component(pcdir "${pcfile}" DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} "${pcdir}")
  execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs vorlisk
                  OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${PKG_CONFIG}" --modversion vorlisk
                  OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT version STREQUAL "0.1.0")
    message(FATAL_ERROR "pkg-config reports vorlisk ${version}, expected 0.1.0")
  endif()
  execute_process(COMMAND "${PKG_CONFIG}" --variable=libdir vorlisk
                  OUTPUT_VARIABLE libdir OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # The rpath lets a shared build run from the temporary prefix.
  run("${CXX}" -std=c++17 "${consumer}/main.cpp" -o "${WORK}/consumer" ${flags}
      "-Wl,-rpath,${libdir}")
  run("${WORK}/consumer")
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
