#pragma once
// Names between Linux and the handler. The Linux front end has the handler use
// UTF-8 local names (LinuxLocalNames, chosen before the device mounts): the
// handler then shows every drive title as its exact UTF-8 (a look-alike only
// for '/' inside a title and for the titles "." and ".."), so a Linux name is
// the handler's name byte for byte. The bridge passes names through once they
// are checked; it never turns a look-alike back into '/', so a name is never
// split into path components.
#include "handler/handler_state.h"

#include <optional>
#include <string>
#include <string_view>

class NameMapping {
  public:
    // A Linux name (one component of a path) as the handler's name: the same
    // bytes, when they are well-formed UTF-8 and not empty; nothing otherwise
    // (an overlong form such as C0 AF for '/', a surrogate, a stray or missing
    // continuation byte), which the bridge answers with EINVAL.
    std::optional<std::string> toLocal(std::string_view linuxName) const;
    // A handler name as a Linux name (the same bytes).
    std::string toLinux(std::string_view local) const { return std::string(local); }
};

// The local names the Linux front end selects: UTF-8, and documents named with
// their export format's extension and read without asking, unless askExport is
// set (a terminal mount that wants the export requester); the drive's trash
// as .Trash in the root unless trashFolder is false.
LocalNames LinuxLocalNames(bool askExport, bool trashFolder = true);
