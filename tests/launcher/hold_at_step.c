/* Takes the place of the launcher's empty step hook in a test single file: when LAUNCH_HOLD_AT
   names the step, the launcher stops itself there (SIGSTOP), so a test can signal it at exactly
   that point and then let it go on (SIGCONT). */
#include <signal.h>
#include <stdlib.h>
#include <string.h>

void launch_step_reached(const char* step) {
    const char* wanted = getenv("LAUNCH_HOLD_AT");
    if (wanted != NULL && strcmp(wanted, step) == 0) raise(SIGSTOP);
}
