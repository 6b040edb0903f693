/* Preloaded into the GPIO suite: GPIO chip character devices that the test lays out as files, and a
 * record of every request the program makes of them.
 *
 * With FAKE_GPIO_DEV set, "/dev" as a directory lists FAKE_GPIO_DEV, and "/dev/gpiochipN" opens
 * FAKE_GPIO_DEV/gpiochipN, a text file "LABEL LINES [STEP ERRNO] [held=OFFSET:CONSUMER]": the chip's
 * label and line count; optionally the step that fails with that error number ("open", "info" for
 * the chip information, "lineinfo" for a line's information, "line" for the line request); and
 * optionally a line that another user holds, under that consumer name (which may be empty): its
 * information shows it in use, and a request for it fails with EBUSY, as the kernel answers. The
 * ioctls on such a descriptor are answered here and appended to the file FAKE_GPIO_RECORD, one line
 * each:
 *   info gpiochipN
 *   lineinfo gpiochipN offset=4
 *   line gpiochipN offsets=4 consumer=NAME flags=output values=1 mask=1
 * A granted line request is a descriptor open on FAKE_GPIO_DEV/gpiochipN.lineOFFSET, so the test can
 * see whether the program still holds it. Everything else passes through to the C library. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

struct chip {
  int fd; /* -1: a free slot */
  char name[32];
  char label[GPIO_MAX_NAME_SIZE];
  unsigned lines;
  char failing_step[16];
  int failure;
  long held; /* the offset of the line another user holds, or -1 */
  char consumer[GPIO_MAX_NAME_SIZE];
};

static struct chip chips[16] = {[0 ... 15] = {.fd = -1}};

static void *next(const char *symbol) { return dlsym(RTLD_NEXT, symbol); }

static int real_open(const char *path, int flags, mode_t mode) {
  int (*open_next)(const char *, int, ...) = next("open");
  return open_next(path, flags, mode);
}

static const char *fake_dev(void) { return getenv("FAKE_GPIO_DEV"); }

/* With FAKE_GPIO_PROGRAM_ONLY set, the programs that this process runs go without the preload: they
 * may be of another architecture (under qemu-user, the shell of a fake host program), whose loader
 * would write its complaint into their answers. */
__attribute__((constructor)) static void program_only(void) {
  if (getenv("FAKE_GPIO_PROGRAM_ONLY")) unsetenv("LD_PRELOAD");
}

static void record(const char *format, ...) {
  const char *path = getenv("FAKE_GPIO_RECORD");
  if (!path) return;
  int fd = real_open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  va_list args;
  va_start(args, format);
  vdprintf(fd, format, args);
  va_end(args);
  int (*close_next)(int) = next("close");
  close_next(fd);
}

static struct chip *chip_of(int fd) {
  for (size_t i = 0; fd >= 0 && i < sizeof chips / sizeof chips[0]; ++i)
    if (chips[i].fd == fd) return &chips[i];
  return NULL;
}

static int fails(const struct chip *c, const char *step) {
  if (strcmp(c->failing_step, step) != 0) return 0;
  errno = c->failure;
  return 1;
}

/* Opens FAKE_GPIO_DEV/NAME in place of /dev/NAME and reads its description. */
static int open_chip(const char *name, int flags) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", fake_dev(), name);
  struct chip c = {.fd = -1, .held = -1};
  FILE *text = fopen(path, "re");
  if (!text) return -1;
  char description[512] = "";
  const int got = fgets(description, sizeof description, text) != NULL;
  fclose(text);
  char *rest = NULL;
  const char *label = got ? strtok_r(description, " \n", &rest) : NULL;
  const char *lines = label ? strtok_r(NULL, " \n", &rest) : NULL;
  if (!lines) {
    errno = EINVAL;
    return -1;
  }
  snprintf(c.label, sizeof c.label, "%s", label);
  c.lines = (unsigned)strtoul(lines, NULL, 10);
  for (const char *word; (word = strtok_r(NULL, " \n", &rest));) {
    if (strncmp(word, "held=", 5) == 0) {
      char *colon = NULL;
      c.held = strtol(word + 5, &colon, 10);
      snprintf(c.consumer, sizeof c.consumer, "%s", *colon == ':' ? colon + 1 : "");
    } else {
      snprintf(c.failing_step, sizeof c.failing_step, "%s", word);
      const char *number = strtok_r(NULL, " \n", &rest);
      c.failure = number ? atoi(number) : EIO;
    }
  }
  snprintf(c.name, sizeof c.name, "%s", name);
  if (fails(&c, "open")) return -1;
  c.fd = real_open(path, flags, 0);
  if (c.fd < 0) return -1;
  for (size_t i = 0; i < sizeof chips / sizeof chips[0]; ++i)
    if (chips[i].fd < 0) {
      chips[i] = c;
      return c.fd;
    }
  abort(); /* more chips open at once than any test lays out */
}

static int open_fake_or_real(const char *path, int flags, va_list args) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  if (fake_dev() && strncmp(path, "/dev/gpiochip", 13) == 0) return open_chip(path + 5, flags);
  return real_open(path, flags, mode);
}

int open(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_fake_or_real(path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char *path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_fake_or_real(path, flags, args);
  va_end(args);
  return fd;
}

DIR *opendir(const char *path) {
  DIR *(*opendir_next)(const char *) = next("opendir");
  return opendir_next(fake_dev() && strcmp(path, "/dev") == 0 ? fake_dev() : path);
}

int close(int fd) {
  struct chip *c = chip_of(fd);
  if (c) c->fd = -1;
  int (*close_next)(int) = next("close");
  return close_next(fd);
}

static int chip_info(struct chip *c, struct gpiochip_info *info) {
  record("info %s\n", c->name);
  if (fails(c, "info")) return -1;
  memset(info, 0, sizeof *info);
  snprintf(info->name, sizeof info->name, "%s", c->name);
  snprintf(info->label, sizeof info->label, "%s", c->label);
  info->lines = c->lines;
  return 0;
}

static int line_request(struct chip *c, struct gpio_v2_line_request *request) {
  char text[512];
  int n = snprintf(text, sizeof text, "line %s offsets=", c->name);
  for (unsigned i = 0; i < request->num_lines && i < GPIO_V2_LINES_MAX; ++i)
    n += snprintf(text + n, sizeof text - n, "%s%u", i ? "," : "", request->offsets[i]);
  n += snprintf(text + n, sizeof text - n, " consumer=%.*s", GPIO_MAX_NAME_SIZE, request->consumer);
  if (request->config.flags == GPIO_V2_LINE_FLAG_OUTPUT)
    n += snprintf(text + n, sizeof text - n, " flags=output");
  else
    n += snprintf(text + n, sizeof text - n, " flags=0x%llx", (unsigned long long)request->config.flags);
  for (unsigned i = 0; i < request->config.num_attrs && i < GPIO_V2_LINE_NUM_ATTRS_MAX; ++i) {
    const struct gpio_v2_line_config_attribute *a = &request->config.attrs[i];
    if (a->attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES)
      n += snprintf(text + n, sizeof text - n, " values=%llu mask=%llu", (unsigned long long)a->attr.values,
                    (unsigned long long)a->mask);
    else
      n += snprintf(text + n, sizeof text - n, " attribute=%u", a->attr.id);
  }
  record("%s\n", text);
  if (fails(c, "line")) return -1;
  if (request->num_lines == 0 || request->offsets[0] >= c->lines) {
    errno = EINVAL;
    return -1;
  }
  if ((long)request->offsets[0] == c->held) {
    errno = EBUSY;
    return -1;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.line%u", fake_dev(), c->name, request->offsets[0]);
  request->fd = real_open(path, O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  return request->fd < 0 ? -1 : 0;
}

static int line_info(struct chip *c, struct gpio_v2_line_info *info) {
  const unsigned offset = info->offset;
  record("lineinfo %s offset=%u\n", c->name, offset);
  if (fails(c, "lineinfo")) return -1;
  if (offset >= c->lines) {
    errno = EINVAL;
    return -1;
  }
  memset(info, 0, sizeof *info);
  info->offset = offset;
  if ((long)offset == c->held) {
    info->flags = GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_INPUT;
    snprintf(info->consumer, sizeof info->consumer, "%s", c->consumer);
  } else {
    info->flags = GPIO_V2_LINE_FLAG_INPUT;
  }
  return 0;
}

int ioctl(int fd, unsigned long request, ...) {
  va_list args;
  va_start(args, request);
  void *argument = va_arg(args, void *);
  va_end(args);
  struct chip *c = chip_of(fd);
  if (c && request == GPIO_GET_CHIPINFO_IOCTL) return chip_info(c, argument);
  if (c && request == GPIO_V2_GET_LINE_IOCTL) return line_request(c, argument);
  if (c && request == GPIO_V2_GET_LINEINFO_IOCTL) return line_info(c, argument);
  if (c) {
    errno = ENOTTY;
    return -1;
  }
  int (*ioctl_next)(int, unsigned long, ...) = next("ioctl");
  return ioctl_next(fd, request, argument);
}
