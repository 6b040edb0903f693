# The Debian package: the shipped single file as /usr/bin/ostrel, the example configuration as a
# conffile, the systemd service and the directory the launcher unpacks into.
#
#   scripts/package [amd64|arm64]     or, in a configured build directory after building ostrel_onefile:
#   cpack -G DEB
#
# Only the "ostrel" component goes into the package, so install rules of other parts never leak in.
# Its only built file is the single file, which scripts/package builds first (under the build lock):
# installing, which cpack does, must not build everything else on its own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(ostrel_deb "${PROJECT_SOURCE_DIR}/packaging/debian")
set(ostrel_doc share/doc/ostrel)

install(TARGETS ostrel_onefile RUNTIME DESTINATION bin COMPONENT ostrel)
install(FILES "${ostrel_deb}/config.json" DESTINATION /etc/ostrel
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ostrel)
# Debian 12 keeps systemd units and tmpfiles snippets under /lib.
install(FILES "${ostrel_deb}/ostrel.service" DESTINATION /lib/systemd/system COMPONENT ostrel)
install(FILES "${ostrel_deb}/ostrel.tmpfiles" DESTINATION /usr/lib/tmpfiles.d
  RENAME ostrel.conf COMPONENT ostrel)
install(FILES "${ostrel_deb}/copyright" "${PROJECT_SOURCE_DIR}/docs/OPERATING.md"
  DESTINATION ${ostrel_doc} COMPONENT ostrel)
install(FILES "${ostrel_deb}/ostrel.lintian-overrides" DESTINATION share/lintian/overrides
  RENAME ostrel COMPONENT ostrel)

# Debian wants the changelog and the man page compressed without a time stamp, so that the package
# is the same from one build to the next.
set(ostrel_gz "${PROJECT_BINARY_DIR}/packaging-gz")
file(MAKE_DIRECTORY "${ostrel_gz}")
foreach(pair "changelog=changelog.gz" "ostrel.1=ostrel.1.gz")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  execute_process(COMMAND gzip -9 -n -c "${ostrel_deb}/${source}"
    OUTPUT_FILE "${ostrel_gz}/${target}" RESULT_VARIABLE gz_result)
  if(NOT gz_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${gz_result}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ostrel_deb}/${source}")
endforeach()
install(FILES "${ostrel_gz}/changelog.gz" DESTINATION ${ostrel_doc} COMPONENT ostrel)
install(FILES "${ostrel_gz}/ostrel.1.gz" DESTINATION share/man/man1 COMPONENT ostrel)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ostrel_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(ostrel_deb_arch amd64)
else()
  set(ostrel_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Ostrel developers <ostrel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "AllStarLink node status display for SSD1306 OLED panels")
set(CPACK_PACKAGE_DESCRIPTION "Shows the state of the local AllStarLink node on a 128x64 SSD1306
OLED panel on I2C bus 1: clock, IP address, Wi-Fi bars, callsign, node number,
Asterisk service state, local RX/TX with the remote callsign and a marquee of
linked nodes. It also sets the SA818 radio module's power-level pin.
.
One self-contained file: the status program, the libraries it loads and a CA
bundle are carried inside and unpacked under /opt/ostrel/tmp at each start.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL ostrel)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${ostrel_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION hamradio)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The carried libraries need only the C library of the system (Debian 12's is 2.36).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36)")
# The idle screen's bold faces; without them it falls back to the built-in face.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core | fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${ostrel_deb}/conffiles" "${ostrel_deb}/postinst" "${ostrel_deb}/prerm" "${ostrel_deb}/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES OFF)
include(CPack)
