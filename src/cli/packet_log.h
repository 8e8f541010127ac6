#pragma once
// The handler's packet log lines as the program's log shows them.
#include <string>

// The line without the addresses of locks, handles and blocks (" lock:55d0c1a2b3c0"
// and " [lock:...]" go); names and numbers stay.
std::string PacketLogLine(const std::string& line);
