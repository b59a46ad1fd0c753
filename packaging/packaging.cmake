# The Debian package: both programs, the desktop entry and icon set (installed by shell/), the
# service's systemd unit (shipped disabled: nothing enables it) and an example of its settings.
# `make package` builds it with CPack; dpkg-shlibdeps works out the library dependencies.

if(TARGET tavo-sync)
  install(TARGETS tavo-sync RUNTIME DESTINATION bin)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavo-sync.service" DESTINATION lib/systemd/system)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/tavo-sync.default"
          DESTINATION share/doc/tavo/examples RENAME tavo-sync)
  install(FILES "${CMAKE_CURRENT_LIST_DIR}/nginx-tavo.conf" DESTINATION share/doc/tavo/examples)
endif()
install(FILES "${CMAKE_SOURCE_DIR}/README.md" DESTINATION share/doc/tavo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Tavo developers <tavo@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "calm, local-first to-do application")
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Tavo keeps one person's tasks on the desktop, with optional sync through its own service.\n"
  "The desktop app (tavo) keeps its data in a local database. Signing in with an e-mail code\n"
  "syncs it through tavo-sync, a small HTTP service on SQLite or PostgreSQL. The service's\n"
  "systemd unit is installed but not enabled.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The sign-in token lives in the Secret Service; without one it is kept for one run only.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
include(CPack)
