#pragma once

// A run's interruption by SIGINT or SIGTERM: the handlers, the flag the walks read, the stop
// token handed to the transfer engine and the extractions, and the count of entries it left
// undone. The signal handling itself lives in interrupt_posix.cc.

#include "app/stop.h"

#include <string>

namespace corvane {

// Installs the handlers: the first SIGINT or SIGTERM asks the run to stop, a second SIGINT
// ends the process at once with status 130.
void HandleInterruptions();

// Writes to a closed pipe fail with an error instead of ending the process.
void IgnoreBrokenPipes();

// Runs `hook` first when SIGINT or SIGTERM arrives, then the signal's own handling: the
// run's handlers, or the default one (the process ends) when they are not installed. The hook
// runs inside the signal handler, so it makes only async-signal-safe calls. Null removes it.
void SetSignalHook(void (*hook)());

// The signal that asked the run to stop, or 0.
int Interruption();

// Whether writes of downloads and unpacked members are to fail so their transfers end: from
// the signal until the run turns to writing what it knows (WritesResume).
bool WritesStopped();

// A token on the same flag as WritesStopped, for the layers that must not know this room.
StopToken WritesStopToken();

// The run has stopped its transfers and writes its saved copy and record now.
void WritesResume();

// Counts one file or archive the interrupted run did not put in place.
void NoteNotInstalled(int count = 1);
int NotInstalled();

// Reads standard input up to and including its next line feed, a byte at a time so that what
// follows stays unread. Returns early with what it has at the end of the input, on a read
// error, or once the run is interrupted (also when the signal came before the call).
std::string ReadInputLine();

// Asks the run to stop as the signal would; the handlers call it. A second SIGINT ends the
// process with status 130. Async-signal-safe.
void RequestInterruption(int signal);

}  // namespace corvane
