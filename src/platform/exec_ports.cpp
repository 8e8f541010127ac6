/*
 * Passes messages between tasks through linked queues, with a signal bit to wake the receiver.
 * PutMsg links the caller's message itself into the port, and GetMsg unlinks it, so nothing is
 * copied and the message must stay alive while queued. Each port has its own lock for its queue,
 * and a separate lock guards the list of public ports.
 */
#include "platform/exec_ports.h"

#include "platform/task_registry.h"

#include <list>
#include <memory>

namespace {
struct PublicPorts {
    std::mutex lock;
    std::list<MsgPort*> ports;
};
PublicPorts& publicPorts() {
    static PublicPorts p;
    return p;
}
} // namespace

MsgPort* CreatePortFor(Task* task, int bit) {
    return NewProcessPort(task, bit);
}

MsgPort* CreateMsgPort() {
    int bit = AllocSignal(-1);
    if (bit < 0) return nullptr;
    auto port = std::make_unique<MsgPort>();
    port->mp_SigTask = FindTask();
    port->mp_SigBit = bit;
    return port.release();
}

// Must run on the port's own task for the signal bit to be released, because FreeSignal acts on
// the calling task. RemPort does nothing for a port that was never made public. Ports from
// CreatePortFor belong to the registry and must not come here.
void DeleteMsgPort(MsgPort* port) {
    if (port == nullptr) return;
    RemPort(port);
    if (port->mp_SigTask == FindTask()) FreeSignal(port->mp_SigBit);
    std::unique_ptr<MsgPort> owned(port);
}

void PutMsg(MsgPort* port, Message* message) {
    Task* task;
    int bit;
    {
        std::lock_guard<std::mutex> guard(port->lock);
        Node* node = &message->mn_Node;
        node->ln_Succ = nullptr;
        node->ln_Pred = port->tail;
        if (port->tail != nullptr)
            port->tail->ln_Succ = node;
        else
            port->head = node;
        port->tail = node;
        task = port->mp_SigTask;
        bit = port->mp_SigBit;
    }
    // Task and bit were copied under the port lock, so the signal is sent after releasing it and
    // the woken task can take the lock at once.
    if (task != nullptr && bit >= 0) Signal(task, 1u << bit);
}

Message* GetMsg(MsgPort* port) {
    std::lock_guard<std::mutex> guard(port->lock);
    Node* node = port->head;
    if (node == nullptr) return nullptr;
    port->head = node->ln_Succ;
    if (port->head != nullptr)
        port->head->ln_Pred = nullptr;
    else
        port->tail = nullptr;
    node->ln_Succ = node->ln_Pred = nullptr;
    // The cast holds because mn_Node is the first member of Message.
    return reinterpret_cast<Message*>(node);
}

Message* WaitPort(MsgPort* port) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (port->head != nullptr) return reinterpret_cast<Message*>(port->head);
        }
        // A signal may be left over from a message already taken, so the loop checks the queue
        // again after each wake-up. Two messages can also share one latched signal, so callers
        // should empty the queue with GetMsg.
        Wait(1u << port->mp_SigBit);
    }
}

void AddPort(MsgPort* port, const char* name) {
    PublicPorts& p = publicPorts();
    std::lock_guard<std::mutex> guard(p.lock);
    port->name = name != nullptr ? name : "";
    p.ports.push_back(port);
}

void RemPort(MsgPort* port) {
    PublicPorts& p = publicPorts();
    std::lock_guard<std::mutex> guard(p.lock);
    p.ports.remove(port);
}

MsgPort* FindPort(const char* name) {
    PublicPorts& p = publicPorts();
    std::lock_guard<std::mutex> guard(p.lock);
    // With duplicate names, the port added first wins.
    for (MsgPort* port : p.ports)
        if (port->name == name) return port;
    return nullptr;
}
