# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the tree it is about to pack
# into the Debian package: compresses the man pages, as Debian's policy
# asks, and adds the copyright file and the changelog the package's
# documents must hold. `cmake --install` itself installs neither.
#
# Needs CPACK_TELEDISK_LICENSE and CPACK_TELEDISK_NEWS from the CPack configuration (cmake/package.cmake).
cmake_policy(SET CMP0007 NEW) # lists keep their empty elements (the licence's blank lines)

set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}/share/man")
    message(FATAL_ERROR "no man pages under ${root}")
endif()

find_program(gzip gzip REQUIRED)
file(GLOB_RECURSE pages "${root}/share/man/*.[1-9]")
foreach(page IN LISTS pages)
    # -n: no name and time in the file, so the same pages give the same bytes.
    execute_process(COMMAND ${gzip} -9nf "${page}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "gzip ${page} failed")
    endif()
endforeach()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")

# debian/copyright in the machine-readable format, with the licence's text.
file(READ "${CPACK_TELEDISK_LICENSE}" licence)
string(REPLACE ";" "\\;" licence "${licence}")
string(REPLACE "\n" ";" licence "${licence}")
list(FILTER licence EXCLUDE REGEX "^MIT License$")
set(notice "")
set(text "")
foreach(line IN LISTS licence)
    if(line MATCHES "^Copyright (.*)$" AND notice STREQUAL "")
        set(notice "${CMAKE_MATCH_1}")
        string(REGEX REPLACE "^\\([cC]\\) *" "" notice "${notice}")
    elseif(line STREQUAL "")
        if(NOT text STREQUAL "" AND NOT text MATCHES " \\.\n$")
            string(APPEND text " .\n")
        endif()
    else()
        string(APPEND text " ${line}\n")
    endif()
endforeach()
string(REGEX REPLACE " \\.\n$" "" text "${text}")
file(WRITE "${doc}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${CPACK_PACKAGE_NAME}\n\n"
     "Files: *\n"
     "Copyright: ${notice}\n"
     "License: Expat\n\n"
     "License: Expat\n${text}")

# The changelog of a native package: one entry per release of NEWS.md.
file(STRINGS "${CPACK_TELEDISK_NEWS}" headings REGEX "^## [0-9.]+ \\([0-9-]+\\)$")
set(changelog "")
foreach(heading IN LISTS headings)
    string(REGEX MATCH "^## ([0-9.]+) \\(([0-9]+)-([0-9]+)-([0-9]+)\\)$" _ "${heading}")
    set(version ${CMAKE_MATCH_1})
    execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_2}-${CMAKE_MATCH_3}-${CMAKE_MATCH_4} 12:00:00"
                    OUTPUT_VARIABLE when OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "cannot date the release ${version}")
    endif()
    string(APPEND changelog
           "${CPACK_PACKAGE_NAME} (${version}) unstable; urgency=medium\n\n"
           "  * Release ${version}: its changes are listed in\n"
           "    /usr/share/doc/${CPACK_PACKAGE_NAME}/NEWS.md.\n\n"
           " -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${when}\n\n")
endforeach()
string(REGEX REPLACE "\n\n$" "\n" changelog "${changelog}")
file(WRITE "${doc}/changelog" "${changelog}")
execute_process(COMMAND ${gzip} -9nf "${doc}/changelog" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${doc}/changelog failed")
endif()

# Programs linked statically on purpose (TELEDISK_STATIC_PROGRAMS): lintian
# is told so, for them alone.
if(CPACK_TELEDISK_STATIC_PROGRAMS)
    set(overrides "")
    foreach(program IN LISTS CPACK_TELEDISK_PROGRAMS)
        string(APPEND overrides "${CPACK_PACKAGE_NAME}: statically-linked-binary [usr/bin/${program}]\n")
    endforeach()
    file(MAKE_DIRECTORY "${root}/share/lintian/overrides")
    file(WRITE "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}" "${overrides}")
endif()
