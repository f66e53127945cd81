// The leak check of a program that leaves through _exit.
//
// LeakSanitizer looks for leaks when a process exits normally; the programs leave through
// _exit, which skips that, so their one exit path asks for the check first. In the sanitizer
// tree a leak is reported on standard error and the process ends with LeakSanitizer's exit code
// instead; in other builds this does nothing.
#pragma once

namespace trd::base {

void CheckLeaksBeforeExit();

}  // namespace trd::base
