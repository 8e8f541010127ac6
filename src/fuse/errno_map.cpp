#include "fuse/errno_map.h"

#include "platform/dos_records.h"

#include <cerrno>

int DosErrorToErrno(LONG dosError) {
    switch (dosError) {
    case 0:
        return 0;
    case ERROR_NO_FREE_STORE:
        return ENOMEM;
    case ERROR_OBJECT_IN_USE:
        return EBUSY;
    case ERROR_OBJECT_EXISTS:
        return EEXIST;
    case ERROR_OBJECT_NOT_FOUND:
        return ENOENT;
    case ERROR_ACTION_NOT_KNOWN:
        return ENOSYS;
    case ERROR_INVALID_COMPONENT_NAME:
        return ENAMETOOLONG;
    case ERROR_INVALID_LOCK:
        return EBADF;
    case ERROR_OBJECT_WRONG_TYPE:
        return EISDIR;
    case ERROR_DISK_NOT_VALIDATED:
        return EIO;
    case ERROR_DISK_WRITE_PROTECTED:
        return EROFS;
    case ERROR_DIRECTORY_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_DEVICE_NOT_MOUNTED:
        return ENODEV;
    case ERROR_SEEK_ERROR:
        return ESPIPE;
    case ERROR_DISK_FULL:
        return ENOSPC;
    case ERROR_WRITE_PROTECTED:
        return EACCES;
    case ERROR_READ_PROTECTED:
        return EACCES;
    case ERROR_NO_MORE_ENTRIES:
        return ENOENT;
    default:
        return EIO;
    }
}
