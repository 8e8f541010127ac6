/*
 * Checks Linux names on their way to the handler and builds the settings for its local names.
 */
#include "fuse/name_mapping.h"

#include "base/utf8.h"
#include "support/character_set.h"

std::optional<std::string> NameMapping::toLocal(std::string_view linuxName) const {
    if (linuxName.empty() || !isWellFormedUtf8(linuxName)) return std::nullopt;
    return std::string(linuxName);
}

LocalNames LinuxLocalNames(bool askExport, bool trashFolder) {
    LocalNames names;
    names.characterSet = kUtf8CharacterSet;
    // The two exclude each other: askExport true gives documentExtensions false.
    names.documentExtensions = !askExport;
    names.trashFolder = trashFolder;
    return names;
}
