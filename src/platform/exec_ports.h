#pragma once
#include "platform/exec_tasks.h"
#include "platform/types.h"

#include <mutex>
#include <string>

// A list node as exec links messages: ln_Succ and ln_Pred are the two list links,
// ln_Name carries the packet address for DOS messages.
struct Node {
    Node* ln_Succ = nullptr;
    Node* ln_Pred = nullptr;
    char* ln_Name = nullptr;
};

struct Message {
    Node mn_Node;
    struct MsgPort* mn_ReplyPort = nullptr;
    UWORD mn_Length = 0;
};

// A message port: a queue of messages that signals mp_SigTask with bit mp_SigBit
// when a message arrives. The queue is safe to use from any thread.
struct MsgPort {
    Task* mp_SigTask = nullptr;
    int mp_SigBit = -1;
    std::string name; // the public name, empty for a private port

    // Host state: first and last queued message, guarded by lock.
    std::mutex lock;
    Node* head = nullptr;
    Node* tail = nullptr;
};

// Makes a port that signals the calling task on a newly allocated bit; nullptr
// when no signal bit is free. Delete it with DeleteMsgPort.
MsgPort* CreateMsgPort();
// Removes a port made by CreateMsgPort (and from the public list if it is there)
// and frees its signal bit; queued messages are not replied.
void DeleteMsgPort(MsgPort* port);
// Host: makes the port of a process record, signalling task on the given bit;
// it lives as long as the record.
MsgPort* CreatePortFor(Task* task, int bit);

// Appends message to port's queue, then signals the port's task.
void PutMsg(MsgPort* port, Message* message);
// Removes and returns the first queued message, or nullptr when there is none.
Message* GetMsg(MsgPort* port);
// Waits on the port's signal until a message is queued and returns it without
// removing it. Must be called by the port's task.
Message* WaitPort(MsgPort* port);

// Public ports by name.
void AddPort(MsgPort* port, const char* name);
void RemPort(MsgPort* port);
// The public port with this name, or nullptr.
MsgPort* FindPort(const char* name);
