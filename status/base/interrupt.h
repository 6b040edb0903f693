// The program interrupt. A SIGINT, or the parent watch finding the launcher gone, ends the status
// program wherever it stands: the handler (or the watch) sets a flag and writes one byte to a
// self-pipe, and every blocking step (the sleep, the command runner's poll, an HTTPS transfer)
// watches that pipe and gives up at once by throwing Interrupted.
#pragma once

namespace ostrel {

// Thrown to unwind to the main flow. Deliberately not a std::exception, so the probes' and lookups'
// own failure handling (which catches std::exception) never swallows it.
struct Interrupted {
  const char* reason;
  bool by_signal = false;  // a SIGINT, as opposed to the parent watch
};

// Installs the program's own SIGINT handler (plain handler, empty mask). Only the first call acts,
// so a later call cannot replace a handler that was layered over it.
void install_interrupt_handler();

// Raised by the parent watch (any thread): the same wake-up as a SIGINT, with its own reason.
void raise_program_interrupt();

// True once a SIGINT has arrived or the watch raised the interrupt.
bool interrupt_pending();

// Readable once an interrupt is pending; for poll() in blocking steps. Close-on-exec.
int interrupt_wakeup_fd();

// Throws Interrupted when an interrupt is pending.
void throw_if_interrupted();

// Forgets every pending interrupt (tests only).
void clear_interrupts();

}  // namespace ostrel
