# Install rules: the programs, the library with its header, the CMake package
# and pkg-config file for other projects, and the documents. The programs'
# walks (sectortools) and the sample generator stay inside the build.
include(CMakePackageConfigHelpers)

set(TELEDISK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/teledisk)

install(TARGETS ${TELEDISK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS teledisk EXPORT teledisk-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/teledisk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(teledisk CONFIG) gives teledisk::teledisk.
install(EXPORT teledisk-targets NAMESPACE teledisk:: DESTINATION ${TELEDISK_CMAKE_DIR})
configure_package_config_file(cmake/teledisk-config.cmake.in ${PROJECT_BINARY_DIR}/teledisk-config.cmake
    INSTALL_DESTINATION ${TELEDISK_CMAKE_DIR})
# Before 1.0 a minor version may change the API.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/teledisk-config-version.cmake
    COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/teledisk-config.cmake ${PROJECT_BINARY_DIR}/teledisk-config-version.cmake
    DESTINATION ${TELEDISK_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so it stays right
# under `cmake --install --prefix` and in the Debian package.
file(RELATIVE_PATH TELEDISK_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TELEDISK_PC_PREFIX ${TELEDISK_PC_PREFIX})
file(RELATIVE_PATH TELEDISK_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH TELEDISK_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(cmake/teledisk.pc.in ${PROJECT_BINARY_DIR}/teledisk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/teledisk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES LICENSE README.md NEWS.md docs/format.md docs/imd.md docs/hfe.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
