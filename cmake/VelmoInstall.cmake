# Where the two programs live once installed, and the Debian package.
#
# `velmo` finds the service program in its own folder (readlink of
# /proc/self/exe, which resolves links), so both live side by side in a
# folder of their own below the prefix, which only root can write, and the
# PATH reaches `velmo` through a link in the binary folder. Installing puts
# files in place and nothing more: the service is installed by
# `velmoservice /InstallService` (or the client's "installService").
include(GNUInstallDirs)
# Folders made by the install: writable by their owner (root) alone, whatever
# the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(VELMO_INSTALL_PROGRAMDIR "${CMAKE_INSTALL_LIBEXECDIR}/velmo" CACHE STRING
    "Folder of velmo and velmoservice, relative to the prefix")

# In the build tree too: one folder, as installed, so that a client run from
# the build finds its service.
set_target_properties(velmo velmoservice PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

install(TARGETS velmo velmoservice RUNTIME DESTINATION ${VELMO_INSTALL_PROGRAMDIR})
file(RELATIVE_PATH velmo_link_target /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${VELMO_INSTALL_PROGRAMDIR}/velmo)
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/velmo\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  message(STATUS \"Installing: \${link} -> ${velmo_link_target}\")
  file(CREATE_LINK \"${velmo_link_target}\" \"\${link}\" SYMBOLIC)
")

# cpack -G DEB (from the build folder): Depends from the programs' shared
# libraries (dpkg-shlibdeps) and the system tools they run. The host
# firewalls that a server adjusts are used where present and never required.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmo)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Velmo developers <dev@velmo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "personal VPN: the service velmoservice and the desktop client velmo")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# pkexec: the client's install; systemd: the unit (systemctl); passwd:
# groupadd and gpasswd for the group velmo.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec, systemd, passwd")
set(VELMO_PACKAGED_SERVICE ${CPACK_PACKAGING_INSTALL_PREFIX}/${VELMO_INSTALL_PROGRAMDIR}/velmoservice)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/prerm.in ${PROJECT_BINARY_DIR}/debian/prerm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
