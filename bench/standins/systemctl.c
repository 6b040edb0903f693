/* A stand-in for systemctl in benchmarks: runs the real /usr/bin/systemctl with the same arguments
 * (its output dropped), so that the cost of starting it is paid, then prints "active", which the
 * real one cannot say on a machine without systemd as init. Linked statically, so its own start
 * costs little; cycle_cpu measures that share and takes it out. */
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  (void)argc;
  const char* real = getenv("STANDIN_SYSTEMCTL");
  argv[0] = (char*)(real ? real : "/usr/bin/systemctl");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, NULL, argv, environ) == 0) waitpid(pid, NULL, 0);
  return write(STDOUT_FILENO, "active\n", 7) == 7 ? 0 : 1;
}
