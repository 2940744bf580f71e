# Install rules and the Debian package. Included from the top-level
# CMakeLists.txt once the program targets exist.
#
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the programs into ${prefix}/bin
#   make package                                     build/tileproxy_<version>-<revision>_<arch>.deb
#
# The component "runtime" is the programs alone (the server, the seeder and the store tool),
# as built, debug information included; "service" adds the systemd units, the
# settings file and the documentation, which only make sense at the package's
# fixed paths. The package itself holds the programs stripped, and their debug
# information in /usr/lib/debug (split-debug.cmake).
include(GNUInstallDirs)

install(TARGETS tileproxy tileproxy-seed tileproxy-store RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The package's debug files are found by the programs' build IDs (most
# toolchains write one anyway).
foreach(program tileproxy tileproxy-seed tileproxy-store)
  target_link_options(${program} PRIVATE LINKER:--build-id=sha1)
endforeach()

install(FILES ${CMAKE_CURRENT_LIST_DIR}/tileproxy.service ${CMAKE_CURRENT_LIST_DIR}/tileproxy.socket
        DESTINATION lib/systemd/system COMPONENT service)
# Holds the Tianditu token: root alone may read it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tileproxy.env
        DESTINATION /etc/tileproxy
        PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT service)
# Who answers for the package: its Maintainer field, the copyright file's
# contact and the changelog's signature. Set your own address for a package
# you hand to others.
set(TILEPROXY_PACKAGE_MAINTAINER "tileproxy maintainers <tileproxy@example.org>" CACHE STRING
    "Name <address> of the package's maintainer")
if(NOT TILEPROXY_PACKAGE_MAINTAINER MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@[^<>@ ]+\\.[^<>@ ]+>$")
  message(FATAL_ERROR "TILEPROXY_PACKAGE_MAINTAINER must be \"Name <user@host.domain>\", not \"${TILEPROXY_PACKAGE_MAINTAINER}\"")
endif()
# The Debian changelog is the package version's source: its first entry names
# the version (upstream version and Debian revision) and must follow the
# project's own version.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog TILEPROXY_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT TILEPROXY_CHANGELOG_TOP MATCHES "^tileproxy \\(([^)-]+)-([^)-]+)\\) ")
  message(FATAL_ERROR "packaging/changelog: the first line names no version: ${TILEPROXY_CHANGELOG_TOP}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog: the first entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(TILEPROXY_PACKAGE_RELEASE ${CMAKE_MATCH_2})
set(TILEPROXY_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_CURRENT_LIST_DIR}/copyright ${TILEPROXY_PACKAGING_OUT}/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog ${TILEPROXY_PACKAGING_OUT}/changelog.Debian @ONLY)
# As Debian compresses it: at the highest level, without name or time stamp.
execute_process(COMMAND gzip -9 -n -c ${TILEPROXY_PACKAGING_OUT}/changelog.Debian
                OUTPUT_FILE ${TILEPROXY_PACKAGING_OUT}/changelog.Debian.gz RESULT_VARIABLE TILEPROXY_GZIP_RC)
if(NOT TILEPROXY_GZIP_RC EQUAL 0)
  message(FATAL_ERROR "gzip could not compress the Debian changelog")
endif()
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${TILEPROXY_PACKAGING_OUT}/copyright
              ${TILEPROXY_PACKAGING_OUT}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT service)
# The example pages and the sample-terrain script, without the libraries that
# `npm ci` puts in node_modules.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT service
        USE_SOURCE_PERMISSIONS
        PATTERN node_modules EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tileproxy)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TILEPROXY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TILEPROXY_PACKAGE_RELEASE})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small fast HTTP map tile server with a disk tile store")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "tileproxy answers raster tile requests from a local write-once disk store,\n"
    "fetching missing tiles from OpenStreetMap, Google, Tianditu or your own\n"
    "mirror, and serves terrain files for 3D globe clients. It runs as the\n"
    "systemd service tileproxy. tileproxy-seed fills the store ahead of time\n"
    "for a region and zoom range by asking the running server for each tile;\n"
    "tileproxy-store counts, prunes, and exports or imports the store as MBTiles.")
# The programs go in stripped, their debug information beside them in
# /usr/lib/debug/.build-id, where a panic report still finds each frame's file
# and line (split-debug.cmake). `make install` keeps them whole.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/split-debug.cmake)
set(CPACK_TILEPROXY_PROGRAMS tileproxy tileproxy-seed tileproxy-store)
set(CPACK_TILEPROXY_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_TILEPROXY_STRIP ${CMAKE_STRIP})
set(CPACK_TILEPROXY_READELF ${CMAKE_READELF})
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies (libc, libstdc++, libcurl4, libsqlite3-0 and any
# Boost runtime library) are read off the binaries by dpkg-shlibdeps; adduser runs in postinst.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "openssh-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/conffiles
    ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm
    ${CMAKE_CURRENT_LIST_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The package is one whole: programs, unit and settings file together.
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR})
include(CPack)
