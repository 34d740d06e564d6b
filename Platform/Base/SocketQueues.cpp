#include "Platform/Base/SocketQueues.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace plat::net {
namespace {

int Queued(int fd, unsigned long request)
{
    int bytes = 0;
    return ::ioctl(fd, request, &bytes) == 0 ? bytes : 0;
}

// What the socket reports now for `events` (and its end or error, always
// reported); 0 when nothing.
short Events(int fd, short events)
{
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

// A reset or a close both ways: the stack keeps counting the bytes it
// could not deliver, but they are on their way to no one.
bool Gone(int fd) { return (Events(fd, 0) & (POLLHUP | POLLERR | POLLNVAL)) != 0; }

} // namespace

int UnreadBytes(int fd) { return Queued(fd, FIONREAD); }

int UnacknowledgedBytes(int fd) { return Gone(fd) ? 0 : Queued(fd, SIOCOUTQ); }

int SentUnacknowledgedBytes(int fd) { return Gone(fd) ? 0 : Queued(fd, SIOCOUTQ) - Queued(fd, SIOCOUTQNSD); }

bool Readable(int fd) { return Events(fd, POLLIN) != 0; }

bool Writable(int fd) { return Events(fd, POLLOUT) != 0; }

} // namespace plat::net
