# Installation and the Debian package (CPack).
#
# Layout under the prefix /usr (the default here, as for a distribution package):
#   lib/orvo/orvo-server            the server, read-only
#   lib/orvo/orvo-server-start      runs it in place with /etc/orvo's INI, working in /var/lib/orvo
#   lib/systemd/system/orvo-server.service
#   bin/orvo-gs, bin/orvo-bench     the game-server client and the load generator
#   bin/orvo-replay                 enters the results of a failed-statement file again
#   share/orvo/sql/*.sql            the schema; the server never creates tables
#   share/doc/orvo-server/          README, protocol guide, page API, example INI, copyright
#   /etc/orvo/orvo-server.ini       the settings (a conffile; root:orvo 0640 after install)
#
# `cpack -G DEB` in the build folder writes orvo-server_<version>_<arch>.deb.

include(GNUInstallDirs)

set(ORVO_PROGRAM_DIR ${CMAKE_INSTALL_PREFIX}/lib/orvo)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvo-server.service.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server.service @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvo-server-start.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server-start @ONLY)

install(TARGETS orvo-server DESTINATION lib/orvo)
install(PROGRAMS ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server-start DESTINATION lib/orvo)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/orvo-server.service DESTINATION lib/systemd/system)
install(TARGETS orvo-gs orvo-bench orvo-replay DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/sql/ DESTINATION ${CMAKE_INSTALL_DATADIR}/orvo/sql
        FILES_MATCHING PATTERN "*.sql")
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvo-server.ini DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvo
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/orvo-server.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvo-server/examples)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/protocol.md ${PROJECT_SOURCE_DIR}/docs/admin-api.md
              ${CMAKE_CURRENT_LIST_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvo-server)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvo-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvo Server developers <orvo-server@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "ranking and player-data server for rhythm game servers")
set(CPACK_PACKAGE_DESCRIPTION "Keeps per-song top-ten rankings of couples and players, song play counts and players' music lists in MariaDB, relays notices between game servers, and serves a small administration page. Runs as the systemd service orvo-server.")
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
