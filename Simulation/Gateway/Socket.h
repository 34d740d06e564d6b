// Loopback TCP for the simulated gateway's servers: a listening socket on an
// ephemeral port of 127.0.0.1, and reads and writes that give up when the
// server stops. The kernel layer's TCP remap sends the driver's connections
// to these ports, so tests never depend on a fixed port.
#pragma once

#include "Platform/Base/Clock.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

namespace sim::gateway {

// The server's sockets as the virtual clock must see them: bytes come in
// and not yet read, bytes sent and not yet taken in by the client,
// connections waiting to be accepted, and answers the client has yet to
// read to their end and go are work, so time does not jump while they are
// on their way (the client's side is the kernel layer's TCP or the UI
// layer's browser). So is a connection a server thread waits to read that
// has something for it (bytes, the client's close, an error): the thread
// is about to run.
class SocketWatch {
public:
    SocketWatch();
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    void AddListener(int fd);
    void RemoveListener(int fd);   // once nothing accepts on it any more
    void Add(int fd);
    // The whole answer was sent: work until the client has gone (Remove).
    void Answered(int fd);
    void Remove(int fd);   // before the socket is closed
    // Waits until the socket has data, an end, or `stop`; false on stop.
    bool WaitReadable(int fd, const std::atomic<bool>& stop);

private:
    struct Sockets {
        std::mutex lock;
        std::set<int> listeners;
        std::set<int> connections;
        std::set<int> answered;
        std::multiset<int> awaited;   // in a WaitReadable now
    };
    class Awaiting;
    static bool Pending(Sockets& sockets);

    std::shared_ptr<Sockets> sockets_ = std::make_shared<Sockets>();
    plat::clock::PendingWork pending_;
};

class Listener {
public:
    // The accepted connections take at most `receiveBuffer` bytes the
    // server has not read (0: the host's own). Throws std::runtime_error
    // when no socket can be had.
    explicit Listener(int receiveBuffer = 0);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return port_; }
    int Fd() const { return fd_; }
    // The next connection, or -1 once `stop` is set; it is in `watch` when
    // it is returned. On stop the listener leaves the watch: a connection
    // still waiting there is no work anyone will do.
    int Accept(const std::atomic<bool>& stop, SocketWatch& watch);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Receives what is there (at most `length`); 0 at the end or an error.
size_t ReceiveSome(int fd, uint8_t* buffer, size_t length);
bool SendAll(int fd, const uint8_t* data, size_t length);
// Ends both directions (wakes a reader) and closes.
void CloseSocket(int fd);
void ShutdownSocket(int fd);
// Ends the sending direction: the client reads to the end of what was sent.
void ShutdownSending(int fd);

} // namespace sim::gateway
