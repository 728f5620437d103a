# Installation and the Debian package.
#
# `cmake --install` puts orxd, orxd-checkconfig and orxportd in sbin, orxcu in bin, the manual pages in
# share/man, the examples (configuration, PAM file, units, logrotate rules, fail2ban filter and jail) in
# share/doc/orxd/examples, and units whose ExecStart names the installed programs in lib/systemd/system
# under the prefix.
#
# `cpack -G DEB` packages for Debian 12 under /usr: the units go to /lib/systemd/system as Debian 12
# packages have them, the PAM file to /etc/pam.d, the port logs' rotation to /etc/logrotate.d and the
# fail2ban filter and (disabled) jail to /etc/fail2ban as conffiles. Those come from the component
# "debian", which a plain install leaves out (it must not write to /etc), and the package leaves out the
# plain install's units (component "service") in their favour.
#
# The fail2ban files sit where fail2ban reads them rather than among the examples: the filter follows the
# daemon's records, so it must change when they do, and as a conffile it is upgraded with the daemon;
# a copy an administrator made from the examples would silently stop matching. The jail is disabled, so
# installing orxd changes nothing in a running fail2ban; turning it on is a file of the
# administrator's own (jail.d/orxd.local), which upgrades leave alone.

include(GNUInstallDirs)

install(FILES ${CMAKE_SOURCE_DIR}/man/orxcu.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/man/orxd.8 ${CMAKE_SOURCE_DIR}/man/orxd-checkconfig.8
              ${CMAKE_SOURCE_DIR}/man/orxportd.8
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${CMAKE_SOURCE_DIR}/dist/orxconfig.example ${CMAKE_SOURCE_DIR}/dist/pam.d/tamber-like-sshd
              ${CMAKE_SOURCE_DIR}/dist/orxd.service ${CMAKE_SOURCE_DIR}/dist/orxportd.service
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orxd/examples)
install(FILES ${CMAKE_SOURCE_DIR}/dist/logrotate/orxportd DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orxd/examples
        RENAME logrotate.orxportd)
install(FILES ${CMAKE_SOURCE_DIR}/dist/fail2ban/filter.d/orxd.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orxd/examples/fail2ban/filter.d)
install(FILES ${CMAKE_SOURCE_DIR}/dist/fail2ban/jail.d/orxd.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orxd/examples/fail2ban/jail.d)

set(ORXD_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING "Where `cmake --install` puts orxd.service")
# The prefix is known only when installing, so the unit is written then.
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/dist/orxd.service\" unit)
  string(REPLACE \"ExecStart=/usr/sbin/orxd\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/orxd\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/dist/orxd.service\" \"\${unit}\")
" COMPONENT service)
install(FILES ${CMAKE_BINARY_DIR}/dist/orxd.service DESTINATION ${ORXD_SYSTEMD_UNIT_DIR} COMPONENT service)
install(CODE "
  file(READ \"${CMAKE_SOURCE_DIR}/dist/orxportd.service\" unit)
  string(REPLACE \"ExecStart=/usr/sbin/orxportd\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/orxportd\" unit \"\${unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/dist/orxportd.service\" \"\${unit}\")
" COMPONENT service)
install(FILES ${CMAKE_BINARY_DIR}/dist/orxportd.service DESTINATION ${ORXD_SYSTEMD_UNIT_DIR} COMPONENT service)

install(FILES ${CMAKE_SOURCE_DIR}/dist/orxd.service DESTINATION /lib/systemd/system COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/orxportd.service DESTINATION /lib/systemd/system COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/pam.d/tamber-like-sshd DESTINATION /etc/pam.d COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/logrotate/orxportd DESTINATION /etc/logrotate.d COMPONENT debian
        EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/fail2ban/filter.d/orxd.conf DESTINATION /etc/fail2ban/filter.d
        COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/dist/fail2ban/jail.d/orxd.conf DESTINATION /etc/fail2ban/jail.d
        COMPONENT debian EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orxd)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "orxd maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH server with reverse-SSH access to serial console ports")
set(CPACK_PACKAGE_DESCRIPTION "orxd authenticates users through PAM and attaches account:port logins\n\
to a serial console port through its console client orxcu; plain logins get a login shell.\n\
Audit records go to syslog. The port service orxportd keeps the console ports open, records\n\
their output and lets several users share a port.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_COMPONENTS_ALL Unspecified debian)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: from the binaries' libraries (libssh-4, libpam0g, liblua5.1-0, libpcre2-8-0, libutf8proc2,
# libfmt9, and the C and C++ runtimes).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The jail in /etc/fail2ban is for fail2ban; orxd runs without it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS fail2ban)
# The port logs are bounded by rotation: /etc/logrotate.d/orxportd needs logrotate (apt installs a
# recommended package by default; a host that leaves it out keeps each log at its cap instead).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/dist/debian/conffiles ${CMAKE_SOURCE_DIR}/dist/debian/postinst
    ${CMAKE_SOURCE_DIR}/dist/debian/prerm ${CMAKE_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
