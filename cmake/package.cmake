# The Debian package: `cmake --workflow --preset package`, or `cpack -G DEB`
# in a configured build tree. It holds everything `cmake --install` installs.
set(CPACK_PACKAGE_NAME teledisk)
set(CPACK_PACKAGE_VENDOR "The sectortools authors")
set(CPACK_PACKAGE_CONTACT "The sectortools authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "sectorcat converts a TeleDisk floppy-disk image (.td0) into a raw sector image (.ima); sectorlint lists \
what a raw image cannot keep of an image; sectorlist prints every header of an image; sectorverify checks \
every CRC an image carries; sectorunpack turns an image made with advanced compression into the normal \
image the others read; sectormap draws the disk of an image as an SVG picture, every sector in its place \
and state. The static C/C++ library teledisk that they share comes with its header, a CMake \
package and a pkg-config file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
# The library is linked in statically; the C and C++ runtimes are found by
# dpkg-shlibdeps (Debian packages dpkg-dev and file).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)

# The programs and their arguments, one per line, for .ci/check-package.
list(JOIN TELEDISK_PROGRAM_TABLE "\n" program_lines)
file(WRITE ${PROJECT_BINARY_DIR}/programs.txt "${program_lines}\n")
