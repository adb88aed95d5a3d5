# Builds and runs tests/package/consumer against vorlisk.
#   cmake -DMODE=package|subdirectory|pkg-config|shared|no-gtest|sanitizer -DVORLISK_BUILD=...
#         -DVORLISK_SOURCE=... -DWORK=... -DGENERATOR=... -DCXX=... -DVERSION=...
#         -P check_consumer.cmake
# The shared and no-gtest modes build and install a library of their own first;
# the sanitizer mode installs the (plain) build, then builds one under
# ThreadSanitizer, and configures consumers with matching and other sanitizers.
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

# Builds the library alone in BUILD_DIR, with the extra configure ARGN, and
# installs it into PREFIX.
function(install_library build_dir install_prefix)
  run("${CMAKE_COMMAND}" -S "${VORLISK_SOURCE}" -B "${build_dir}" -G "${GENERATOR}"
      "-DCMAKE_CXX_COMPILER=${CXX}" ${flags_of_build} -DCMAKE_BUILD_TYPE=Release ${ARGN}
      -DVORLISK_BUILD_TESTS=OFF -DVORLISK_BUILD_DEMO=OFF -DVORLISK_BUILD_BENCH=OFF
      -DVORLISK_BUILD_EXAMPLES=OFF)
  run("${CMAKE_COMMAND}" --build "${build_dir}")
  run("${CMAKE_COMMAND}" --install "${build_dir}" --prefix "${install_prefix}")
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
  install_library("${WORK}/library" "${prefix}" -DBUILD_SHARED_LIBS=ON)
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
elseif(MODE STREQUAL "sanitizer")
  # The package records its sanitizers, and find_package compares them with the
  # consumer's flags: quiet when they match, an error when ThreadSanitizer is
  # on one side only or the library needs a runtime the consumer lacks, a
  # warning when the consumer merely checks more than the library.
  find_program(PKG_CONFIG pkg-config REQUIRED)
  function(expect_recorded prefix expected)
    file(GLOB_RECURSE pcfile "${prefix}/*/vorlisk.pc")
    get_filename_component(pcdir "${pcfile}" DIRECTORY)
    set(ENV{PKG_CONFIG_PATH} "${pcdir}")
    execute_process(COMMAND "${PKG_CONFIG}" --print-variables vorlisk
                    OUTPUT_VARIABLE names COMMAND_ERROR_IS_FATAL ANY)
    execute_process(COMMAND "${PKG_CONFIG}" --variable=sanitize vorlisk
                    OUTPUT_VARIABLE recorded OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    if(NOT names MATCHES "(^|\n)sanitize\n" OR NOT recorded STREQUAL expected)
      message(FATAL_ERROR "vorlisk.pc records sanitize=\"${recorded}\", expected \"${expected}\":\n${names}")
    endif()
  endfunction()
  # expect_configure(NAME PREFIX dir RECORDED sanitizers FLAGS flags KIND none|warning|error
  #                  [MATCHES regex...] [ARGS cmake-args...])
  function(expect_configure name)
    cmake_parse_arguments(ARG "" "PREFIX;RECORDED;FLAGS;KIND" "MATCHES;ARGS" ${ARGN})
    execute_process(COMMAND "${CMAKE_COMMAND}" -S "${consumer}" -B "${WORK}/${name}" -G "${GENERATOR}"
        "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_CXX_FLAGS=${CXX_FLAGS} ${ARG_FLAGS}"
        "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}" -DCONSUMER_MODE=package
        "-DCMAKE_PREFIX_PATH=${ARG_PREFIX}" "-DEXPECTED_VERSION=${VERSION}"
        "-DEXPECTED_SANITIZE=${ARG_RECORDED}" ${ARG_ARGS}
      RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
    # CMake wraps a message's text.
    string(REGEX REPLACE "[ \n]+" " " flat "${output}")
    set(fault "")
    if(ARG_KIND STREQUAL "none")
      if(NOT status EQUAL 0 OR output MATCHES "CMake (Warning|Error)|vorlisk: this project")
        set(fault "expected a quiet configure")
      endif()
    elseif(ARG_KIND STREQUAL "warning")
      if(NOT status EQUAL 0 OR NOT flat MATCHES "CMake Warning at [^ ]*vorliskSanitizers")
        set(fault "expected a warning and success")
      endif()
    elseif(ARG_KIND STREQUAL "error")
      if(status EQUAL 0 OR NOT flat MATCHES "CMake Error at [^ ]*vorliskSanitizers")
        set(fault "expected the configure to stop with an error")
      endif()
    else()
      message(FATAL_ERROR "unknown KIND ${ARG_KIND}")
    endif()
    foreach(pattern IN LISTS ARG_MATCHES)
      if(NOT fault AND NOT flat MATCHES "${pattern}")
        set(fault "no \"${pattern}\"")
      endif()
    endforeach()
    if(fault)
      message(FATAL_ERROR "consumer ${name} (${ARG_FLAGS} ${ARG_ARGS}): ${fault}; status ${status}:\n${output}")
    endif()
  endfunction()

  set(hatch "or set VORLISK_ALLOW_SANITIZER_MISMATCH=ON here to go on regardless\\.")
  set(plain_library "vorlisk ${VERSION} in [^ ]+ was built with no sanitizer \\(VORLISK_SANITIZE empty\\)")
  set(tsan_library "vorlisk ${VERSION} in [^ ]+ was built with -DVORLISK_SANITIZE=thread:")
  set(tsan_consumer "this project builds with -fsanitize=thread \\(CMAKE_CXX_FLAGS\\)")

  expect_recorded("${prefix}" "")
  expect_configure(plain PREFIX "${prefix}" FLAGS "" KIND none)
  expect_configure(plain-tsan PREFIX "${prefix}" FLAGS -fsanitize=thread KIND error
    MATCHES "${tsan_consumer}, but ${plain_library}: [^.]* reports races"
      "Build and install vorlisk with -DVORLISK_SANITIZE=thread for this project, ${hatch}")
  expect_configure(plain-tsan-debug PREFIX "${prefix}" KIND error
    ARGS -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -fsanitize=thread"
    MATCHES "-fsanitize=thread \\(CMAKE_CXX_FLAGS and CMAKE_CXX_FLAGS_DEBUG\\), but ${plain_library}")
  expect_configure(plain-tsan-allowed PREFIX "${prefix}" FLAGS -fsanitize=thread KIND warning
    ARGS -DVORLISK_ALLOW_SANITIZER_MISMATCH=ON MATCHES "${tsan_consumer}, but ${plain_library}"
      "VORLISK_ALLOW_SANITIZER_MISMATCH is on, so this goes on\\.")
  expect_configure(plain-asan PREFIX "${prefix}" FLAGS "-fsanitize=undefined -fsanitize=address"
    KIND warning
    MATCHES "this project builds with -fsanitize=address,undefined \\(CMAKE_CXX_FLAGS\\), but ${plain_library}"
      "with -DVORLISK_SANITIZE=address,undefined to check it too\\.")
  expect_configure(plain-tsan-undone PREFIX "${prefix}" FLAGS "-fsanitize=thread -fno-sanitize=thread"
    KIND none)
  expect_configure(plain-all-undone PREFIX "${prefix}" FLAGS "-fsanitize=thread,undefined -fno-sanitize=all"
    KIND none)

  set(library "${WORK}/tsan-library")
  set(tsan_prefix "${WORK}/tsan-prefix")
  install_library("${library}" "${tsan_prefix}" -DVORLISK_SANITIZE=thread)
  expect_recorded("${tsan_prefix}" thread)
  expect_configure(tsan-plain PREFIX "${tsan_prefix}" RECORDED thread FLAGS "" KIND error
    MATCHES "this project builds with no sanitizer \\(CMAKE_CXX_FLAGS\\), but ${tsan_library}"
      "the link fails" "Build and install vorlisk with -DVORLISK_SANITIZE=\"\" for this project, ${hatch}")
  expect_configure(tsan PREFIX "${tsan_prefix}" RECORDED thread FLAGS -fsanitize=thread KIND none)
  # The matching consumer builds, and runs with no report.
  run("${CMAKE_COMMAND}" --build "${WORK}/tsan")
  run(${emulator} "${WORK}/tsan/consumer")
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
