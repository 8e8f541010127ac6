/*
 * Translates DOS error codes into positive Linux errnos by searching a constant table; the bridge
 * negates the result before answering FUSE.
 */
#include "fuse/errno_map.h"

#include "platform/dos_records.h"

#include <cerrno>

namespace {
struct DosErrno {
    LONG dosError;
    // Several codes may share one errno (the delete, write and read protections all give EACCES),
    // so the mapping cannot be reversed.
    int error;
};

// One row a DOS code; a code not here is EIO.
constexpr DosErrno kDosErrno[] = {
    {0, 0},
    {ERROR_NO_FREE_STORE, ENOMEM},
    {ERROR_OBJECT_IN_USE, EBUSY},
    {ERROR_OBJECT_EXISTS, EEXIST},
    {ERROR_OBJECT_NOT_FOUND, ENOENT},
    {ERROR_OBJECT_TOO_LARGE, EFBIG},
    {ERROR_ACTION_NOT_KNOWN, ENOSYS},
    {ERROR_INVALID_COMPONENT_NAME, ENAMETOOLONG},
    {ERROR_INVALID_LOCK, EBADF},
    {ERROR_OBJECT_WRONG_TYPE, EISDIR},
    {ERROR_DISK_NOT_VALIDATED, EIO},
    {ERROR_DISK_WRITE_PROTECTED, EROFS},
    {ERROR_DIRECTORY_NOT_EMPTY, ENOTEMPTY},
    {ERROR_DEVICE_NOT_MOUNTED, ENODEV},
    {ERROR_SEEK_ERROR, ESPIPE},
    {ERROR_DISK_FULL, ENOSPC},
    {ERROR_DELETE_PROTECTED, EACCES},
    {ERROR_WRITE_PROTECTED, EACCES},
    {ERROR_READ_PROTECTED, EACCES},
    {ERROR_NO_MORE_ENTRIES, ENOENT},
    {ERROR_NOT_IMPLEMENTED, EOPNOTSUPP},
    {ERROR_BREAK, EINTR},
};
} // namespace

// Code 0 gives 0, which reads as success: opWrite and exportOpened therefore choose EIO themselves
// when res2 is 0.
int DosErrorToErrno(LONG dosError) {
    for (const DosErrno& row : kDosErrno)
        if (row.dosError == dosError) return row.error;
    // Nonzero, so an unlisted code still reaches the program as a failure.
    return EIO;
}
