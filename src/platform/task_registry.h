#pragma once
// Host-only bookkeeping of task records; used inside the platform layer.
#include "platform/exec_tasks.h"

// Makes a task record that lives until the program ends.
Task* NewTaskRecord(const char* name, LONG priority);
// Makes the port of a task record (signalling it on bit), owned by the registry.
MsgPort* NewProcessPort(Task* task, int bit);
// The first task with this name, or nullptr.
Task* FindTaskByName(const char* name);
// Makes the calling thread run as task.
void BindCurrentTask(Task* task);
