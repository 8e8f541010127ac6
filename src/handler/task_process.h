#pragma once
// The task process "Google-Task-Handler": owns the back-end, signs in, reports
// ready and executes one command at a time until it is told to die.
#include "backend/cloud_handler.h"
#include "handler/handler_state.h"

// Chooses the back-end the next task processes create (set before mounting).
void SetBackendFactory(BackendFactory factory);

// Chooses the local names of the next task processes (set before mounting); the
// DOS side's default is the code page kCodePageName.
void SetLocalNames(LocalNames names);

// Host: receives every packet's log line (TCMD_LOG) on the task process, for a
// verbose mount; null drops them, as the handler does by default.
void SetLogSink(LogSink sink);

// Host: receives what each poll of the drive's changes altered in what the
// volume shows (see ChangeSink); null tells nobody.
void SetChangeSink(ChangeSink sink);

// Host: seconds between timed polls of the drive's changes for the next
// mounts; 0 polls only on request (RequestPoll).
void SetPollInterval(double seconds);

// Host: the monotonic clock (seconds) that spaces reads of a failing change
// feed; tests set made-up time. Null: the steady clock (the default).
void SetPollClock(std::function<double()> clock);

// Host, any thread: the status the task process builds for `cirrusvol status`,
// waiting up to seconds for a build made now (see StatusBoard::read).
StatusSnapshot ReadStatus(double seconds);

// The process's entry, serving state's command block.
void TaskMain(HandlerState& state);
// Executes cmd on the back-end: one function per command code (the dispatch
// table); a code past the table does nothing.
void DispatchCommand(HandlerState& state, cCloudHandler& h, TaskCommand& cmd);
// The work of TCMD_DIE: hands every open lock and file, and the queued packets,
// to the system lock handler. False, with nothing handed over, when there is none.
bool HandOverToLockHandler(HandlerState& state, cCloudHandler& h);
