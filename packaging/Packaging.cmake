# Installation and the Debian package (CPack).
#
# Layout under the prefix /usr (the default here, as for a distribution package):
#   lib/orvo/orvo-server            the server, read-only
#   lib/orvo/orvo-server-start      runs it in place with /etc/orvo's INI, working in /var/lib/orvo
#   lib/systemd/system/orvo-server.service, orvo-server@.service (one instance per INI)
#   bin/orvo-gs, bin/orvo-bench     the game-server client and the load generator
#   bin/orvo-replay                 enters the results of a failed-statement file again
#   share/orvo/sql/*.sql            the schema; the server never creates tables
#   share/doc/orvo-server/          README, protocol guide, page API, example INI, copyright,
#                                   changelog.gz
#   share/man/man1, man8            orvo-gs(1), orvo-bench(1), orvo-server(8), orvo-replay(8)
#   share/bash-completion/completions/  the four programs' completions
#   /etc/orvo/orvo-server.ini       the settings (a conffile; root:orvo 0640 after install)
#
# `cpack -G DEB` in the build folder writes orvo-server_<version>_<arch>.deb. The package's
# version is the programs' own (--version); its maintainer is ORVO_PACKAGE_MAINTAINER.

include(GNUInstallDirs)

# The maintainer named in the package: by default the packager's own address as Debian's tools
# take it (DEBFULLNAME and DEBEMAIL, as for dch), else the project's.
if(DEFINED ENV{DEBEMAIL} AND NOT "$ENV{DEBEMAIL}" STREQUAL "")
  if("$ENV{DEBEMAIL}" MATCHES "<")
    set(_orvo_maintainer "$ENV{DEBEMAIL}")
  else()
    set(_orvo_maintainer "$ENV{DEBFULLNAME} <$ENV{DEBEMAIL}>")
  endif()
else()
  set(_orvo_maintainer "Orvo Server packagers <packages@orvo-server.example.org>")
endif()
set(ORVO_PACKAGE_MAINTAINER "${_orvo_maintainer}" CACHE STRING
    "Maintainer of the Debian package, as \"Name <address>\"")

set(ORVO_PROGRAM_DIR ${CMAKE_INSTALL_PREFIX}/lib/orvo)
# orvo-server.service and the instance template orvo-server@.service from one file.
set(ORVO_UNIT_WHAT "")
set(ORVO_UNIT_NAME "")
set(ORVO_UNIT_INI orvo-server.ini)
set(ORVO_UNIT_DIR orvo)
set(ORVO_UNIT_START_ARG "")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvo-server.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server.service @ONLY)
set(ORVO_UNIT_WHAT ", one instance per settings file: orvo-server@NAME.service reads\n# /etc/orvo/NAME.ini and works in /var/lib/orvo/NAME (logs in /var/log/orvo/NAME)")
set(ORVO_UNIT_NAME " %i")
set(ORVO_UNIT_INI %i.ini)
set(ORVO_UNIT_DIR orvo/%i)
set(ORVO_UNIT_START_ARG " %i")
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvo-server.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server@.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvo-server-start.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server-start @ONLY)

install(TARGETS orvo-server DESTINATION lib/orvo)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server-start DESTINATION lib/orvo)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server.service
              ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server@.service DESTINATION lib/systemd/system)
install(TARGETS orvo-gs orvo-bench orvo-replay DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sql/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo/sql
        FILES_MATCHING PATTERN "*.sql")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvo-server.ini DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvo
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvo-server.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvo-server/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/admin-api.md
              ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvo-server)

# The manual pages: orvo-server(8) made from the settings table and the --help text by
# orvo-server-manpage at build time, the tools' pages as written; all gzipped as Debian wants them.
add_executable(orvo-server-manpage ${CMAKE_CURRENT_LIST_DIR}/man/ServerManPage.cpp)
target_link_libraries(orvo-server-manpage PRIVATE orvo_app)
set(_orvo_man ${CMAKE_CURRENT_BINARY_DIR}/packaging/man)
add_custom_command(OUTPUT ${_orvo_man}/orvo-server.8
                   COMMAND ${CMAKE_COMMAND} -E make_directory ${_orvo_man}
                   COMMAND orvo-server-manpage ${ORVO_VERSION} > ${_orvo_man}/orvo-server.8
                   DEPENDS orvo-server-manpage VERBATIM)
set(_orvo_man_gz "")
foreach(page orvo-server.8 orvo-gs.1 orvo-bench.1 orvo-replay.8 changelog)
  if(page STREQUAL orvo-server.8)
    set(_source ${_orvo_man}/orvo-server.8)
  elseif(page STREQUAL changelog)
    set(_source ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog)
  else()
    configure_file(${CMAKE_CURRENT_LIST_DIR}/man/${page}.in ${_orvo_man}/${page} @ONLY)
    set(_source ${_orvo_man}/${page})
  endif()
  add_custom_command(OUTPUT ${_source}.gz COMMAND gzip -9nc ${_source} > ${_source}.gz
                     DEPENDS ${_source} VERBATIM)
  list(APPEND _orvo_man_gz ${_source}.gz)
endforeach()
add_custom_target(orvo-docs ALL DEPENDS ${_orvo_man_gz})
install(FILES ${_orvo_man}/orvo-gs.1.gz ${_orvo_man}/orvo-bench.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_orvo_man}/orvo-server.8.gz ${_orvo_man}/orvo-replay.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

# The changelog (Debian's format), with this build's version and maintainer in its newest entry.
configure_file(${CMAKE_CURRENT_LIST_DIR}/changelog.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvo-server)

# Bash completion of the four programs: one file, linked under each program's name.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvo.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME orvo-server)
foreach(tool orvo-gs orvo-bench orvo-replay)
  install(CODE "file(CREATE_LINK orvo-server \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/bash-completion/completions/${tool} SYMBOLIC)")
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-server)
set(CPACK_PACKAGE_VERSION ${ORVO_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ranking and player-data server for rhythm game servers")
set(CPACK_PACKAGE_DESCRIPTION "Keeps per-song top-ten rankings of couples and players, song play counts
and players' music lists in MariaDB, relays notices between game servers,
and serves a small administration page. Runs as the systemd service
orvo-server, or as one orvo-server@NAME instance per settings file.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs are installed stripped; their debug symbols go to orvo-server-dbgsym_<version>_<arch>.ddeb
# beside the package (install it to read a crash report's addresses with symbols). The build type
# keeps the symbols for this (RelWithDebInfo); CPACK_STRIP_FILES would strip them before the split.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "mariadb-server | default-mysql-server")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/conffiles ${CMAKE_CURRENT_LIST_DIR}/postinst
    ${CMAKE_CURRENT_LIST_DIR}/prerm ${CMAKE_CURRENT_LIST_DIR}/postrm)
include(CPack)
