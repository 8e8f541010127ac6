#pragma once
// The folders that hold the user's tokens and the spool files of files being
// written: another local user may neither read nor change what is in them.
// Any thread.
#include <string>

// Makes the folder at path when it is missing (mode 0700; missing folders above
// it get the usual modes), then checks it: it must be a folder, owned by this
// process's user, and writable by nobody else (no group or other write bit).
// False with error naming the folder, the fault and the fix otherwise. what
// names the folder in the error ("the settings folder").
bool EnsurePrivateFolder(const std::string& path, const std::string& what, std::string& error);
