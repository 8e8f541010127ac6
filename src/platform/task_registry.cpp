#include "platform/task_registry.h"

#include "platform/exec_ports.h"

#include <deque>
#include <mutex>
#include <new>

namespace {
struct Registry {
    std::mutex lock;
    std::deque<Task> tasks; // a deque never moves its elements
    std::deque<MsgPort> ports;
};
// The registry is never destroyed: a process thread that ends while the program
// exits may still signal or name its task.
Registry& registry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* r = new (storage) Registry();
    return *r;
}
} // namespace

Task* NewTaskRecord(const char* name, LONG priority) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    Task& task = r.tasks.emplace_back();
    task.name = name != nullptr ? name : "";
    task.priority = priority;
    return &task;
}

MsgPort* NewProcessPort(Task* task, int bit) {
    Registry& r = registry();
    MsgPort* port;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        port = &r.ports.emplace_back();
    }
    port->mp_SigTask = task;
    port->mp_SigBit = bit;
    std::lock_guard<std::mutex> guard(task->lock);
    task->sigAlloc |= 1u << bit;
    return port;
}

Task* FindTaskByName(const char* name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (Task& task : r.tasks) {
        std::lock_guard<std::mutex> g(task.lock);
        if (task.name == name) return &task;
    }
    return nullptr;
}
