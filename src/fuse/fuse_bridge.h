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

// The DOS path for a Linux path ("/a/b" gives "a/b"); nothing when a component
// cannot be carried to the handler (a character outside the code page, or ':').
std::optional<std::string> DosPathFor(const NameMapping& names, const std::string& linuxPath);
