# Install rules and the Debian package. Included from the top-level
# CMakeLists.txt once the program targets exist.
#
#   make install [PREFIX=/usr/local] [DESTDIR=...]   the programs into ${prefix}/bin
#   make package                                     build/tileproxy_<version>_<arch>.deb
#
# The component "runtime" is the programs alone (the server, the seeder and the store tool),
# as built, debug information included; "service" adds the systemd unit, the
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

install(FILES ${CMAKE_CURRENT_LIST_DIR}/tileproxy.service
        DESTINATION lib/systemd/system COMPONENT service)
# Holds the Tianditu token: root alone may read it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/tileproxy.env
        DESTINATION /etc/tileproxy
        PERMISSIONS OWNER_READ OWNER_WRITE
        COMPONENT service)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_CURRENT_LIST_DIR}/copyright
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
set(CPACK_PACKAGE_CONTACT "tileproxy maintainers <tileproxy@localhost>")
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
