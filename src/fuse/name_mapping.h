#pragma once
// Names between Linux (UTF-8) and the handler (8-bit in the active code page).
// A handler name that Linux cannot carry is shown as a look-alike and mapped
// back on the way in: '/' as U+2215, "." as U+2024, ".." as U+2025.
#include "support/character_set.h"

#include <optional>
#include <string>

class NameMapping {
  public:
    // Loads the code page table file; without one, codes map to the same
    // Unicode values (ISO 8859-1).
    bool load(const std::string& tableFile);
    // A handler name as a Linux name.
    std::string toLinux(const std::string& local) const;
    // A Linux name as a handler name; nothing when it holds a character the code
    // page cannot show.
    std::optional<std::string> toLocal(const std::string& utf8) const;

  private:
    cCodePage page_;
};
