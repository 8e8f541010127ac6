#pragma once
// Host-only bookkeeping of task records; used inside the platform layer.
#include "platform/exec_tasks.h"

// Makes a task record that lives until the program ends.
Task* NewTaskRecord(const char* name, LONG priority);
// The first task with this name, or nullptr.
Task* FindTaskByName(const char* name);
// Makes the calling thread run as task.
void BindCurrentTask(Task* task);
