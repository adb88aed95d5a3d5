# Builds and runs tests/package/consumer against vorlisk.
#   cmake -DMODE=package|subdirectory|pkg-config|shared -DVORLISK_BUILD=... -DVORLISK_SOURCE=...
#         -DWORK=... -DGENERATOR=... -DCXX=... -DVERSION=... -P check_consumer.cmake
# The shared mode builds and installs a shared library of its own first.
foreach(var MODE VORLISK_SOURCE WORK GENERATOR CXX VERSION)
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
if(MODE STREQUAL "shared")
  run("${CMAKE_COMMAND}" -S "${VORLISK_SOURCE}" -B "${WORK}/library" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
      -DVORLISK_BUILD_TESTS=OFF -DVORLISK_BUILD_DEMO=OFF -DVORLISK_BUILD_BENCH=OFF
      -DVORLISK_BUILD_EXAMPLES=OFF)
  run("${CMAKE_COMMAND}" --build "${WORK}/library")
  run("${CMAKE_COMMAND}" --install "${WORK}/library" --prefix "${prefix}")
  # 0.x releases may break the ABI between minor versions: the soname
  # carries both.
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" major_minor "${VERSION}")
  file(GLOB_RECURSE library "${prefix}/*/libvorlisk.so.${VERSION}")
  if(NOT library)
    message(FATAL_ERROR "no libvorlisk.so.${VERSION} installed")
  endif()
  execute_process(COMMAND readelf -d "${library}" OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
  if(NOT dynamic MATCHES "Library soname: \\[libvorlisk\\.so\\.${major_minor}\\]")
    message(FATAL_ERROR "libvorlisk's soname is not libvorlisk.so.${major_minor}:\n${dynamic}")
  endif()
  set(MODE pkg-config)
elseif(NOT MODE STREQUAL "subdirectory")
  run("${CMAKE_COMMAND}" --install "${VORLISK_BUILD}" --prefix "${prefix}")
endif()
if(NOT MODE STREQUAL "subdirectory")
  file(GLOB_RECURSE license "${prefix}/*/LICENSE")
  if(NOT license)
    message(FATAL_ERROR "the install holds no LICENSE")
  endif()
endif()

if(MODE STREQUAL "package")
  run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK}/build" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" -DCONSUMER_MODE=package "-DCMAKE_PREFIX_PATH=${prefix}"
      "-DEXPECTED_VERSION=${VERSION}")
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
  if(NOT version STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config reports vorlisk ${version}, expected ${VERSION}")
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
