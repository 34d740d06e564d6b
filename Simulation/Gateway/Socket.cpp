/*
 * Loopback TCP for the simulated gateway, tied to the virtual clock. SocketWatch keeps shared sets
 * of listeners, connections, answered sockets and sockets being waited on, and its pending-work
 * callback reports work while a listener or waited socket is readable, a connection has bytes
 * unread or unacknowledged, or an answered socket has not been removed, so virtual time does not
 * jump past traffic in flight. Listener binds an ephemeral loopback port and Accept puts each new
 * client into the watch before returning it; the free functions wrap recv, send and shutdown.
 */
#include "Simulation/Gateway/Socket.h"

#include "Platform/Base/SocketQueues.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace sim::gateway {
namespace {

// Each poll lasts at most 20 ms, which bounds how late a stop is noticed.
constexpr int kPollMs = 20;

// The polls let virtual time go: what comes in is the watch's pending work
// until it is taken, and a thread of the gateway takes it.
bool PollIn(int fd)
{
    // Marked blocked for the clock during the poll; a poll error other than EINTR also returns
    // true, so the caller's next recv or accept meets the error.
    plat::clock::BlockedScope blocked;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kPollMs);
    return r > 0 || (r < 0 && errno != EINTR);
}

} // namespace

// sockets_ is declared before pending_, so it is already set when copied; the copy keeps the sets
// alive as long as the callback.
SocketWatch::SocketWatch() : pending_([sockets = sockets_] { return Pending(*sockets); }) {}

bool SocketWatch::Pending(Sockets& sockets)
{
    std::lock_guard<std::mutex> guard(sockets.lock);
    // An answered socket counts as work until Remove.
    if (!sockets.answered.empty())
        return true;
    for (int fd : sockets.listeners) {
        if (plat::net::Readable(fd))
            return true;
    }
    for (int fd : sockets.connections) {
        // Bytes sent and not yet acknowledged by the client also hold time.
        if (plat::net::UnreadBytes(fd) > 0 || plat::net::UnacknowledgedBytes(fd) > 0)
            return true;
    }
    for (int fd : sockets.awaited) {
        if (plat::net::Readable(fd))
            return true;
    }
    return false;
}

// Marks the socket awaited around a wait that the clock counts as blocked:
// the thread is either running or in the set, so a close the client made
// meanwhile holds time until the thread has seen it.
class SocketWatch::Awaiting {
public:
    Awaiting(Sockets& sockets, int fd) : sockets_(sockets), fd_(fd)
    {
        std::lock_guard<std::mutex> guard(sockets_.lock);
        sockets_.awaited.insert(fd_);
    }
    ~Awaiting()
    {
        std::lock_guard<std::mutex> guard(sockets_.lock);
        // Erasing through find removes one entry of the multiset, so a second wait on the same
        // socket stays marked.
        sockets_.awaited.erase(sockets_.awaited.find(fd_));
    }
    Awaiting(const Awaiting&) = delete;
    Awaiting& operator=(const Awaiting&) = delete;

private:
    Sockets& sockets_;
    int fd_;
};

bool SocketWatch::WaitReadable(int fd, const std::atomic<bool>& stop)
{
    Awaiting awaiting(*sockets_, fd);
    // The loop of short polls lets a stop end the wait within one poll.
    while (!stop) {
        if (PollIn(fd))
            return true;
    }
    return false;
}

void SocketWatch::AddListener(int fd)
{
    std::lock_guard<std::mutex> guard(sockets_->lock);
    sockets_->listeners.insert(fd);
}

void SocketWatch::RemoveListener(int fd)
{
    std::lock_guard<std::mutex> guard(sockets_->lock);
    sockets_->listeners.erase(fd);
}

void SocketWatch::Add(int fd)
{
    std::lock_guard<std::mutex> guard(sockets_->lock);
    sockets_->connections.insert(fd);
}

void SocketWatch::Answered(int fd)
{
    std::lock_guard<std::mutex> guard(sockets_->lock);
    sockets_->answered.insert(fd);
}

void SocketWatch::Remove(int fd)
{
    std::lock_guard<std::mutex> guard(sockets_->lock);
    sockets_->connections.erase(fd);
    sockets_->answered.erase(fd);
}

Listener::Listener(int receiveBuffer)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        throw std::runtime_error("no socket for the simulated gateway");
    // Before listening: accepted sockets take it over, and their window with it.
    if (receiveBuffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 from the zeroed address asks for an ephemeral port, which getsockname then reports.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0 || ::listen(fd_, 8) != 0) {
        ::close(fd_);
        throw std::runtime_error("the simulated gateway cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
}

Listener::~Listener()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int Listener::Accept(const std::atomic<bool>& stop, SocketWatch& watch)
{
    while (!stop) {
        // A poll timeout just rechecks stop.
        if (!PollIn(fd_))
            continue;
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failed accept is retried rather than returned.
        if (client < 0)
            continue;
        const int one = 1;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        watch.Add(client);
        return client;
    }
    // On stop the listener leaves the watch, so a connection still queued there no longer holds
    // time.
    watch.RemoveListener(fd_);
    return -1;
}

size_t ReceiveSome(int fd, uint8_t* buffer, size_t length)
{
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // The end of the stream and an error both give 0.
        return n > 0 ? static_cast<size_t>(n) : 0;
    }
}

bool SendAll(int fd, const uint8_t* data, size_t length)
{
    size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; short sends continue
        // from where they stopped.
        const ssize_t n = ::send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void ShutdownSocket(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
}

void ShutdownSending(int fd)
{
    if (fd >= 0)
        ::shutdown(fd, SHUT_WR);
}

void CloseSocket(int fd)
{
    // Shutting down before closing wakes a thread still blocked on the socket.
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

} // namespace sim::gateway
