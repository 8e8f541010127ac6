#pragma once
// The FUSE bridge: serves the kernel's requests for a mount point as a DOS
// client would, each through the handler's DOS packets.
#include "dos/dos_client.h"
#include "fuse/name_mapping.h"

#include <functional>
#include <string>

struct BridgeOptions {
    std::string mountPoint;
    bool verbose = false;
    // Called once the mount point serves requests (to report a background start).
    std::function<void()> onMounted;
};

// Runs the file system on the mount point until it is unmounted (fusermount3 -u)
// or the process gets SIGINT or SIGTERM. Returns 0 on a clean end, or non-zero
// with a message in error when mounting failed. The device stays mounted; the
// caller dismounts it.
int RunFuseBridge(DosDevice& device, const NameMapping& names, const BridgeOptions& options,
                  std::string& error);
