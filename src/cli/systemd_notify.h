#pragma once
// Readiness for systemd: a service of Type=notify hears through $NOTIFY_SOCKET
// when the mount serves and when it stops. Without the variable nothing is sent.

// Sends one state text (e.g. "READY=1\nSTATUS=...") to $NOTIFY_SOCKET. False
// when the variable is unset or the datagram cannot be sent.
bool NotifySystemd(const char* state);
