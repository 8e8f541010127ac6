#include "handler/task_process.h"

#include "backend/settings.h"
#include "handler/handler_process.h"
#include "platform/dos_packets.h"
#include "support/file_reading.h"
#include "volume/directory_changes.h"
#include "volume/file_handles.h"
#include "volume/locks.h"

#include <curl/curl.h>
#include <mutex>

namespace {
std::mutex factoryLock;
BackendFactory backendFactory;
std::function<void(const char*)> logSink;
} // namespace

void SetLogSink(std::function<void(const char*)> sink) {
    std::lock_guard<std::mutex> guard(factoryLock);
    logSink = std::move(sink);
}

void SetBackendFactory(BackendFactory factory) {
    std::lock_guard<std::mutex> guard(factoryLock);
    backendFactory = std::move(factory);
}

void HandOverToLockHandler(cCloudHandler& h) {
    MsgPort* lockHandler = FindPort("dos_lock_handler_port");
    if (lockHandler == nullptr) return;
    MsgPort* former = handlerPort;
    if (deviceNode != nullptr) deviceNode->dn_Task = lockHandler;
    for (CloudNode* node : h.nodes) {
        for (FileLock* lock : node->locks)
            DoPkt(lockHandler, ACTION_LOCK_HANDOVER, 1, reinterpret_cast<intptr_t>(lock));
        for (cBuffer* handle : node->handles)
            DoPkt(lockHandler, ACTION_LOCK_HANDOVER, 2, reinterpret_cast<intptr_t>(handle));
    }
    while (Message* message = GetMsg(former)) PutMsg(lockHandler, message);
}

void DispatchCommand(cCloudHandler& h, TaskCommand& cmd) {
    switch (cmd.code) {
    case TCMD_LOG: {
        std::lock_guard<std::mutex> guard(factoryLock);
        if (logSink) logSink(cmd.text);
        break;
    }
    case TCMD_DIE:
        HandOverToLockHandler(h);
        cmd.result = DOSTRUE;
        break;
    case TCMD_INHIBIT:
        cmd.result = h.lockCount == 0 ? DOSTRUE : DOSFALSE;
        break;
    case TCMD_LOCATE:
        if (cmd.text[0] == '@') h.specialFile(cString(cmd.text));
        volumeLocate(h, cmd);
        break;
    case TCMD_FREE_LOCK:
        volumeFreeLock(h, cmd);
        break;
    case TCMD_COPY_DIR:
        volumeCopyDir(h, cmd);
        break;
    case TCMD_PARENT:
        volumeParent(h, cmd);
        break;
    case TCMD_EXAMINE:
        volumeExamine(h, cmd);
        break;
    case TCMD_INFO:
        volumeInfo(h, cmd);
        break;
    case TCMD_SAME_LOCK:
        volumeSameLock(h, cmd);
        break;
    case TCMD_OPEN:
        volumeOpen(h, cmd);
        break;
    case TCMD_CLOSE:
        volumeClose(h, cmd);
        break;
    case TCMD_DELETE:
        volumeDelete(h, cmd);
        break;
    case TCMD_SEEK:
        volumeSeek(h, cmd);
        break;
    case TCMD_READ:
        volumeRead(h, cmd);
        break;
    case TCMD_WRITE:
        volumeWrite(h, cmd);
        break;
    case TCMD_CREATE_DIR:
        volumeCreateDir(h, cmd);
        break;
    case TCMD_RENAME:
        volumeRename(h, cmd);
        break;
    case TCMD_COPY_DIR_FH:
        volumeCopyDirFh(h, cmd);
        break;
    case TCMD_FH_FROM_LOCK:
        volumeFhFromLock(h, cmd);
        break;
    case TCMD_PARENT_FH:
        volumeParentFh(h, cmd);
        break;
    case TCMD_EXAMINE_FH:
        volumeExamineFh(h, cmd);
        break;
    default:
        break;
    }
}

void TaskMain() {
    // The platform's standard library and windowing interfaces are always
    // present on the host; nothing to open.
    taskProcess = FindTask();
    int bit = AllocSignal(-1);
    taskSignalMask = 1u << bit;
    curl_global_init(CURL_GLOBAL_ALL);
    std::unique_ptr<cCloudHandler> backend;
    {
        std::lock_guard<std::mutex> guard(factoryLock);
        if (backendFactory) backend = backendFactory();
    }
    if (backend) {
        backend->init();
        backend->loadCodePage(kCodePageName);
        backend->selectCodePage(kCodePageName);
        backend->auth(false);
        if (backend->isAuthorised() && backend->about()) {
            taskReady = true;
            for (;;) {
                Wait(taskSignalMask);
                uint32_t code = taskCommand.code;
                if (code <= TCMD_EXAMINE_FH) DispatchCommand(*backend, taskCommand);
                Signal(handlerProcess, handlerSignalMask);
                if (code == TCMD_DIE) break;
            }
        }
    }
    backend.reset();
    curl_global_cleanup();
    FreeSignal(bit);
    taskReady = false;
}
