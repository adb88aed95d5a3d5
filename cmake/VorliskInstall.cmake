include(CMakePackageConfigHelpers)

set(VORLISK_CMAKE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/vorlisk")

install(TARGETS vorlisk_emitter EXPORT vorliskTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/emitter/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(EXPORT vorliskTargets NAMESPACE vorlisk:: DESTINATION "${VORLISK_CMAKE_DIR}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/vorliskConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/vorliskConfig.cmake"
  INSTALL_DESTINATION "${VORLISK_CMAKE_DIR}"
)
# 0.x releases may break compatibility between minor versions.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/vorliskConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion
)
install(FILES
  "${PROJECT_BINARY_DIR}/vorliskConfig.cmake"
  "${PROJECT_BINARY_DIR}/vorliskConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/vorliskSanitizers.cmake"
  DESTINATION "${VORLISK_CMAKE_DIR}"
)

# The .pc file finds its prefix from where it lies, so the install can be moved
# (or made with `cmake --install --prefix`).
# Any absolute prefix does: only the path from the .pc file up to it matters.
file(RELATIVE_PATH VORLISK_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
string(REGEX REPLACE "/$" "" VORLISK_PC_TO_PREFIX "${VORLISK_PC_TO_PREFIX}")
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VORLISK_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VORLISK_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file("${PROJECT_SOURCE_DIR}/cmake/vorlisk.pc.in" "${PROJECT_BINARY_DIR}/vorlisk.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/vorlisk.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
