/* Every host program the loop runs, as one stand-in for the faulted soak: a single binary called by
 * the name of a symlink to it (hostname, systemctl, service, asterisk, sudo), so that a
 * call costs one small process start rather than a shell's. Each call reads the word in
 * $FAULTY_HOST_DIR/mode and answers by it:
 *   hang     sleeps past every time-out (the caller kills it)
 *   garbage  3,000 random bytes
 *   huge     8,000,000 bytes, far over what the caller keeps
 *   invalid  a short answer holding bytes that are no UTF-8
 *   nothing  no output
 *   ok (or any other word) the program's usual answer; "asterisk -rx CMD" prints the file
 *            $FAULTY_HOST_DIR/CMD (blanks as "_"), or the answer of a node without links.
 * sudo runs its arguments along PATH whatever the mode, as a sudo that permits them. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int write_all(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(STDOUT_FILENO, data, size);
    if (n <= 0) return 1;
    data += n;
    size -= (size_t)n;
  }
  return 0;
}

static int print(const char* text) { return write_all(text, strlen(text)); }

/* Copies the file at path to the output; a missing file prints nothing. */
static int print_file(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n;
  int failed = 0;
  while (!failed && (n = read(fd, buf, sizeof buf)) > 0) failed = write_all(buf, (size_t)n);
  close(fd);
  return failed;
}

/* The first word of the file at path; false when there is no such file. */
static int read_word(const char* path, char* word, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = read(fd, word, size - 1);
  close(fd);
  word[n > 0 ? n : 0] = '\0';
  word[strcspn(word, " \t\r\n")] = '\0';
  return 1;
}

/* The word in DIR/NAME.mode, or else in DIR/mode; "" when there is none. */
static void read_mode(const char* dir, const char* name, char* mode, size_t size) {
  char path[4096];
  mode[0] = '\0';
  if (snprintf(path, sizeof path, "%s/%s.mode", dir, name) < (int)sizeof path && read_word(path, mode, size))
    return;
  if (snprintf(path, sizeof path, "%s/mode", dir) < (int)sizeof path) read_word(path, mode, size);
}

static int garbage(void) {
  char buf[3000];
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 1;
  const ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  return n > 0 ? write_all(buf, (size_t)n) : 1;
}

static int huge(void) {
  static char block[1 << 16];
  memset(block, 'x', sizeof block);
  for (size_t left = 8000000; left > 0;) {
    const size_t n = left < sizeof block ? left : sizeof block;
    if (write_all(block, n)) return 1;
    left -= n;
  }
  return 0;
}

/* "asterisk -rx CMD" from DIR/CMD. */
static int asterisk_answer(const char* dir, int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "-rx") != 0) return print("Usage: asterisk -rx COMMAND\n");
  char path[4096];
  if (snprintf(path, sizeof path, "%s/%s", dir, argv[2]) >= (int)sizeof path) return 1;
  for (char* c = path + strlen(dir) + 1; *c; ++c)
    if (*c == ' ' || *c == '/') *c = '_';
  const int r = print_file(path);
  return r < 0 ? print("Nodes currently connected to us: <NONE>\n") : r;
}

static int usual_answer(const char* name, const char* dir, int argc, char** argv) {
  if (strcmp(name, "hostname") == 0) return print("192.168.1.20\n");
  if (strcmp(name, "systemctl") == 0) return print("active\n");
  if (strcmp(name, "service") == 0) return print("running\n");
  if (strcmp(name, "asterisk") == 0) return asterisk_answer(dir, argc, argv);
  fprintf(stderr, "%s: no such stand-in\n", name);
  return 127;
}

int main(int argc, char** argv) {
  const char* slash = strrchr(argv[0], '/');
  const char* name = slash ? slash + 1 : argv[0];
  if (strcmp(name, "sudo") == 0) {
    if (argc < 2) return 1;
    execvp(argv[1], argv + 1);
    return 127;
  }
  const char* dir = getenv("FAULTY_HOST_DIR");
  if (!dir) {
    fprintf(stderr, "%s: FAULTY_HOST_DIR is not set\n", name);
    return 127;
  }
  char mode[64];
  read_mode(dir, name, mode, sizeof mode);
  if (strcmp(mode, "hang") == 0) {
    sleep(30);
    return 0;
  }
  if (strcmp(mode, "garbage") == 0) return garbage();
  if (strcmp(mode, "huge") == 0) return huge();
  if (strcmp(mode, "invalid") == 0) return print("RPT_\377\376=1\n\300\200active\355\240\200\n");
  if (strcmp(mode, "nothing") == 0) return 0;
  return usual_answer(name, dir, argc, argv);
}
