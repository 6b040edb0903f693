# The libraries the status program links, each as a target ostrel_lib_<name> that resolves per
# program:
#   - Debian's shared libraries, for the test programs and the program of the Debian package;
#   - static copies, for the program carried in the single file (target property
#     OSTREL_STATIC_LIBRARIES set on it): a libcurl built for this program only (HTTP and HTTPS over
#     OpenSSL, packaging/build-curl) and Debian's .a files of OpenSSL, FreeType, libpng and zlib.
#     It then needs nothing of the system but the C library. Only with OSTREL_BUILD_ONEFILE.
# The layer libraries link ostrel_lib_<name>; a program's own property picks the form at link time.

pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(ZLIB REQUIRED IMPORTED_TARGET zlib)

if(OSTREL_BUILD_ONEFILE)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(OSTREL_DEB_ARCH arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    set(OSTREL_DEB_ARCH amd64)
  else()
    set(OSTREL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()

  # The libcurl of the single file, built once per source version and architecture into a cache
  # outside the build directories.
  set(OSTREL_CURL_PREFIX "" CACHE PATH
    "Installed static libcurl for the single file (empty: packaging/build-curl builds or finds it)")
  if(OSTREL_CURL_PREFIX)
    set(ostrel_curl_prefix "${OSTREL_CURL_PREFIX}")
  else()
    message(STATUS "Static libcurl for ${OSTREL_DEB_ARCH} (built on first use, a few minutes)")
    execute_process(COMMAND "${PROJECT_SOURCE_DIR}/packaging/build-curl" --arch ${OSTREL_DEB_ARCH}
      OUTPUT_VARIABLE ostrel_curl_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE curl_log RESULT_VARIABLE curl_result)
    if(NOT curl_result EQUAL 0)
      message(FATAL_ERROR "packaging/build-curl failed (${curl_result}):\n${curl_log}")
    endif()
  endif()
  set(ostrel_curl_static "${ostrel_curl_prefix}/lib/libcurl.a")
  if(NOT EXISTS "${ostrel_curl_static}")
    message(FATAL_ERROR "No static libcurl at ${ostrel_curl_static}")
  endif()
  # The single file's version report names it as its source package's version.
  file(READ "${ostrel_curl_prefix}/.version" OSTREL_CURL_SOURCE_VERSION)
  string(STRIP "${OSTREL_CURL_SOURCE_VERSION}" OSTREL_CURL_SOURCE_VERSION)

  function(ostrel_static_archive var name)
    find_library(${var} NAMES lib${name}.a NO_CACHE REQUIRED)
    set(${var} "${${var}}" PARENT_SCOPE)
  endfunction()
  ostrel_static_archive(ostrel_ssl_a ssl)
  ostrel_static_archive(ostrel_crypto_a crypto)
  ostrel_static_archive(ostrel_freetype_a freetype)
  ostrel_static_archive(ostrel_brotlidec_a brotlidec)
  ostrel_static_archive(ostrel_brotlicommon_a brotlicommon)
  ostrel_static_archive(ostrel_png_a png16)
  ostrel_static_archive(ostrel_z_a z)
endif()

# ostrel_library(name SHARED <pkg-config target> STATIC <archives and flags...>)
function(ostrel_library name)
  cmake_parse_arguments(L "" "SHARED" "STATIC" ${ARGN})
  add_library(ostrel_lib_${name} INTERFACE)
  # The headers are the same for both forms: the static libcurl comes from the very source of the
  # system's -dev package.
  target_include_directories(ostrel_lib_${name} SYSTEM INTERFACE
    $<TARGET_PROPERTY:${L_SHARED},INTERFACE_INCLUDE_DIRECTORIES>)
  if(NOT OSTREL_BUILD_ONEFILE)
    target_link_libraries(ostrel_lib_${name} INTERFACE ${L_SHARED})
    return()
  endif()
  add_library(ostrel_static_${name} INTERFACE)
  target_link_libraries(ostrel_static_${name} INTERFACE ${L_STATIC})
  target_link_libraries(ostrel_lib_${name} INTERFACE
    $<IF:$<BOOL:$<TARGET_PROPERTY:OSTREL_STATIC_LIBRARIES>>,ostrel_static_${name},${L_SHARED}>)
endfunction()

ostrel_library(zlib SHARED PkgConfig::ZLIB STATIC ${ostrel_z_a})
ostrel_library(png SHARED PkgConfig::PNG STATIC ${ostrel_png_a} ${ostrel_z_a} m)
ostrel_library(freetype SHARED PkgConfig::FREETYPE STATIC
  ${ostrel_freetype_a} ${ostrel_png_a} ${ostrel_brotlidec_a} ${ostrel_brotlicommon_a} ${ostrel_z_a} m)
ostrel_library(curl SHARED PkgConfig::CURL STATIC
  ${ostrel_curl_static} ${ostrel_ssl_a} ${ostrel_crypto_a} Threads::Threads ${CMAKE_DL_LIBS})
