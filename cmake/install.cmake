# Install rules: the programs, the library with its header, the CMake package
# and pkg-config file for other projects, and the documents. The jobs and
# command-line libraries (jobs, cli) and the sample generator stay inside the build.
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

# The pkg-config file names the prefix the tree is installed into
# (`cmake --install --prefix`, or /usr in the Debian package), as a clean
# absolute path: it is written when the install runs, from a template that
# the configure step fills with everything else.
set(TELEDISK_PC_PREFIX "@TELEDISK_INSTALL_PREFIX@")
set(TELEDISK_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(TELEDISK_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
# The library is static and written in C++: a program linked by the C
# compiler needs the C++ runtime and libm on its own link line, so they
# stand in Libs (and in Libs.private, for tools that read only that).
set(TELEDISK_PC_RUNTIME "")
foreach(library IN LISTS TELEDISK_RUNTIME_LIBRARIES)
    string(APPEND TELEDISK_PC_RUNTIME " -l${library}")
endforeach()
configure_file(cmake/teledisk.pc.in ${PROJECT_BINARY_DIR}/teledisk.pc.in @ONLY)
install(CODE "
    cmake_path(SET teledisk_prefix NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
    string(REGEX REPLACE \"(.)/$\" \"\\\\1\" teledisk_prefix \"\${teledisk_prefix}\")
    file(READ \"${PROJECT_BINARY_DIR}/teledisk.pc.in\" teledisk_pc)
    string(REPLACE \"@TELEDISK_INSTALL_PREFIX@\" \"\${teledisk_prefix}\" teledisk_pc \"\${teledisk_pc}\")
    file(WRITE \"${PROJECT_BINARY_DIR}/installed/teledisk.pc\" \"\${teledisk_pc}\")
")
install(FILES ${PROJECT_BINARY_DIR}/installed/teledisk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES LICENSE README.md NEWS.md docs/format.md docs/imd.md docs/hfe.md docs/d88.md docs/edsk.md docs/gotek.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
