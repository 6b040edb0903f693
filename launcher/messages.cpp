// The launcher's system-error messages: the step's text, ": ", the system's text for the error.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "launcher.h"

void report_system_error(const char* text, int error_number) {
    fprintf(stderr, "%s: %s\n", text, strerror(error_number));
}

// The same form without stdio: strerrordesc_np returns static text.
void write_system_error(const char* text, int error_number) {
    char message[256];
    const char* description = strerrordesc_np(error_number);
    if (description == nullptr) description = "Unknown error";
    size_t length = 0;
    const char* parts[] = {text, ": ", description, "\n"};
    for (const char* part : parts) {
        size_t part_length = strlen(part);
        if (part_length > sizeof message - length) part_length = sizeof message - length;
        memcpy(message + length, part, part_length);
        length += part_length;
    }
    ssize_t ignored = write(STDERR_FILENO, message, length);
    (void)ignored;
}
