// Loopback TCP for the simulated gateway's servers: a listening socket on an
// ephemeral port of 127.0.0.1, and reads and writes that give up when the
// server stops. The kernel layer's TCP remap sends the driver's connections
// to these ports, so tests never depend on a fixed port.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sim::gateway {

class Listener {
public:
    Listener();   // throws std::runtime_error when no socket can be had
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    uint16_t Port() const { return port_; }
    // The next connection, or -1 once `stop` is set.
    int Accept(const std::atomic<bool>& stop);

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Waits until the socket has data, an end, or `stop`; false on stop.
bool WaitReadable(int fd, const std::atomic<bool>& stop);
// Receives what is there (at most `length`); 0 at the end or an error.
size_t ReceiveSome(int fd, uint8_t* buffer, size_t length);
bool SendAll(int fd, const uint8_t* data, size_t length);
// Ends both directions (wakes a reader) and closes.
void CloseSocket(int fd);
void ShutdownSocket(int fd);

} // namespace sim::gateway
