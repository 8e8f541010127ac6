#pragma once
// The task process "Google-Task-Handler": owns the back-end, signs in, reports
// ready and executes one command at a time until it is told to die.
#include "backend/cloud_handler.h"
#include "handler/task_command.h"

#include <functional>
#include <memory>

// Makes the back-end object; the task process calls it once at start-up.
using BackendFactory = std::function<std::unique_ptr<cCloudHandler>()>;
// Chooses the back-end the next task processes create (set before mounting).
void SetBackendFactory(BackendFactory factory);

// Host: receives every packet's log line (TCMD_LOG) on the task process, for a
// verbose mount; null drops them, as the handler does by default.
void SetLogSink(std::function<void(const char*)> sink);

// The process's entry.
void TaskMain();
// Executes taskCommand's command on the back-end (the dispatch table).
void DispatchCommand(cCloudHandler& h, TaskCommand& cmd);
// The work of TCMD_DIE: hands every open lock and file, and the queued packets,
// to the system lock handler, when there is one.
void HandOverToLockHandler(cCloudHandler& h);
