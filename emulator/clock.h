#pragma once
// The clock of everything in the emulator that waits on time (session
// lifetimes, rate limits), so that tests can step it.
#include <chrono>
#include <functional>

namespace emu {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

} // namespace emu
