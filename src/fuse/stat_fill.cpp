#include "fuse/stat_fill.h"

#include "platform/dos_time.h"

#include <cstring>

bool IsDocument(const ExamineData& exd) {
    return (exd.exd_Flags & EXDF_DOCUMENT) != 0;
}

void FillStat(const ExamineData& exd, uid_t uid, gid_t gid, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    bool dir = exd.exd_Type > 0;
    bool unknown = !dir && exd.exd_FileSize < 0;
    // A document is read by exporting it and never written: read-only for all,
    // as the refusal of every write (EACCES) says. A file shows the execute
    // bits when the drive keeps its owner's one (the DOS execute bit clear).
    // A file the account may only read (shared with it as a reader), or a
    // folder it may not add to, shows no write bit either.
    bool executable = (exd.exd_Protection & FIBF_EXECUTE) == 0;
    mode_t writable = (exd.exd_Protection & FIBF_WRITE) == 0 ? 0200 : 0;
    st->st_mode = dir               ? (S_IFDIR | 0555 | writable)
                  : IsDocument(exd) ? (S_IFREG | 0444)
                  : executable      ? (S_IFREG | 0555 | writable)
                                    : (S_IFREG | 0444 | writable);
    st->st_nlink = dir ? 2 : 1;
    st->st_uid = uid;
    st->st_gid = gid;
    st->st_size = dir ? 0 : unknown ? kUnknownDocumentSize : static_cast<off_t>(exd.exd_FileSize);
    st->st_blksize = 1024 * 1024;
    // Counted without st_size + 511, which overflows for the largest sizes.
    st->st_blocks = unknown ? 0 : st->st_size / 512 + (st->st_size % 512 != 0 ? 1 : 0);
    st->st_mtim.tv_sec = static_cast<time_t>(UnixSecondsFromDateStamp(exd.exd_Date));
    st->st_mtim.tv_nsec = static_cast<long>(exd.exd_DateMillis) * 1000000;
    st->st_ctim = st->st_atim = st->st_mtim;
}
