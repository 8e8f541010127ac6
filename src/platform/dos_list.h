#pragma once
#include "platform/dos_records.h"

// The DOS list of volumes. Locking is exclusive and may be released by another
// thread than the one that took it, as on AmigaOS. Thread-safe.

// Takes the list without waiting: the list (non-null) when it was free, nullptr
// when it is busy (AmigaOS may also answer 1 when busy).
DosList* AttemptLockDosList(ULONG flags);
// Takes the list, waiting while another task holds it.
DosList* LockDosList(ULONG flags);
// Releases the list taken with the same flags.
void UnLockDosList(ULONG flags);
// Adds or removes an entry; the caller holds the list (or the entry is new).
// Both return DOSTRUE on success.
LONG AddDosEntry(DosList* entry);
LONG RemDosEntry(DosList* entry);
// The first entry of a type in flags whose name matches (case-insensitively);
// the caller holds the list.
DosList* FindDosEntry(const char* name, ULONG flags);
