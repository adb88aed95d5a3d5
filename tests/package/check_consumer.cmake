# Builds and runs tests/package/consumer against vorlisk.
#   cmake -DMODE=package|subdirectory|pkg-config|shared|no-gtest -DVORLISK_BUILD=...
#         -DVORLISK_SOURCE=... -DWORK=... -DGENERATOR=... -DCXX=... -DVERSION=...
#         -P check_consumer.cmake
# The shared and no-gtest modes build and install a library of their own first.
# EMULATOR, when not empty, is the command that runs the consumer (words split
# at spaces; a cross build's). CXX_FLAGS and LINK_FLAGS, the build's own
# (-stdlib=libc++, say), are passed on to every build here, so that the
# consumer and the library share a standard library. TOOLCHAIN, a cross
# build's toolchain file, reaches every configure; EXE_SUFFIX names programs.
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

separate_arguments(emulator UNIX_COMMAND "${EMULATOR}")
set(flags_of_build "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    "-DCMAKE_SHARED_LINKER_FLAGS=${LINK_FLAGS}")
if(TOOLCHAIN)
  list(APPEND flags_of_build "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
separate_arguments(direct_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")

file(REMOVE_RECURSE "${WORK}")
set(consumer "${VORLISK_SOURCE}/tests/package/consumer")
set(prefix "${WORK}/prefix")
if(MODE STREQUAL "shared" AND EXE_SUFFIX STREQUAL ".exe")
  include("${CMAKE_CURRENT_LIST_DIR}/check_dll.cmake")
elseif(MODE STREQUAL "shared")
  run("${CMAKE_COMMAND}" -S "${VORLISK_SOURCE}" -B "${WORK}/library" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" ${flags_of_build} -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON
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
elseif(MODE STREQUAL "no-gtest")
  # A machine without GoogleTest (nor Google Benchmark) builds and installs
  # the library; the configure says once that the tests are skipped, and why.
  set(library "${WORK}/library")
  function(configure expect_status expect_line)
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${VORLISK_SOURCE}" -B "${library}"
        -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}" ${flags_of_build}
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
        -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON ${ARGN}
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    string(REPLACE ";" " " shown "${ARGN}")
    if(NOT (status EQUAL 0) STREQUAL (expect_status EQUAL 0))
      message(FATAL_ERROR "configure ${shown}: status ${status}, expected ${expect_status}:\n${output}")
    endif()
    # An error's text is wrapped by CMake; a status line is printed as it is.
    if(NOT status EQUAL 0)
      string(REGEX REPLACE "[ \n]+" " " output "${output}")
    endif()
    string(REGEX MATCHALL "[^\n]*(GoogleTest|GTest)[^\n]*" lines "${output}")
    list(LENGTH lines count)
    if(NOT count EQUAL 1 OR NOT lines MATCHES "${expect_line}")
      message(FATAL_ERROR "configure ${shown}: not one line \"${expect_line}\":\n${output}")
    endif()
  endfunction()
  set(reason "GoogleTest with GoogleMock not found \\(scripts/install-deps.sh installs them\\)")
  configure(0 "-- vorlisk: tests skipped: ${reason}")
  run("${CMAKE_COMMAND}" --build "${library}")
  run("${CMAKE_COMMAND}" --install "${library}" --prefix "${prefix}")
  if(EXISTS "${library}/tests")
    message(FATAL_ERROR "tests were configured without GoogleTest")
  endif()
  # Asked for, on the same tree, the tests need it; unasked again, they are skipped.
  configure(1 "tests asked for, but ${reason}" -DBUILD_TESTING=ON)
  configure(1 "tests asked for, but ${reason}" -UBUILD_TESTING -DVORLISK_BUILD_TESTS=ON)
  configure(0 "tests skipped: ${reason}" -UBUILD_TESTING -UVORLISK_BUILD_TESTS)
  set(MODE package)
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
      "-DCMAKE_CXX_COMPILER=${CXX}" ${flags_of_build} -DCONSUMER_MODE=package "-DCMAKE_PREFIX_PATH=${prefix}"
      "-DEXPECTED_VERSION=${VERSION}")
  run("${CMAKE_COMMAND}" --build "${WORK}/build")
  run(${emulator} "${WORK}/build/consumer${EXE_SUFFIX}")
elseif(MODE STREQUAL "subdirectory")
  run("${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK}/build" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" ${flags_of_build} -DCONSUMER_MODE=subdirectory
      "-DVORLISK_SOURCE_DIR=${VORLISK_SOURCE}")
  run("${CMAKE_COMMAND}" --build "${WORK}/build")
  run(${emulator} "${WORK}/build/consumer${EXE_SUFFIX}")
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
  run("${CXX}" ${direct_flags} -std=c++17 "${consumer}/main.cpp" -o "${WORK}/consumer${EXE_SUFFIX}"
      ${flags} "-Wl,-rpath,${libdir}")
  run(${emulator} "${WORK}/consumer${EXE_SUFFIX}")
else()
  message(FATAL_ERROR "unknown MODE ${MODE}")
endif()
