/* A stand-in for Asterisk's console client in benchmarks: as many shared libraries as Asterisk
 * itself loads (about 40 objects with their dependencies, see CMakeLists.txt), so that starting it
 * costs what starting "asterisk -rx" costs. It answers "-rx CMD" with the text of the file
 * $STANDIN_ANSWERS/CMD (blanks as "_"), or nothing. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* dir = getenv("STANDIN_ANSWERS");
  if (argc != 3 || strcmp(argv[1], "-rx") != 0 || !dir) return 1;
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", dir, argv[2]) >= (int)sizeof path) return 1;
  for (char* c = path + strlen(dir) + 1; *c; ++c)
    if (*c == ' ') *c = '_';
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0)
    if (write(STDOUT_FILENO, buf, (size_t)n) != n) return 1;
  close(fd);
  return 0;
}
