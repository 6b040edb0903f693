# What the Debian package installs: the status program built on Debian's shared libraries as
# /usr/bin/ostrel, the example configuration as a conffile, the systemd service, the man page and
# the documentation. scripts/package installs the "ostrel" component into a staging tree and makes the
# package from it with dpkg-deb (packaging/make-deb).
#
# Only the "ostrel" component goes into the package, so install rules of other parts never leak in.
# Its only built file is the native program, which scripts/package builds first (under the build
# lock): installing must not build everything else on its own.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(ostrel_deb "${PROJECT_SOURCE_DIR}/packaging/debian")
set(ostrel_doc share/doc/ostrel)

install(TARGETS ostrel_native RUNTIME DESTINATION bin COMPONENT ostrel)
install(FILES "${ostrel_deb}/config.json" DESTINATION /etc/ostrel
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ostrel)
# Debian 12 keeps systemd units under /lib; on Debian 13, whose /lib is /usr/lib, they are found there too.
install(FILES "${ostrel_deb}/ostrel.service" DESTINATION /lib/systemd/system COMPONENT ostrel)
install(FILES "${ostrel_deb}/copyright" DESTINATION ${ostrel_doc} COMPONENT ostrel)
install(FILES "${ostrel_deb}/ostrel.lintian-overrides" DESTINATION share/lintian/overrides
  RENAME ostrel COMPONENT ostrel)

# Debian wants the changelog, the man page and long documents compressed without a time stamp, so
# that the package is the same from one build to the next.
set(ostrel_gz "${PROJECT_BINARY_DIR}/packaging-gz")
file(MAKE_DIRECTORY "${ostrel_gz}")
foreach(pair "packaging/debian/changelog=changelog.gz" "packaging/debian/ostrel.1=ostrel.1.gz"
             "docs/OPERATING.md=OPERATING.md.gz")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 target)
  execute_process(COMMAND gzip -9 -n -c "${PROJECT_SOURCE_DIR}/${source}"
    OUTPUT_FILE "${ostrel_gz}/${target}" RESULT_VARIABLE gz_result)
  if(NOT gz_result EQUAL 0)
    message(FATAL_ERROR "gzip of ${source} failed: ${gz_result}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${source}")
endforeach()
install(FILES "${ostrel_gz}/changelog.gz" "${ostrel_gz}/OPERATING.md.gz"
  DESTINATION ${ostrel_doc} COMPONENT ostrel)
install(FILES "${ostrel_gz}/ostrel.1.gz" DESTINATION share/man/man1 COMPONENT ostrel)

# Read by scripts/package.
file(WRITE "${PROJECT_BINARY_DIR}/package.env"
  "version=${PROJECT_VERSION}\narch=${OSTREL_DEB_ARCH}\nobjcopy=${CMAKE_OBJCOPY}\n")
