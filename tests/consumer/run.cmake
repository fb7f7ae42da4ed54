# The install test: installs the build tree into a fresh prefix, checks what
# was installed, then builds the consumer projects against that prefix (a C
# one and a C++ one through the CMake package, the C programs again through
# pkg-config) and runs them on an image of the test image builder. The C
# programs call a function of every section of the header, so a missing
# runtime library on either link line fails here.
#
#   cmake -D BUILD_DIR=... -D WORK_DIR=... [more -D, see tests/CMakeLists.txt]
#         -P tests/consumer/run.cmake

cmake_policy(SET CMP0057 NEW) # if(IN_LIST)

foreach(var BUILD_DIR WORK_DIR SOURCE_DIR MAN_PAGE_SOURCE IMAGE_TOOL GENERATOR C_COMPILER CXX_COMPILER VERSION
            PROGRAMS BINDIR LIBDIR INCLUDEDIR MANDIR DOCDIR CONFIG)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "run.cmake needs -D ${var}=...")
    endif()
endforeach()

# Runs a command; on failure shows what it printed and fails the test.
function(run_step what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}")
    endif()
endfunction()

# Runs a built consumer on the image and compares its output with expected/NAME.txt.
function(check_output what program expected)
    execute_process(COMMAND ${program} ${WORK_DIR}/image.td0 RESULT_VARIABLE result OUTPUT_VARIABLE out
                    ERROR_VARIABLE err)
    file(READ ${SOURCE_DIR}/expected/${expected}.txt wanted)
    if(NOT result EQUAL 0 OR NOT err STREQUAL "" OR NOT out STREQUAL wanted)
        message(FATAL_ERROR "${what}: exit status ${result}, standard error:\n${err}\n"
                            "standard output:\n${out}\nexpected exit status 0 and:\n${wanted}")
    endif()
    message(STATUS "${what}: output as expected")
endfunction()

string(REPLACE "," ";" PROGRAMS "${PROGRAMS}")
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

run_step("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --config "${CONFIG}" --prefix ${prefix})

# Exactly these files: the programs and their pages, the library and its
# package files, the documents; nothing of the build's internal libraries.
string(TOLOWER "${CONFIG}" config)
if(config STREQUAL "")
    set(config noconfig)
endif()
set(expected_files
    ${INCLUDEDIR}/teledisk.h
    ${LIBDIR}/libteledisk.a
    ${LIBDIR}/cmake/teledisk/teledisk-config.cmake
    ${LIBDIR}/cmake/teledisk/teledisk-config-version.cmake
    ${LIBDIR}/cmake/teledisk/teledisk-targets.cmake
    ${LIBDIR}/cmake/teledisk/teledisk-targets-${config}.cmake
    ${LIBDIR}/pkgconfig/teledisk.pc
    ${MANDIR}/man3/teledisk.3
    ${DOCDIR}/LICENSE
    ${DOCDIR}/NEWS.md
    ${DOCDIR}/README.md
    ${DOCDIR}/format.md
    ${DOCDIR}/imd.md
    ${DOCDIR}/hfe.md
    ${DOCDIR}/d88.md
    ${DOCDIR}/edsk.md
    ${DOCDIR}/gotek.md)
foreach(program IN LISTS PROGRAMS)
    list(APPEND expected_files ${BINDIR}/${program} ${MANDIR}/man1/${program}.1)
endforeach()
list(SORT expected_files)
file(GLOB_RECURSE installed_files LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed_files)
if(NOT installed_files STREQUAL expected_files)
    string(REPLACE ";" "\n  " installed "${installed_files}")
    string(REPLACE ";" "\n  " expected "${expected_files}")
    message(FATAL_ERROR "installed files:\n  ${installed}\nexpected:\n  ${expected}")
endif()

# The example of teledisk(3) is the C consumer, so the documented program is
# the one that is built and run here.
file(READ ${MAN_PAGE_SOURCE} page)
string(FIND "${page}" "Count the sectors" at)
string(SUBSTRING "${page}" ${at} -1 page)
string(FIND "${page}" ".EX\n" start)
string(FIND "${page}" ".EE\n" end)
math(EXPR start "${start} + 4")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${page}" ${start} ${length} example)
string(REPLACE "\\e" "\\" example "${example}")
file(READ ${SOURCE_DIR}/c/count.c count_source)
if(NOT example STREQUAL count_source)
    message(FATAL_ERROR "the example of ${MAN_PAGE_SOURCE} differs from ${SOURCE_DIR}/c/count.c")
endif()

run_step("the image generator" ${IMAGE_TOOL} ${WORK_DIR}/image.td0)

foreach(consumer c cxx)
    set(build ${WORK_DIR}/${consumer})
    run_step("configuring the ${consumer} consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/${consumer} -B ${build}
             -G ${GENERATOR} -D CMAKE_C_COMPILER=${C_COMPILER} -D CMAKE_CXX_COMPILER=${CXX_COMPILER}
             "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}"
             -D CMAKE_PREFIX_PATH=${prefix} -D CMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -D TELEDISK_VERSION=${VERSION})
    # The package must come from the fresh prefix, not from anywhere else.
    file(STRINGS ${build}/CMakeCache.txt found REGEX "^teledisk_DIR:")
    if(NOT found STREQUAL "teledisk_DIR:PATH=${prefix}/${LIBDIR}/cmake/teledisk")
        message(FATAL_ERROR "the ${consumer} consumer found the package elsewhere: ${found}")
    endif()
    run_step("building the ${consumer} consumer" ${CMAKE_COMMAND} --build ${build})
endforeach()
check_output("count (C, CMake package)" ${WORK_DIR}/c/count count)
check_output("sections (C, CMake package)" ${WORK_DIR}/c/sections sections)
check_output("expand (C++, CMake package)" ${WORK_DIR}/cxx/expand expand)

if(PKG_CONFIG)
    set(pc_env ${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig ${PKG_CONFIG})
    execute_process(COMMAND ${pc_env} --modversion teledisk OUTPUT_VARIABLE pc_version
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT pc_version STREQUAL VERSION)
        message(FATAL_ERROR "pkg-config gives the version `${pc_version}' (${result}), expected ${VERSION}")
    endif()
    execute_process(COMMAND ${pc_env} --cflags --libs teledisk OUTPUT_VARIABLE pc_flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "pkg-config --cflags --libs teledisk failed")
    endif()
    separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
    separate_arguments(flags UNIX_COMMAND "${FLAGS}")
    # Clean paths: the prefix itself, no `..' and no doubled slash.
    foreach(flag IN ITEMS "-I${prefix}/${INCLUDEDIR}" "-L${prefix}/${LIBDIR}")
        if(NOT flag IN_LIST pc_flags)
            message(FATAL_ERROR "pkg-config gives `${pc_flags}', without ${flag}")
        endif()
    endforeach()
    if(pc_flags MATCHES "/\\.\\./|//")
        message(FATAL_ERROR "pkg-config gives paths that are not clean: ${pc_flags}")
    endif()
    # `cc app.c $(pkg-config --cflags --libs teledisk)`, as the README says.
    foreach(consumer count sections)
        run_step("building the C consumer ${consumer} with pkg-config" ${C_COMPILER} ${flags}
                 ${SOURCE_DIR}/c/${consumer}.c ${pc_flags} -o ${WORK_DIR}/${consumer}-pkg-config)
        check_output("${consumer} (C, pkg-config)" ${WORK_DIR}/${consumer}-pkg-config ${consumer})
    endforeach()
else()
    message(STATUS "pkg-config not found: the pkg-config consumer is not built")
endif()
