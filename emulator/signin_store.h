#pragma once
// The sign-in tables of a service kept in a file of a state folder, so that
// the grants, refresh tokens, access tokens still live and one-time codes
// outlive a restart of the emulator: a client signed in before the restart
// goes on with its tokens. The tables are small and change only on a sign-in,
// a refresh or a revocation: each change writes the whole file again (to a
// temporary file, renamed over it, readable by its owner only).
#include <string>

namespace emu {

struct Service;

// Loads folder/signin.json into service's tables, if there is one, and keeps
// them there from now on. Called before the server runs. False with error when
// the file is unreadable.
bool keepSignInIn(Service& service, const std::string& folder, std::string& error);
// Writes the tables; the caller holds service.lock. Nothing when they are not
// kept. Expired access tokens are dropped from the tables first (they answer
// as unknown ones do).
void saveSignInLocked(Service& service);

} // namespace emu
