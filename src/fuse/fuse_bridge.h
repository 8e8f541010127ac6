#pragma once
// The FUSE bridge: serves the kernel's requests for a mount point as a DOS
// client would, each through the handler's DOS packets.
#include "dos/dos_client.h"
#include "fuse/name_mapping.h"

#include <functional>
#include <string>
#include <vector>

struct BridgeOptions {
    std::string mountPoint;
    // Mount options for FUSE and the kernel, one each ("ro", "allow_other",
    // "uid=1000", "umask=027", "nosuid", ...).
    std::vector<std::string> mountOptions;
    // The mount is read-only ("ro" among mountOptions, not undone by a later "rw").
    bool readOnly = false;
    // Called once the mount point serves requests (to report a background start).
    std::function<void()> onMounted;
};

// Runs the file system on the mount point until it is unmounted (fusermount3 -u)
// or the process gets SIGINT, SIGTERM or SIGHUP. Returns 0 on a clean end, or
// non-zero with a message in error when mounting failed (FUSE's own message is
// on standard error). A request that fails is logged with its path. The device
// stays mounted; the caller dismounts it.
int RunFuseBridge(DosDevice& device, const NameMapping& names, const BridgeOptions& options,
                  std::string& error);
