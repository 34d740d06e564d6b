// The simulated Ethernet gateway: a configuration server answering
// "GET /bin/config HTTP/1.0" with its XML document (and "GET / " with a
// home page for a browser), and a device server
// speaking the gateway's binary device protocol, both on ephemeral loopback
// ports. Each node of the gateway is a PROFIBUS board of its own
// (GatewayNode: the classic firmware's service engine on a segment). The
// kernel layer's TCP remap routes the driver's connections to the servers.
//
//   sim::gateway::Gateway gw;                 // inside a fresh kernel
//   gw.Remap(0x7F000001);                     // 127.0.0.1:80 and :5001 go to the servers
//   gw.UpdateFaults([](auto& f) { f.answerVersion = 1; });
//   gw.ServerException();                     // on every device connection
//
// Faults switch the configuration answer (also trickled), silence, refused
// opens, busy writes, failed controls, the answer's version, a swallowed
// request, a cut answer and a server that stops reading; raw bytes and
// indications go out on demand. Requests and fetches are recorded.
#pragma once

#include "Simulation/Gateway/GatewayNode.h"
#include "Simulation/Gateway/Socket.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace sim::gateway {

struct GatewaySpec {
    std::vector<NodeSpec> nodes{NodeSpec{}};   // node n answers RemoteBoardNumber n
    uint16_t devicePort = 5001;                // the "<device port>" of the document
    int receiveBuffer = 0;                     // the device connections' SO_RCVBUF; 0: the host's own
};

struct GatewayFaults {
    // Configuration server.
    bool configWithout200 = false;             // "404 Not Found" in place of "200 OK", document still sent
    std::optional<std::string> configAnswer{}; // the whole answer in place of the document's
    bool configSilent = false;                 // the request is read and never answered
    plat::clock::Ticks configDelay = 0;        // the answer comes this much later
    plat::clock::Ticks configTrickle = 0;      // the answer comes one byte at a time, this far apart
    // Device server.
    bool silent = false;                       // requests are read and never answered
    uint16_t answerVersion = 256;              // 1: answers carry the version as 00 01
    std::vector<std::string> refusedOpens{};   // device names whose open fails
    unsigned busyWrites = 0;                   // service writes answered busy (code 0xFFFF)
    std::optional<uint32_t> failedControl{};   // an io_cntrl function answered with a failure
    bool serviceReadsAtOnce = false;           // an empty service read is answered at once (flag 0)
    std::vector<std::string> swallowNext{};    // "<handle> <command>": the next such request is taken, never answered
    std::optional<size_t> cutNextAnswer{};     // the next answer stops after this many bytes (its header announces all)
    bool stopReading = false;                  // connections are accepted, and nothing more is read from any
};

// A request the device server took.
struct RequestRecord {
    std::string handle{};                      // the slot's two characters
    std::string command{};
    std::vector<Bytes> parameters{};
    size_t bytes = 0;                          // the whole message
    plat::clock::Ticks at = 0;                 // when it was taken
};

class Gateway {
public:
    explicit Gateway(GatewaySpec spec = {});
    ~Gateway();
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    uint16_t ConfigPort() const { return config_.Port(); }
    uint16_t DevicePort() const { return device_.Port(); }
    // Routes `address`:80 and `address`:devicePort (host byte order) to the servers.
    void Remap(uint32_t address) const;
    // The XML document the configuration server answers with.
    std::string Document() const { return DocumentOf(spec_); }
    // The document of a gateway built from `spec`, and the HTTP answer that
    // carries a document (also the seeds of the configuration fuzz target).
    static std::string DocumentOf(const GatewaySpec& spec);
    static std::string AnswerOf(const std::string& document, bool ok = true);
    // The page a browser gets for "GET / ": the gateway's nodes and firmware.
    std::string HomePage() const;

    // The gateway's lock: a node is used with it held.
    std::recursive_mutex& Lock() { return lock_; }
    GatewayNode& Node(size_t n) { return *nodes_.at(n); }
    size_t NodeCount() const { return nodes_.size(); }
    // Device names as the document gives them.
    static std::string DeviceName(size_t node, const char* device);

    void UpdateFaults(const std::function<void(GatewayFaults&)>& change);

    // On every device connection: raw bytes, the server exception
    // indication, the connection dropped.
    void SendRaw(const Bytes& bytes);
    void ServerException();
    void DropConnections();

    // What the servers saw: the latest requests (a long run keeps the last
    // thousand), counts of all of them by command (and handle).
    std::vector<RequestRecord> Requests() const;
    size_t RequestCount(const std::string& command, const std::string& handle = "") const;
    std::vector<std::string> ConfigRequests() const;
    size_t DeviceConnections() const;    // accepted so far
    size_t OpenConnections() const;      // not yet ended
    // Service reads that came while another one of the node waited.
    size_t ServiceReadOverlaps() const;

private:
    struct Connection;
    struct Device;
    struct HeldRead {
        std::shared_ptr<Connection> connection;
        uint8_t handle[2];
    };
    struct Push {
        std::weak_ptr<Connection> connection;
        uint8_t handle[2];
        plat::clock::Ticks interval = 0;
        plat::clock::Ticks last = 0;
    };

    // Configuration server: each connection on a thread of its own, as a
    // web server serves them (one that trickles holds up no other).
    void ServeConfig();
    void ServeConfigConnection(int fd);
    bool AnswerConfig(int fd);
    // Device server.
    void AcceptDevices();
    void ServeConnection(std::shared_ptr<Connection> connection);
    void Handle(const std::shared_ptr<Connection>& connection, const uint8_t* message, size_t length);
    void Answer(const std::shared_ptr<Connection>& connection, const uint8_t handle[2], const char* command,
                const Outcome& outcome);
    void Send(const std::shared_ptr<Connection>& connection, const uint8_t* data, size_t length);
    void OnBlock(size_t node);
    void OnDataCycle(size_t node);
    void EndConnection(const std::shared_ptr<Connection>& connection);
    // Waits while the server reads nothing (stopReading); false on stop.
    bool WaitUntilReading(const std::shared_ptr<Connection>& connection);
    // Waits `duration` of the gateway's own pacing; false (at once) on stop.
    bool Pause(plat::clock::Ticks duration);
    std::vector<std::shared_ptr<Connection>> Connections() const;

    GatewaySpec spec_;
    mutable std::recursive_mutex lock_;
    boards::SimThread thread_;
    std::vector<std::unique_ptr<GatewayNode>> nodes_;
    GatewayFaults faults_;
    plat::clock::Condition faultsChanged_;
    std::map<size_t, HeldRead> heldReads_;    // by node: a service read waiting for a block
    std::map<size_t, Push> pushes_;           // by node: process images go to this connection
    std::vector<RequestRecord> requests_;     // the latest kKeptRequests
    std::map<std::string, size_t> counts_;    // by command and by handle + command
    std::vector<std::string> configRequests_;
    uint32_t nextHandle_ = 1;
    size_t serviceReadOverlaps_ = 0;

    std::atomic<bool> stop_{false};
    Listener config_;
    Listener device_;
    SocketWatch watch_;   // after the listeners: it goes before their sockets close
    plat::clock::Thread configThread_;
    std::vector<plat::clock::Thread> configConnections_;   // under lock_
    plat::clock::Thread acceptThread_;
    std::vector<std::shared_ptr<Connection>> connections_;
    size_t accepted_ = 0;
};

} // namespace sim::gateway
