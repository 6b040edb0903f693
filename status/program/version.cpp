/*
 * Builds the version report from what each library says of itself at run time, so it names the
 * copies in use rather than the headers compiled against. The program's own version is fixed at
 * build time. version_requested scans the arguments, and print_version gathers the texts and
 * writes one line for each component.
 */
#include "version.h"

#include <curl/curl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <string>

namespace ostrel {

namespace {

std::string freetype_version() {
  FT_Library library;
  // FreeType gives its version only through an initialised library handle; a failed start leaves
  // nothing to release.
  if (FT_Init_FreeType(&library) != 0) return "unknown";
  FT_Int major = 0, minor = 0, patch = 0;
  FT_Library_Version(library, &major, &minor, &patch);
  FT_Done_FreeType(library);
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// curl reports its TLS library as "OpenSSL/3.0.22".
std::string tls_version(const curl_version_info_data* curl) {
  if (!curl->ssl_version) return "none";
  std::string text = curl->ssl_version;
  // Only the first slash changes: "OpenSSL/3.0.22" becomes "OpenSSL 3.0.22".
  if (const auto slash = text.find('/'); slash != std::string::npos) text[slash] = ' ';
  return text;
}

}  // namespace

bool version_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--version") == 0) return true;
  return false;
}

int print_version(std::FILE* out) {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  std::string curl_line = std::string("libcurl ") + curl->version;
#ifdef OSTREL_CURL_SOURCE_VERSION
  // Built into this file from Debian's curl source package of this version.
  curl_line += " (Debian source " OSTREL_CURL_SOURCE_VERSION ")";
#endif
  std::fprintf(out, "ostrel %s\n", OSTREL_VERSION);
  std::fprintf(out, "%s\n", curl_line.c_str());
  std::fprintf(out, "%s\n", tls_version(curl).c_str());
  std::fprintf(out, "FreeType %s\n", freetype_version().c_str());
  std::fprintf(out, "libpng %s\n", png_get_libpng_ver(nullptr));
  std::fprintf(out, "zlib %s\n", zlibVersion());
  // Flushing brings out a write error still hidden by buffering, such as a full disk, as status 1.
  return std::fflush(out) == 0 ? 0 : 1;
}

}  // namespace ostrel
