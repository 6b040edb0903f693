/*
 * Hands the process straight to run_status_program, whose result becomes the exit status.
 */
#include "startup.h"

int main(int argc, char** argv) { return ostrel::run_status_program(argc, argv); }
