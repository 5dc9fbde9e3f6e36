#pragma once

// A run's interruption by SIGINT or SIGTERM: the handlers, the flag the walks read, the stop
// token handed to the transfer engine and the extractions, and the count of entries it left
// undone.

#include "app/stop.h"

namespace corvane {

// Installs the handlers: the first SIGINT or SIGTERM asks the run to stop, a second SIGINT
// ends the process at once with status 130.
void HandleInterruptions();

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

// Asks the run to stop as a signal would (tests).
void RequestInterruption(int signal);

}  // namespace corvane
