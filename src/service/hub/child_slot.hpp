// The child slot: the one launched child the service supervises, process-wide, created on first
// use and never destroyed, guarded by one mutex. Whole launch sequences are serialised: the slot's
// lock is held from stopping the previous child until the new one is recorded and its capture
// started, so two concurrent starts can never leave a child running that the slot does not know.
// Lock order: child slot, then log ring. Every entry point blocks (hashing, creating a process,
// waiting for a child to end) and belongs on a blocking pool, never on an I/O thread.
#pragma once

#include "service/hub/platform/program_file.hpp"
#include "service/hub/start_params.hpp"

#include <string>

namespace service::hub {

// The whole `start` handler: the digest gate, then the launch sequence. Returns the reply text:
// empty when the child was launched, else the refusal text or the launch failure text.
std::string start_program(const StartParams& params);

// The launch sequence for a program that passed the gate: stops the previous child, launches the
// new one and records it, all under one holding of the slot's lock. A launch failure text is also
// appended to the log ring.
std::string launch_program(platform::ProgramFile program, const StartParams& params);

// Terminates and forgets the recorded child, waiting for it to end. Always returns the empty text.
std::string stop_child();

}  // namespace service::hub
