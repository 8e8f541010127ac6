/*
 * Keeps the process-wide list of DOS entries under two levels of locking. The mutex covers a
 * single call, while the held flag is the list lock that a caller keeps across several calls.
 * Adding, removing and finding do not test that flag, so they rely on the caller having taken the
 * list. The list stores bare pointers, so an entry must outlive its stay here.
 */
#include "platform/dos_list.h"

#include "platform/bcpl_strings.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <vector>

namespace {
struct List {
    std::mutex lock;
    std::condition_variable freed;
    bool held = false;
    std::vector<DosList*> entries;
};
List& dosList() {
    static List l;
    return l;
}
// The address the list lock hands out: any non-null value that is not 1.
DosList listHead;
} // namespace

DosList* AttemptLockDosList(ULONG) {
    List& l = dosList();
    std::lock_guard<std::mutex> guard(l.lock);
    if (l.held) return nullptr;
    l.held = true;
    return &listHead;
}

DosList* LockDosList(ULONG) {
    List& l = dosList();
    std::unique_lock<std::mutex> guard(l.lock);
    // Waiting gives up the mutex, so UnLockDosList can get in to clear held.
    l.freed.wait(guard, [&] { return !l.held; });
    l.held = true;
    return &listHead;
}

void UnLockDosList(ULONG) {
    List& l = dosList();
    std::lock_guard<std::mutex> guard(l.lock);
    l.held = false;
    l.freed.notify_all();
}

LONG AddDosEntry(DosList* entry) {
    if (entry == nullptr) return DOSFALSE;
    List& l = dosList();
    std::lock_guard<std::mutex> guard(l.lock);
    l.entries.push_back(entry);
    return DOSTRUE;
}

LONG RemDosEntry(DosList* entry) {
    List& l = dosList();
    std::lock_guard<std::mutex> guard(l.lock);
    // Matched by address, not by name; the entry itself is not freed.
    auto it = std::find(l.entries.begin(), l.entries.end(), entry);
    if (it == l.entries.end()) return DOSFALSE;
    l.entries.erase(it);
    return DOSTRUE;
}

DosList* FindDosEntry(const char* name, ULONG flags) {
    List& l = dosList();
    std::lock_guard<std::mutex> guard(l.lock);
    for (DosList* entry : l.entries) {
        bool wanted = (entry->dol_Type == DLT_VOLUME && (flags & LDF_VOLUMES)) ||
                      (entry->dol_Type == DLT_DEVICE && (flags & LDF_DEVICES));
        if (!wanted || entry->dol_Name == 0) continue;
        std::string_view stored = BcplChars(BADDR(entry->dol_Name));
        // Comparing lengths first keeps "Cloud" from matching a stored "Cloudy".
        if (strlen(name) == stored.size() && strncasecmp(name, stored.data(), stored.size()) == 0)
            return entry;
    }
    return nullptr;
}
