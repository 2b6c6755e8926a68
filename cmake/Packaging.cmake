# Installation layout and Debian packages.
#
# Two components, one package each:
#   client     -> quorlen             the program, its manual page, desktop entry and icon
#   refservice -> quorlen-refservice  the reference service, for self-hosting and tests
# `cmake --install` installs both; `cpack -G DEB` (scripts/package) makes
# quorlen_<version>_<arch>.deb and quorlen-refservice_<version>_<arch>.deb.
include(GNUInstallDirs)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_gen ${PROJECT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${_gen})

# Debian wants manual pages and changelogs compressed at the highest level,
# without a name or time stamp so that two builds give the same bytes.
find_program(QUORLEN_GZIP gzip REQUIRED)
function(quorlen_gzip out in)
  add_custom_command(OUTPUT ${out}
                     COMMAND ${QUORLEN_GZIP} -9nc ${in} > ${out}
                     DEPENDS ${in} VERBATIM)
endfunction()

# A native package's changelog: one entry for the project version. The date
# follows SOURCE_DATE_EPOCH when set, as reproducible builds expect.
string(TIMESTAMP QUORLEN_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(_p quorlen quorlen-refservice)
  set(QUORLEN_PACKAGE ${_p})
  configure_file(${_pkg}/changelog.in ${_gen}/${_p}.changelog @ONLY)
  quorlen_gzip(${_gen}/${_p}.changelog.gz ${_gen}/${_p}.changelog)
endforeach()
quorlen_gzip(${_gen}/quorlen.1.gz ${_pkg}/quorlen.1)
quorlen_gzip(${_gen}/quorlen-refservice.1.gz ${_pkg}/quorlen-refservice.1)
add_custom_target(quorlen_packaging_files ALL DEPENDS
  ${_gen}/quorlen.1.gz ${_gen}/quorlen-refservice.1.gz
  ${_gen}/quorlen.changelog.gz ${_gen}/quorlen-refservice.changelog.gz)

# The programs themselves are installed next to their targets (src/, refservice/);
# these rules run after those. A stripped install (CPack strips) also drops the
# compiler banners that strip keeps, as Debian's own packaging tools do.
foreach(_p quorlen:client quorlen-refservice:refservice)
  string(REPLACE ":" ";" _p ${_p})
  list(GET _p 0 _prog)
  list(GET _p 1 _comp)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${_prog}\" COMMAND_ERROR_IS_FATAL ANY)
endif()" COMPONENT ${_comp})
endforeach()
install(FILES ${_gen}/quorlen.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${_pkg}/quorlen.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT client)
install(FILES ${_pkg}/quorlen.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps COMPONENT client)
install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorlen COMPONENT client)
install(FILES ${_gen}/quorlen.changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorlen
        RENAME changelog.gz COMPONENT client)

install(FILES ${_gen}/quorlen-refservice.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT refservice)
install(FILES ${_pkg}/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorlen-refservice COMPONENT refservice)
install(FILES ${_gen}/quorlen-refservice.changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/quorlen-refservice
        RENAME changelog.gz COMPONENT refservice)

# ---- CPack ------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quorlen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quorlen developers")
set(CPACK_PACKAGE_CONTACT "Quorlen developers <dev@quorlen.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_COMPONENTS_ALL client refservice)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorlen developers <dev@quorlen.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends are the shared libraries the programs actually link, as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts and control files get the modes Debian requires, whatever the checkout's modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME quorlen)
set(CPACK_DEBIAN_CLIENT_PACKAGE_SECTION net)
# setcap in the maintainer scripts grants the adapter capability.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libcap2-bin")
# The page opens in the user's browser through xdg-open.
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA "${_pkg}/debian/postinst;${_pkg}/debian/prerm")
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
"play LAN games with friends over the internet
Quorlen joins a room on one of the service's servers, creates a virtual
network adapter and carries its packets over an encrypted link (DTLS over
UDP, TLS over TCP as fallback) to that server, which relays the room's
traffic. Games then see the other members as hosts on a local network.
.
The client is driven from a web page that it serves on loopback and opens
in the user's browser. The package grants the program the CAP_NET_ADMIN
file capability so that ordinary users can run it.")

set(CPACK_DEBIAN_REFSERVICE_PACKAGE_NAME quorlen-refservice)
set(CPACK_DEBIAN_REFSERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_REFSERVICE_DESCRIPTION
"reference service for the Quorlen client
The registry, room servers and data endpoints of the Quorlen service in one
process, with all state in memory. Useful to host a private room server, to
try the client offline and to test it.")

include(CPack)
