# `cmake --install` rules and two Debian packages made by CPack (`make package`):
#   halcyra         the app, its desktop entry, icon and AppStream metainfo
#   halcyra-server  the server, its systemd unit and /etc/halcyra-server/halcyra-server.conf
include(GNUInstallDirs)
set(HALCYRA_DIST_DIR ${PROJECT_SOURCE_DIR}/dist)
set(HALCYRA_APP_ID org.halcyra.Halcyra)

# Files that carry the version, and the gzip'd changelogs Debian wants (no time stamp inside).
set(dist_out ${PROJECT_BINARY_DIR}/dist)
configure_file(${HALCYRA_DIST_DIR}/${HALCYRA_APP_ID}.metainfo.xml ${dist_out}/${HALCYRA_APP_ID}.metainfo.xml @ONLY)
foreach(pkg halcyra halcyra-server)
  file(READ ${HALCYRA_DIST_DIR}/changelog text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "halcyra (" "${pkg} (" text "${text}")
  file(WRITE ${dist_out}/${pkg}/changelog "${text}")
  execute_process(COMMAND gzip -9nf ${dist_out}/${pkg}/changelog)
  install(FILES ${dist_out}/${pkg}/changelog.gz ${HALCYRA_DIST_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${pkg})
endforeach()

if(HALCYRA_WITH_QUICK)
  install(TARGETS halcyra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT halcyra)
  install(FILES ${HALCYRA_DIST_DIR}/${HALCYRA_APP_ID}.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT halcyra)
  install(FILES ${HALCYRA_DIST_DIR}/${HALCYRA_APP_ID}.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT halcyra)
  install(FILES ${dist_out}/${HALCYRA_APP_ID}.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT halcyra)
endif()

# Manual pages, gzip'd without a time stamp as Debian wants.
foreach(page halcyra.1 halcyra-server.1)
  file(COPY ${HALCYRA_DIST_DIR}/${page} DESTINATION ${dist_out}/man)
  execute_process(COMMAND gzip -9nf ${dist_out}/man/${page})
endforeach()
if(HALCYRA_WITH_QUICK)
  install(FILES ${dist_out}/man/halcyra.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT halcyra)
endif()

if(HALCYRA_WITH_SERVER)
  install(TARGETS halcyra-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT halcyra-server)
  # Absolute: Debian keeps units in /lib and configuration in /etc whatever the prefix.
  install(FILES ${HALCYRA_DIST_DIR}/halcyra-server.service DESTINATION /lib/systemd/system COMPONENT halcyra-server)
  install(FILES ${HALCYRA_DIST_DIR}/halcyra-server.conf DESTINATION /etc/halcyra-server COMPONENT halcyra-server)
  install(FILES ${dist_out}/man/halcyra-server.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT halcyra-server)
  install(FILES ${PROJECT_SOURCE_DIR}/server/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/halcyra-server
    COMPONENT halcyra-server)
  file(WRITE ${dist_out}/halcyra-server/conffiles "/etc/halcyra-server/halcyra-server.conf\n")
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME halcyra)
set(CPACK_PACKAGE_VENDOR "Halcyra developers")
set(CPACK_PACKAGE_CONTACT "Halcyra developers <dev@halcyra.example.org>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL halcyra halcyra-server)
if(NOT HALCYRA_WITH_SERVER)
  set(CPACK_COMPONENTS_ALL halcyra)
elseif(NOT HALCYRA_WITH_QUICK)
  set(CPACK_COMPONENTS_ALL halcyra-server)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://halcyra.example.org/")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS OFF)

set(CPACK_DEBIAN_HALCYRA_PACKAGE_NAME halcyra)
set(CPACK_DEBIAN_HALCYRA_PACKAGE_SECTION net)
# CPack indents the lines after the synopsis itself.
set(CPACK_COMPONENT_HALCYRA_DESCRIPTION "desktop chat client for a Halcyra server
Halcyra is a native Qt Quick chat client for a community that runs its own
Halcyra server: a public hall, direct conversations and groups, friends,
a moments feed, two-step verification and administrator tools. The server
address is chosen on the login screen; certificates are always verified.")
# QML modules are loaded at run time, so the library scan does not see them.
set(CPACK_DEBIAN_HALCYRA_PACKAGE_DEPENDS
  "qml6-module-qtqml, qml6-module-qtqml-workerscript, qml6-module-qtqml-models, qml6-module-qtquick, qml6-module-qtquick-window, qml6-module-qtquick-templates, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-shapes, qt6-qpa-plugins, fonts-noto-cjk")
set(CPACK_DEBIAN_HALCYRA_PACKAGE_RECOMMENDS "fonts-noto-color-emoji")

set(CPACK_DEBIAN_HALCYRA-SERVER_PACKAGE_NAME halcyra-server)
set(CPACK_DEBIAN_HALCYRA-SERVER_PACKAGE_SECTION net)
set(CPACK_COMPONENT_HALCYRA-SERVER_DESCRIPTION "chat server for Halcyra clients
The companion server of the Halcyra chat client: HTTPS and a secure
WebSocket link on one port, accounts with two-step verification, groups,
moments and administrator commands. Data is kept in SQLite, or in PostgreSQL
with Redis for several nodes. Runs as a systemd service with its own user;
its settings are in /etc/halcyra-server/halcyra-server.conf.")
set(CPACK_DEBIAN_HALCYRA-SERVER_PACKAGE_CONTROL_EXTRA ${dist_out}/halcyra-server/conffiles)

include(CPack)
