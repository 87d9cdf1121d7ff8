# Where the two programs live once installed, and the files beside them.
#
# `velmo` finds the service program in its own folder (readlink of
# /proc/self/exe, which resolves links), so both live side by side in a
# folder of their own below the prefix, which only root can write, and the
# PATH reaches `velmo` through a link in the binary folder. The install also
# puts the systemd unit, the polkit action of the client's install and the
# manual pages in place, and nothing more: it enables and starts nothing (the
# service is installed by `velmoservice /InstallService` or the client's
# "installService"). The Debian package (debian/, scripts/package.sh) is
# this install under /usr, with the unit in /lib/systemd/system.
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/VelmoServiceFiles.cmake)
# Folders made by the install: writable by their owner (root) alone, whatever
# the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

set(VELMO_INSTALL_PROGRAMDIR "${CMAKE_INSTALL_LIBEXECDIR}/velmo" CACHE STRING
    "Folder of velmo and velmoservice, relative to the prefix")
# systemd reads units below /usr/local/lib and /usr/lib (/lib on Debian).
set(VELMO_INSTALL_UNITDIR "lib/systemd/system" CACHE STRING
    "Folder of the systemd unit, relative to the prefix or absolute")
set(VELMO_INSTALL_POLKITDIR "${CMAKE_INSTALL_DATADIR}/polkit-1/actions" CACHE STRING
    "Folder of the polkit action, relative to the prefix or absolute")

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

# The unit and the polkit action name the program where this install puts
# it: made at install time, for the install's own prefix.
set(velmo_system_files ${PROJECT_SOURCE_DIR}/VelmoService/host/system)
install(CODE "
  include(\"${CMAKE_CURRENT_LIST_DIR}/VelmoServiceFiles.cmake\")
  velmo_full_install_path(\"${VELMO_INSTALL_PROGRAMDIR}\" programdir)
  velmo_full_install_path(\"${VELMO_INSTALL_UNITDIR}\" unitdir)
  velmo_full_install_path(\"${VELMO_INSTALL_POLKITDIR}\" polkitdir)
  set(made \"${PROJECT_BINARY_DIR}/velmo-install-files\")
  velmo_unit_file(\"${velmo_system_files}/velmo.service.in\" \"\${programdir}/velmoservice\"
    \"\${made}/velmo.service\")
  velmo_policy_file(\"${velmo_system_files}/invalid.velmo.install-service.policy.in\"
    \"\${programdir}/velmoservice\" \"\${made}/invalid.velmo.install-service.policy\")
  file(INSTALL DESTINATION \"\${unitdir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"\${made}/velmo.service\")
  file(INSTALL DESTINATION \"\${polkitdir}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES \"\${made}/invalid.velmo.install-service.policy\")
")

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/velmo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/docs/man/velmoservice.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# The example settings file: documentation, never read.
if(EXISTS ${PROJECT_SOURCE_DIR}/docs/velmo.conf.example)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/velmo.conf.example DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
          RENAME velmo.conf)
endif()
