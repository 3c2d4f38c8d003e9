# The installed files, and the Debian package CPack makes of them (`scripts/package`): the program,
# its systemd units (one process, or one of several), the README, the manual page corvane(8) made
# from the README's tables, and Debian's copyright and changelog. One package per Debian release,
# its version and dependencies those of the release it is built on.
include(GNUInstallDirs)
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)

file(STRINGS /etc/os-release os_release REGEX "^(VERSION_ID|VERSION_CODENAME)=")
string(REGEX REPLACE ".*VERSION_ID=\"?([0-9]+)\"?.*" "\\1" debian_release "${os_release}")
string(REGEX REPLACE ".*VERSION_CODENAME=([a-z]+).*" "\\1" CORVANE_DEB_SUITE "${os_release}")
# 0.1-1~deb12 sorts before 0.1-1~deb13, so an upgrade of the system to Debian 13 takes its build.
set(CORVANE_DEB_RELEASE "1~deb${debian_release}")
set(CORVANE_DEB_VERSION "${PROJECT_VERSION}-${CORVANE_DEB_RELEASE}")

configure_file(${packaging}/debian/changelog.in ${generated}/changelog.Debian @ONLY)
add_custom_command(
  OUTPUT ${generated}/changelog.Debian.gz ${generated}/corvane.8.gz
  COMMAND gzip -9nc changelog.Debian > changelog.Debian.gz
  COMMAND awk -v version=${PROJECT_VERSION} -v date=2027-01-03 -f ${packaging}/manpage.awk
          ${PROJECT_SOURCE_DIR}/README.md > corvane.8
  COMMAND gzip -9nf corvane.8
  DEPENDS ${generated}/changelog.Debian ${packaging}/manpage.awk ${PROJECT_SOURCE_DIR}/README.md
  WORKING_DIRECTORY ${generated}
  COMMENT "Making the manual page and the Debian changelog")
add_custom_target(corvane_docs ALL DEPENDS ${generated}/changelog.Debian.gz ${generated}/corvane.8.gz)

install(TARGETS corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${packaging}/corvane.service ${packaging}/corvane@.service DESTINATION lib/systemd/system)
install(FILES README.md ${packaging}/debian/copyright ${generated}/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${generated}/corvane.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane)
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane maintainers <corvane@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Discord bot that re-posts pixiv artwork images")
set(CPACK_PACKAGE_DESCRIPTION "When someone posts a message that begins with .p and holds links to pixiv
artwork pages, Corvane fetches each page, reads its artwork records, downloads
each image and posts it back to the channel as a file. It runs as a systemd
service (corvane.service, or corvane@.service for several processes sharing
their work through Redis).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CORVANE_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries' packages as this release names them, found by dpkg-shlibdeps; the trust roots
# for every TLS connection.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/postinst ${packaging}/debian/prerm ${packaging}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
