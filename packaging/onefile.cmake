# ostrel_add_onefile: makes a single file (the launcher with an attached payload) as a target.
#
#   ostrel_add_onefile(TARGET <target> OUTPUT <path> MAIN <file> [FILES <name>=<source> ...]
#                      [DEPENDS <file-or-target> ...])
#     The main program is <file>, carried under its file name; each FILES pair carries <source>'s
#     contents under <name> (relative, "/"-separated, e.g. certs/ca-certificates.crt).
#
#   ostrel_add_onefile(TARGET <target> OUTPUT <path> DIRECTORY <dir> MAIN <name>
#                      DEPENDS <stamp-file> ...)
#     Carries every regular file and symbolic link below <dir> (filled at build time, for instance by
#     packaging/stage-onefile), <name> first; DEPENDS names the file that marks the directory ready.
#
# The payload is written at build time and placed in read-only data by an assembler stub (.incbin),
# then linked against the launcher library, so neither step compiles the payload or the launcher.
function(ostrel_add_onefile)
  set(writer "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write-payload")
  set(writer_module "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/payload.py")
  cmake_parse_arguments(O "" "TARGET;OUTPUT;MAIN;DIRECTORY" "FILES;DEPENDS" ${ARGN})
  if(NOT O_TARGET OR NOT O_OUTPUT OR NOT O_MAIN)
    message(FATAL_ERROR "ostrel_add_onefile: TARGET, OUTPUT and MAIN are required")
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${O_TARGET}.payload")
  set(data "${work}/payload.bin")
  set(stub "${work}/payload.S")

  if(O_DIRECTORY)
    if(O_FILES)
      message(FATAL_ERROR "ostrel_add_onefile: DIRECTORY and FILES exclude each other")
    endif()
    set(entries --directory "${O_DIRECTORY}" --main "${O_MAIN}")
    set(sources)
  else()
    get_filename_component(main_name "${O_MAIN}" NAME)
    set(entries --main "${main_name}=${O_MAIN}" ${O_FILES})
    set(sources "${O_MAIN}")
    foreach(pair IN LISTS O_FILES)
      string(FIND "${pair}" "=" at)
      if(at LESS 1)
        message(FATAL_ERROR "ostrel_add_onefile: FILES takes <name>=<source>, got '${pair}'")
      endif()
      math(EXPR at "${at} + 1")
      string(SUBSTRING "${pair}" ${at} -1 source)
      list(APPEND sources "${source}")
    endforeach()
  endif()

  add_custom_command(OUTPUT "${data}" "${stub}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${work}"
    COMMAND "${writer}" -o "${data}" --stub "${stub}" ${entries}
    DEPENDS ${sources} ${O_DEPENDS} "${writer}" "${writer_module}"
    COMMENT "Writing the payload of ${O_TARGET}"
    VERBATIM)
  set_source_files_properties("${stub}" PROPERTIES GENERATED TRUE OBJECT_DEPENDS "${data}")

  get_filename_component(output_dir "${O_OUTPUT}" DIRECTORY)
  get_filename_component(output_name "${O_OUTPUT}" NAME)
  add_executable(${O_TARGET} "${stub}")
  target_link_libraries(${O_TARGET} PRIVATE ostrel_launcher)
  # Static: the launcher starts without the dynamic loader's work, and what it passes to the main
  # program in its environment never acts on the launcher itself.
  target_link_options(${O_TARGET} PRIVATE -static)
  if(OSTREL_SANITIZE)
    target_link_options(${O_TARGET} PRIVATE -fno-sanitize=all)  # see the launcher's flags
  endif()
  set_target_properties(${O_TARGET} PROPERTIES
    LINKER_LANGUAGE C
    OUTPUT_NAME "${output_name}"
    RUNTIME_OUTPUT_DIRECTORY "${output_dir}")
endfunction()
