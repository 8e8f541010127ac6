/*
 * Keeps two short lists of names, searched from the front; a name among the copiers overrules the
 * same name among the readers until newer copiers push it out.
 */
#include "volume/reading_programs.h"

#include <algorithm>

namespace {
bool holds(const std::deque<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// name goes last, and the first goes when more than most are held.
void remember(std::deque<std::string>& names, const std::string& name, size_t most) {
    // Taking out an earlier entry first keeps names unique, so a repeat at 16 held pushes nobody
    // out.
    names.erase(std::remove(names.begin(), names.end(), name), names.end());
    names.push_back(name);
    if (names.size() > most) names.pop_front();
}
} // namespace

bool ReadingPrograms::readsNext(const std::string& program) const {
    return !program.empty() && holds(readers_, program) && !holds(copiers_, program);
}

void ReadingPrograms::read(const std::string& program) {
    // The latest reader is already last, so remembering it again would change nothing.
    if (program.empty() || (!readers_.empty() && readers_.back() == program)) return;
    remember(readers_, program, kRemembered);
}

void ReadingPrograms::notRead(const std::string& program) {
    readers_.erase(std::remove(readers_.begin(), readers_.end(), program), readers_.end());
}

void ReadingPrograms::copied(const std::string& program) {
    if (program.empty()) return;
    // A later read() may add it again, but readsNext() stays false while copiers_ holds it.
    notRead(program);
    remember(copiers_, program, kRemembered);
}
