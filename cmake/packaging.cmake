# Debian packages of the Linux build, made by CPack from `scripts/build`
# (cpack -G DEB in build/): nimbra-host for desktops and nimbra-relay for a
# server. Each install() below names the package it belongs to through its
# COMPONENT.
include(GNUInstallDirs)

set(NIMBRA_PACKAGE_VERSION "0.1.0" CACHE STRING "version of the Debian packages")
set(NIMBRA_PACKAGE_MAINTAINER "Nimbra maintainers <maintainers@users.noreply.c-seed-213fdd25.example>"
    CACHE STRING "Maintainer field of the Debian packages")
# The sizes panels and menus ask the hicolor theme for.
set(NIMBRA_ICON_SIZES 16 22 24 32 48 64 128 256)

set(pkg ${CMAKE_BINARY_DIR}/packaging)

# The icon theme's files, drawn by the same code as the tray icon.
add_executable(nimbra-icons ${CMAKE_SOURCE_DIR}/tools/icons/nimbra_icons.cpp
                            ${CMAKE_SOURCE_DIR}/src/icon/icon.cpp ${CMAKE_SOURCE_DIR}/src/icon/png.cpp)
target_include_directories(nimbra-icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(icon_files)
foreach(size IN LISTS NIMBRA_ICON_SIZES)
  list(APPEND icon_files ${pkg}/icons/${size}x${size}/apps/nimbra-host.png)
endforeach()
add_custom_command(OUTPUT ${icon_files}
                   COMMAND nimbra-icons ${pkg}/icons nimbra-host ${NIMBRA_ICON_SIZES}
                   DEPENDS nimbra-icons
                   COMMENT "Drawing the hicolor icons")

# Debian wants each package's changelog compressed with gzip -9n (no name,
# no time stamp, so the bytes do not change from build to build); a package
# without a Debian revision in its version is native and names it
# changelog.gz.
set(changelogs)
foreach(package nimbra-host nimbra-relay)
  file(WRITE ${pkg}/${package}/changelog
       "${package} (${NIMBRA_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
       "  * Built from the Nimbra source tree.\n\n"
       " -- ${NIMBRA_PACKAGE_MAINTAINER}  Thu, 01 Jan 2026 00:00:00 +0000\n")
  add_custom_command(OUTPUT ${pkg}/${package}/changelog.gz
                     COMMAND gzip -9nkf ${pkg}/${package}/changelog
                     DEPENDS ${pkg}/${package}/changelog)
  list(APPEND changelogs ${pkg}/${package}/changelog.gz)
endforeach()
add_custom_target(nimbra-package-files ALL DEPENDS ${icon_files} ${changelogs})

# nimbra-host: the program, its menu entry, its icon, and an autostart entry
# so the tray icon is there after every sign-in.
install(TARGETS nimbra-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT host)
install(FILES ${CMAKE_SOURCE_DIR}/src/host/linux/packaging/nimbra-host.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT host)
install(FILES ${CMAKE_SOURCE_DIR}/src/host/linux/packaging/nimbra-host-autostart.desktop
        DESTINATION /etc/xdg/autostart RENAME nimbra-host.desktop COMPONENT host)
install(DIRECTORY ${pkg}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor COMPONENT host)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${pkg}/nimbra-host/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nimbra-host COMPONENT host)

# nimbra-relay: the server, its systemd unit and its flags.
install(TARGETS nimbra-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/relay/packaging/nimbra-relay.service
        DESTINATION /lib/systemd/system COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/relay/packaging/nimbra-relay.default
        DESTINATION /etc/default RENAME nimbra-relay COMPONENT relay)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${pkg}/nimbra-relay/changelog.gz
              ${CMAKE_SOURCE_DIR}/relay/README.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/nimbra-relay COMPONENT relay)

# Files under /etc belong to the administrator: dpkg keeps their changes.
file(WRITE ${pkg}/host/conffiles "/etc/xdg/autostart/nimbra-host.desktop\n")
file(WRITE ${pkg}/relay/conffiles "/etc/default/nimbra-relay\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME nimbra)
set(CPACK_PACKAGE_VERSION ${NIMBRA_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${NIMBRA_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL host relay)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${NIMBRA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_HOST_PACKAGE_NAME nimbra-host)
set(CPACK_DEBIAN_HOST_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_HOST_DESCRIPTION "paste texts from a paired device at the cursor
A tray icon for X11 desktops. Paired once with a short code, it receives
texts sent end-to-end encrypted from another device through a relay and
pastes them where the keyboard focus is, or places them on the clipboard.")
set(CPACK_DEBIAN_HOST_PACKAGE_CONTROL_EXTRA ${pkg}/host/conffiles)

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME nimbra-relay)
set(CPACK_COMPONENT_RELAY_DESCRIPTION "WebSocket relay between paired Nimbra devices
Groups connections into rooms and forwards small sealed envelopes between
their members. It never sees a pairing code or a key. Runs as a systemd
service with a dynamic user; its flags are in /etc/default/nimbra-relay.")
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA ${pkg}/relay/conffiles)

include(CPack)
