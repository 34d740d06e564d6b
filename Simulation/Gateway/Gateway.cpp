// The gateway's nodes, its configuration server and document, the remap of
// its address, faults and what it saw. The device server is DeviceServer.cpp.
#include "Simulation/Gateway/Gateway.h"

#include "Drivers/HardwareDriver/GatewayProtocol.h"
#include "Platform/Kernel/Simulation.h"

#include <cstring>
#include <optional>

namespace sim::gateway {
namespace {

namespace proto = ::gateway;

// Each node's DPRAM window lies in a range of the kernel's address map no
// simulated board uses.
std::atomic<uint64_t> g_nextWindow{0x10'0000'0000ull};
constexpr uint64_t kWindowStride = 0x10000;

} // namespace

Gateway::Gateway(GatewaySpec spec) : spec_(std::move(spec)), device_(spec_.receiveBuffer)
{
    for (size_t n = 0; n < spec_.nodes.size(); ++n) {
        nodes_.push_back(std::make_unique<GatewayNode>(spec_.nodes[n], g_nextWindow.fetch_add(kWindowStride),
                                                       lock_, thread_));
        nodes_.back()->onBlock = [this, n] { OnBlock(n); };
        nodes_.back()->onDataCycle = [this, n] { OnDataCycle(n); };
    }
    watch_.AddListener(config_.Fd());
    watch_.AddListener(device_.Fd());
    configThread_ = plat::clock::Thread([this] { ServeConfig(); }, "gateway configuration server");
    acceptThread_ = plat::clock::Thread([this] { AcceptDevices(); }, "gateway device server");
}

void Gateway::Remap(uint32_t address) const
{
    plat::kernel::sim::SetTcpRemap(address, proto::kConfigPort, "127.0.0.1", ConfigPort());
    plat::kernel::sim::SetTcpRemap(address, spec_.devicePort, "127.0.0.1", DevicePort());
}

std::string Gateway::DeviceName(size_t node, const char* device)
{
    return "node" + std::to_string(node) + "/" + device;
}

std::string Gateway::DocumentOf(const GatewaySpec& spec)
{
    std::string d = "<?xml version=\"1.0\"?>\n<config>\n <network>\n  <device port> " +
                    std::to_string(spec.devicePort) + " </device port>\n </network>\n <fieldbus>\n";
    for (size_t n = 0; n < spec.nodes.size(); ++n) {
        auto device = [&](const char* tag, const char* name) {
            return std::string("   <") + tag + "><name>" + DeviceName(n, name) + "</name></" + tag + ">\n";
        };
        d += "  <node>\n   <firmware version>" + spec.nodes[n].firmwareText + "</firmware version>\n";
        d += device("board device", "board") + device("service device", "service") + device("data device", "data") +
             device("slave input device", "slave_input") + device("slave output device", "slave_output");
        d += "  </node>\n";
    }
    return d + " </fieldbus>\n</config>\n";
}

std::string Gateway::AnswerOf(const std::string& document, bool ok)
{
    return std::string(ok ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(document.size()) + "\r\n\r\n" +
           document;
}

std::string Gateway::HomePage() const
{
    std::string page = "<html><head><title>PROFIBUS Ethernet gateway</title></head><body>\n"
                       "<h3>PROFIBUS Ethernet gateway</h3>\n"
                       "<p>Device port: " + std::to_string(spec_.devicePort) + "</p>\n"
                       "<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\n"
                       "<tr><th>Node</th><th>Firmware</th></tr>\n";
    for (size_t n = 0; n < spec_.nodes.size(); ++n)
        page += "<tr><td>" + std::to_string(n) + "</td><td>" + spec_.nodes[n].firmwareText + "</td></tr>\n";
    return page + "</table>\n</body></html>\n";
}

void Gateway::UpdateFaults(const std::function<void(GatewayFaults&)>& change)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    change(faults_);
    faultsChanged_.NotifyAll();
}

std::vector<RequestRecord> Gateway::Requests() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return requests_;
}

size_t Gateway::RequestCount(const std::string& command, const std::string& handle) const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    auto it = counts_.find(handle + command);
    return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> Gateway::ConfigRequests() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return configRequests_;
}

// ---- Configuration server ----

void Gateway::ServeConfig()
{
    for (;;) {
        const int fd = config_.Accept(stop_, watch_);
        if (fd < 0)
            return;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        configConnections_.emplace_back([this, fd] { ServeConfigConnection(fd); }, "gateway configuration connection");
    }
}

void Gateway::ServeConfigConnection(int fd)
{
    if (AnswerConfig(fd))
        watch_.Answered(fd);
    // The answer stays watched until the client has taken it and gone.
    uint8_t rest[256];
    while (watch_.WaitReadable(fd, stop_) && ReceiveSome(fd, rest, sizeof rest) > 0) {
    }
    watch_.Remove(fd);
    CloseSocket(fd);
}

// Reads the request (up to its blank lines, or what a client sends before
// it waits) and answers with the document; false when no whole answer went.
bool Gateway::AnswerConfig(int fd)
{
    std::string request;
    uint8_t buffer[256];
    while (request.size() < proto::kConfigRequestLength && request.find("\n\n") == std::string::npos) {
        if (!watch_.WaitReadable(fd, stop_))
            break;
        const size_t n = ReceiveSome(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        request.append(reinterpret_cast<const char*>(buffer), n);
    }
    GatewayFaults faults;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        configRequests_.push_back(request);
        faults = faults_;
    }
    if (faults.configDelay > 0 && !Pause(faults.configDelay))
        return false;
    if (faults.configSilent)
        return false;
    auto send = [&](const std::string& text) {
        if (faults.configTrickle <= 0)
            return SendAll(fd, reinterpret_cast<const uint8_t*>(text.data()), text.size());
        for (char c : text) {
            if (stop_ || !SendAll(fd, reinterpret_cast<const uint8_t*>(&c), 1) || !Pause(faults.configTrickle))
                return false;
        }
        return true;
    };
    std::string answer;
    if (request.rfind("GET / ", 0) == 0) {
        answer = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: ";
        const std::string page = HomePage();
        answer += std::to_string(page.size()) + "\r\n\r\n" + page;
    } else if (faults.configAnswer) {
        answer = *faults.configAnswer;
    } else {
        answer = AnswerOf(Document(), !faults.configWithout200);
    }
    const bool sent = send(answer);
    ShutdownSending(fd);
    return sent;
}

} // namespace sim::gateway
