# Debian package of the server (cpack -G DEB in a build folder).
#
# tamsel, the bridge, the SDK and the reference headset client install with
# their own components' rules under the prefix (/opt/morvane in the package).
# The pieces only the package carries (systemd unit, /etc/default file, the
# documentation) are the component "system", left out of a plain
# cmake --install so that installing into any prefix never writes to /etc or
# /lib. The package takes both components as one.

set(MORVANE_DEB_DIR ${PROJECT_SOURCE_DIR}/packaging/deb)

install(FILES ${MORVANE_DEB_DIR}/morvane.service
  DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${MORVANE_DEB_DIR}/morvane.default
  DESTINATION /etc/default RENAME morvane COMPONENT system EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION share/doc/morvane COMPONENT system EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/
  DESTINATION share/doc/morvane/docs COMPONENT system EXCLUDE_FROM_ALL
  FILES_MATCHING PATTERN "*.md")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/container/compose.yaml
  DESTINATION share/doc/morvane/examples COMPONENT system EXCLUDE_FROM_ALL)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(MORVANE_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(MORVANE_DEB_ARCH amd64)
else()
  set(MORVANE_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvane)
set(CPACK_PACKAGE_VENDOR "Morvane")
set(CPACK_PACKAGE_CONTACT "Morvane NAS server maintainers <morvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Morvane NAS server: shares video files with VR headset players")
set(CPACK_PACKAGE_DESCRIPTION
  "tamsel serves a web console and a JSON API to choose the shared folders;\n\
its link SDK (libmorvane.so, loaded through libmorvane_bridge.so) lets VR\n\
headset players on the LAN find the server and stream the shared videos.\n\
Installs under /opt/morvane and runs as the systemd service morvane.")
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/morvane)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Unspecified system)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${MORVANE_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/morvane")
# Library dependencies come from dpkg-shlibdeps; libmorvane.so is the
# package's own, found beside the bridge.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /opt/morvane/lib)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Thumbnails of videos in the console.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${MORVANE_DEB_DIR}/conffiles
  ${MORVANE_DEB_DIR}/postinst
  ${MORVANE_DEB_DIR}/prerm
  ${MORVANE_DEB_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

# Cheap checks of what gets installed, in every test run: the layout of a
# cmake --install into a temporary prefix and the systemd unit.
if(BUILD_TESTING)
  add_test(NAME Packaging.InstallLayout
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/install_layout_test.sh
      ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  add_test(NAME Packaging.SystemdUnit
    COMMAND ${PROJECT_SOURCE_DIR}/packaging/tests/systemd_unit_test.sh
      ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  # Skipped (exit 77) where systemd-analyze is missing.
  set_tests_properties(Packaging.SystemdUnit PROPERTIES SKIP_RETURN_CODE 77)
endif()
