# packaging.cmake -- what `cpack` makes from a build tree: from the Windows build a
# zip with the stripped programs (the node and its background runner) and the README,
# and an installer of the same (NSIS.template.in); from the Linux build a Debian
# package with the program, a systemd user unit and the README.
set(CPACK_PACKAGE_NAME tovrak-lan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "LAN messaging node: chat, files and smart devices on the local network")
set(CPACK_PACKAGE_CONTACT "tovrak-lan developers <tovrak-lan@localhost>")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  install(TARGETS tovrak-lan tovrak-lan-tray RUNTIME DESTINATION .)
  # .txt, so that a double click opens it on Windows.
  install(FILES README.md DESTINATION . RENAME README.txt)
  # `cpack` makes both; `cpack -G NSIS` the installer alone (makensis, Debian's nsis).
  set(CPACK_GENERATOR ZIP NSIS)
  set(CPACK_PACKAGE_FILE_NAME tovrak-lan-${PROJECT_VERSION}-windows-x64)
  # The installer is the zip's name with -setup (cpack_generator.cmake), and is
  # built from our own template, found on the module path.
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/cpack_generator.cmake)
  list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
  set(CPACK_TOVRAK_ICON ${CMAKE_CURRENT_LIST_DIR}/tovrak-lan.ico)
  set(CPACK_PACKAGE_INSTALL_DIRECTORY tovrak-lan)
else()
  install(TARGETS tovrak-lan RUNTIME DESTINATION bin)
  install(FILES packaging/tovrak-lan.service DESTINATION lib/systemd/user)
  install(FILES README.md DESTINATION share/doc/tovrak-lan)
  set(CPACK_GENERATOR DEB)
  # The unit starts /usr/bin/tovrak-lan.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "A console program that joins the computer to a LAN chat network.
It announces itself by UDP, delivers messages and files to peers over HTTP, keeps
an outbox for peers that are away, and serves a chat page at http://localhost:8090/app/.
A systemd user unit is included: systemctl --user enable --now tovrak-lan")
endif()

include(CPack)
