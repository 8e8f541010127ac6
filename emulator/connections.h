#pragma once
// The connections the emulator's server accepted, found by their ports: the
// HTTP library keeps their sockets to itself, and the emulator needs them to
// see a client go (a stalled request is let go then) and to end them all when
// it stops (a connection kept alive would otherwise hold its thread, and the
// end of the server, until its idle time runs out). Any thread.
namespace emu {

// The socket of the connection accepted on localPort from the peer's
// remotePort; -1 when this process holds none.
int acceptedSocket(int localPort, int remotePort);

// True when the peer of socket fd has closed the connection (or it failed).
bool peerClosed(int fd);

// Shuts down, both ways, every connection accepted on localPort: each thread
// serving one finds its reads and writes ended and lets it go. The sockets stay
// open for those threads to close.
void shutDownAccepted(int localPort);

} // namespace emu
