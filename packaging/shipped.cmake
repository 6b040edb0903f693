# The shipped single file, build/ostrel: the launcher carrying the status program ostrel.bin first,
# linked with every library but the C library (cmake/libraries.cmake), and the CA bundle under certs/.
# A sanitizer build's program also loads the sanitizers' run-time libraries: those are carried too,
# and the program finds them beside itself (DT_RPATH, which the loader applies to the whole tree).
set_target_properties(ostrel.bin PROPERTIES BUILD_RPATH "$ORIGIN")
target_link_options(ostrel.bin PRIVATE "LINKER:--disable-new-dtags")

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-multiarch
  OUTPUT_VARIABLE ostrel_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(OSTREL_TARGET_LIBDIRS /lib/${ostrel_multiarch} /usr/lib/${ostrel_multiarch} CACHE STRING
  "Directories in which the shipped program's shared libraries would be found")
set(OSTREL_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "CA bundle carried in the single file")

set(stage "${PROJECT_BINARY_DIR}/onefile-stage")
set(stamp "${PROJECT_BINARY_DIR}/onefile-stage.stamp")
set(libdir_args)
foreach(dir IN LISTS OSTREL_TARGET_LIBDIRS)
  list(APPEND libdir_args --libdir "${dir}")
endforeach()
add_custom_command(OUTPUT "${stamp}"
  COMMAND "${PROJECT_SOURCE_DIR}/packaging/stage-onefile"
          --program $<TARGET_FILE:ostrel.bin> --stage "${stage}"
          --debug-file "${PROJECT_BINARY_DIR}/ostrel.bin.debug" --ca-bundle "${OSTREL_CA_BUNDLE}"
          --objcopy "${CMAKE_OBJCOPY}" --readelf "${CMAKE_READELF}" ${libdir_args}
  COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
  DEPENDS ostrel.bin "${PROJECT_SOURCE_DIR}/packaging/stage-onefile"
          "${PROJECT_SOURCE_DIR}/packaging/list-libraries"
  COMMENT "Staging the shipped program and the CA bundle"
  VERBATIM)
ostrel_add_onefile(TARGET ostrel_onefile OUTPUT "${PROJECT_BINARY_DIR}/ostrel"
  DIRECTORY "${stage}" MAIN ostrel.bin DEPENDS "${stamp}")
target_link_options(ostrel_onefile PRIVATE "LINKER:--strip-all")
