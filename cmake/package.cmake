# The Debian package: `cmake --workflow --preset package`, or `cpack -G DEB`
# in a configured build tree. It holds everything `cmake --install` installs.
set(CPACK_PACKAGE_NAME teledisk)
set(CPACK_PACKAGE_VENDOR "The sectortools authors")
# The package's maintainer, as Debian wants it: a name and an address.
set(TELEDISK_MAINTAINER "The sectortools authors <sectortools@example.org>"
    CACHE STRING "Maintainer of the Debian package: NAME <ADDRESS>")
set(CPACK_PACKAGE_CONTACT "${TELEDISK_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TELEDISK_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# Lines below 80 characters; every program is named.
set(CPACK_PACKAGE_DESCRIPTION
    "Programs and a library for TeleDisk floppy-disk images (.td0), for archiving
and emulating old computers: sectorexport turns any image, compressed or
not, into a raw disk image in logical sector order or an ImageDisk, HFE,
D88 or Extended DSK file and says what the target cannot keep; sectorfiles
lists and extracts the files of a disk's FAT, CP/M or HP LIF file system and
names the files a bad sector belongs to; sectormerge makes the best copy of
a disk from several dumps of it; sectorcat converts an image into a raw
sector image (.ima); sectorlint lists what a raw image cannot keep of an
image; sectorlist prints every header of an image; sectorverify checks every
CRC an image carries; sectorunpack turns an image made with advanced
compression into the normal image the others read; sectormap draws the disk
of an image as an SVG picture, every sector in its place and state.
The static C/C++ library teledisk that they share comes with its header, a
CMake package and a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
# The library is linked in statically; the C and C++ runtimes, where the
# programs load them, are found by dpkg-shlibdeps (Debian packages dpkg-dev
# and file).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Compressed man pages, the copyright file and the changelog (Debian's
# policy; lintian checks them).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian-files.cmake)
set(CPACK_TELEDISK_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_TELEDISK_NEWS ${PROJECT_SOURCE_DIR}/NEWS.md)
set(CPACK_TELEDISK_STATIC_PROGRAMS ${TELEDISK_LINK_STATIC})
set(CPACK_TELEDISK_PROGRAMS ${TELEDISK_PROGRAMS})

include(CPack)

# The programs and their arguments, one per line, for .ci/check-package.
list(JOIN TELEDISK_PROGRAM_TABLE "\n" program_lines)
file(WRITE ${PROJECT_BINARY_DIR}/programs.txt "${program_lines}\n")
