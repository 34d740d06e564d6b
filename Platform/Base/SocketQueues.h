// What the host's TCP stack still holds for one connected socket: the
// pending-work checks of virtual time read it to tell bytes on their way
// through a host socket from bytes nobody will ever take.
#pragma once

namespace plat::net {

// Bytes come in that the socket's owner has not read yet.
int UnreadBytes(int fd);
// Bytes written that the peer has not acknowledged, sent or not; 0 once the
// connection is gone (reset, or closed both ways): no peer will take them.
int UnacknowledgedBytes(int fd);
// Of those, the ones sent already (on the wire to the peer).
int SentUnacknowledgedBytes(int fd);
// A read would not wait now: bytes, the peer's close or an error (for a
// listening socket: a connection to accept).
bool Readable(int fd);
// A write would not wait now: room, or an error.
bool Writable(int fd);

} // namespace plat::net
