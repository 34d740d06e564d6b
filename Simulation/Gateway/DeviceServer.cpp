// The gateway's device server: connections on the device port, the devices
// each connection opened on the nodes, and the requests of the device
// protocol answered from the nodes; held service reads, process images
// pushed after bus cycles, and what tests send on their own.
#include "Simulation/Gateway/Gateway.h"

#include "Drivers/HardwareDriver/GatewayProtocol.h"

#include <algorithm>
#include <cstring>

namespace sim::gateway {
namespace {

namespace proto = ::gateway;

constexpr size_t kKeptRequests = 1000;
constexpr size_t kMaxResult = proto::kMaxSendMessage;   // any answer fits what the client takes
constexpr uint16_t kRefused = E_IF_INVALID_PARAMETER;

enum class Kind { Board, Service, Data, SlaveInput, SlaveOutput };

struct KindName {
    Kind kind;
    const char* name;
};
constexpr KindName kKinds[] = {{Kind::Board, "board"},
                               {Kind::Service, "service"},
                               {Kind::Data, "data"},
                               {Kind::SlaveInput, "slave_input"},
                               {Kind::SlaveOutput, "slave_output"}};

std::string Field(const char* text, size_t width) { return std::string(text, strnlen(text, width)); }

uint32_t Number(const proto::MessageView& m, unsigned index, uint32_t otherwise = 0)
{
    uint32_t value = otherwise;
    proto::ParameterNumber(m, index, &value);
    return value;
}

Bytes Parameter(const proto::MessageView& m, unsigned index)
{
    return Bytes(m.parameter[index], m.parameter[index] + m.length[index]);
}

Bytes U32(uint32_t value)
{
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

} // namespace

struct Gateway::Device {
    size_t node;
    Kind kind;
};

struct Gateway::Connection {
    int fd = -1;
    std::mutex sendLock;
    std::atomic<bool> ended{false};
    plat::clock::Thread thread;
    std::map<uint32_t, Device> devices;   // open handles (gateway lock)
};

Gateway::~Gateway()
{
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        stop_ = true;
    }
    faultsChanged_.NotifyAll();
    {
        // The servers' threads may be in a poll that the stop does not wake.
        plat::clock::BusyScope stopping;
        if (configThread_.joinable())
            configThread_.join();
        std::vector<plat::clock::Thread> configConnections;
        {
            std::lock_guard<std::recursive_mutex> guard(lock_);
            configConnections.swap(configConnections_);
        }
        for (plat::clock::Thread& t : configConnections)
            t.join();
        if (acceptThread_.joinable())
            acceptThread_.join();
        for (const std::shared_ptr<Connection>& c : Connections()) {
            ShutdownSocket(c->fd);
            if (c->thread.joinable())
                c->thread.join();
            CloseSocket(c->fd);
        }
    }
    thread_.Stop();
    std::lock_guard<std::recursive_mutex> guard(lock_);
    heldReads_.clear();
    pushes_.clear();
    connections_.clear();
    nodes_.clear();
}

std::vector<std::shared_ptr<Gateway::Connection>> Gateway::Connections() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return connections_;
}

size_t Gateway::DeviceConnections() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return accepted_;
}

size_t Gateway::ServiceReadOverlaps() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return serviceReadOverlaps_;
}

size_t Gateway::OpenConnections() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                             [](const auto& c) { return !c->ended; }));
}

void Gateway::AcceptDevices()
{
    for (;;) {
        const int fd = device_.Accept(stop_, watch_);
        if (fd < 0)
            return;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard<std::recursive_mutex> guard(lock_);
        ++accepted_;
        connections_.push_back(connection);
        connection->thread = plat::clock::Thread([this, connection] { ServeConnection(connection); }, "gateway connection");
    }
}

void Gateway::ServeConnection(std::shared_ptr<Connection> connection)
{
    Bytes buffer(proto::kMaxReceiveMessage);
    proto::MessageReader reader(buffer.data(), static_cast<ULONG>(buffer.size()),
                                proto::MessageReader::Sender::Client);
    while (WaitUntilReading(connection) && watch_.WaitReadable(connection->fd, stop_)) {
        ULONG room = 0;
        UCHAR* at = reader.Next(&room);
        const size_t n = ReceiveSome(connection->fd, at, room);
        if (n == 0)
            break;
        if (reader.Received(static_cast<ULONG>(n)) == proto::MessageReader::Step::Message)
            Handle(connection, reader.Message(), reader.MessageLength());
    }
    EndConnection(connection);
}

// What comes in while the server reads nothing stays where it is: no work
// of the simulation, so the socket leaves the watch meanwhile.
bool Gateway::WaitUntilReading(const std::shared_ptr<Connection>& connection)
{
    std::unique_lock<std::recursive_mutex> lock(lock_);
    if (!faults_.stopReading)
        return !stop_;
    watch_.Remove(connection->fd);
    faultsChanged_.Wait(lock, [&] { return stop_ || !faults_.stopReading; });
    watch_.Add(connection->fd);
    return !stop_;
}

bool Gateway::Pause(plat::clock::Ticks duration)
{
    std::unique_lock<std::recursive_mutex> lock(lock_);
    faultsChanged_.WaitUntil(lock, plat::clock::DeadlineAfter(duration), [&] { return stop_.load(); });
    return !stop_;
}

void Gateway::EndConnection(const std::shared_ptr<Connection>& connection)
{
    watch_.Remove(connection->fd);   // nobody reads it any more
    std::lock_guard<std::recursive_mutex> guard(lock_);
    connection->ended = true;
    for (auto it = heldReads_.begin(); it != heldReads_.end();)
        it = it->second.connection == connection ? heldReads_.erase(it) : std::next(it);
    for (auto it = pushes_.begin(); it != pushes_.end();)
        it = it->second.connection.lock() == connection ? pushes_.erase(it) : std::next(it);
}

void Gateway::Send(const std::shared_ptr<Connection>& connection, const uint8_t* data, size_t length)
{
    std::lock_guard<std::mutex> guard(connection->sendLock);
    if (!connection->ended)
        SendAll(connection->fd, data, length);
}

void Gateway::Answer(const std::shared_ptr<Connection>& connection, const uint8_t handle[2], const char* command,
                     const Outcome& outcome)
{
    Bytes message(proto::kMaxReceiveMessage);
    proto::MessageWriter writer(message.data(), static_cast<ULONG>(message.size()));
    writer.BeginEcho(handle, proto::kKindResponse, command, faults_.answerVersion);
    writer.AddShort(outcome.flag);
    writer.AddShort(outcome.code);
    if (!outcome.data.empty())
        writer.AddData(outcome.data.data(), static_cast<ULONG>(outcome.data.size()));
    size_t length = writer.Length();
    if (faults_.cutNextAnswer) {
        length = std::min(length, *faults_.cutNextAnswer);
        faults_.cutNextAnswer.reset();
    }
    Send(connection, message.data(), length);
}

void Gateway::Handle(const std::shared_ptr<Connection>& connection, const uint8_t* message, size_t length)
{
    proto::MessageView m;
    if (!proto::ParseMessage(message, static_cast<ULONG>(length), &m))
        return;
    const proto::gateway_message_header& h = *m.header;
    RequestRecord record;
    record.handle = std::string(reinterpret_cast<const char*>(h.handle), 2);
    record.command = Field(h.command, sizeof h.command);
    record.bytes = length;
    record.at = plat::clock::Now();
    for (unsigned i = 0; i < proto::kParameterCount && m.length[i]; ++i)
        record.parameters.push_back(Parameter(m, i));

    std::lock_guard<std::recursive_mutex> guard(lock_);
    ++counts_[record.command];
    ++counts_[record.handle + record.command];
    requests_.push_back(record);
    if (requests_.size() > kKeptRequests)
        requests_.erase(requests_.begin());
    if (!proto::ServerIs(h, proto::kServerDevice) || !proto::KindIs(h, proto::kKindRequest) || faults_.silent)
        return;
    auto swallowed = std::find(faults_.swallowNext.begin(), faults_.swallowNext.end(),
                               record.handle + " " + record.command);
    if (swallowed != faults_.swallowNext.end()) {
        faults_.swallowNext.erase(swallowed);
        return;
    }

    const std::string& command = record.command;
    auto device = [&](uint32_t handle) -> Device* {
        auto it = connection->devices.find(handle);
        return it == connection->devices.end() ? nullptr : &it->second;
    };
    auto answer = [&](const Outcome& outcome) { Answer(connection, h.handle, command.c_str(), outcome); };

    if (command == proto::kOpen) {
        const char* name = nullptr;
        const char* access = nullptr;
        if (!proto::ParameterText(m, 0, &name) || !proto::ParameterText(m, 1, &access) ||
            std::find(faults_.refusedOpens.begin(), faults_.refusedOpens.end(), name) != faults_.refusedOpens.end())
            return answer(Outcome::Error(kRefused));
        for (size_t n = 0; n < nodes_.size(); ++n) {
            for (const KindName& k : kKinds) {
                if (DeviceName(n, k.name) != name)
                    continue;
                const uint32_t handle = nextHandle_++;
                connection->devices[handle] = Device{n, k.kind};
                return answer(Outcome::Ok(U32(handle)));
            }
        }
        return answer(Outcome::Error(kRefused));
    }
    if (command == proto::kIdle)
        return answer(Outcome::Ok());
    if (command == proto::kClose) {
        connection->devices.erase(Number(m, 0));
        return answer(Outcome::Ok());
    }

    if (command == proto::kRead) {
        Device* d = device(Number(m, 0));
        if (!d)
            return answer(Outcome::Error(kRefused));
        GatewayNode& node = *nodes_[d->node];
        const size_t offset = Number(m, 1), want = std::min<size_t>(Number(m, 2), kMaxResult);
        switch (d->kind) {
        case Kind::Board: return answer(node.ReadObject(ID_BOARD_INFO, offset, want));
        case Kind::SlaveInput: return answer(node.ReadDpsInput(want));
        case Kind::SlaveOutput: return answer(node.ReadDpsOutput(want));
        case Kind::Service:
            if (std::optional<Bytes> block = node.TakeBlock())
                return answer(Outcome{1, 0, std::move(*block)});
            if (faults_.serviceReadsAtOnce)
                return answer(Outcome::Ok());
            if (heldReads_.count(d->node))
                ++serviceReadOverlaps_;
            heldReads_[d->node] = HeldRead{connection, {h.handle[0], h.handle[1]}};
            return;
        case Kind::Data: return answer(Outcome::Error(kRefused));
        }
    }
    if (command == proto::kWrite) {
        Device* d = device(Number(m, 0));
        if (!d)
            return answer(Outcome::Error(kRefused));
        GatewayNode& node = *nodes_[d->node];
        const Bytes data = Parameter(m, 2);
        if (d->kind == Kind::Data)
            return answer(node.WriteOutputs(Number(m, 1), data));
        if (d->kind != Kind::Service)
            return answer(Outcome::Error(kRefused));
        if (faults_.busyWrites > 0) {
            --faults_.busyWrites;
            return answer(Outcome::Error(proto::kBusyCode));
        }
        Outcome outcome = node.WriteService(data);
        if (outcome.flag == 0)
            outcome.data = U32(static_cast<uint32_t>(data.size()));
        return answer(outcome);
    }
    if (command == proto::kIoControl) {
        const uint32_t function = Number(m, 0);
        Device* d = device(Number(m, 1));
        if (!d || (faults_.failedControl && *faults_.failedControl == function))
            return answer(Outcome::Error(kRefused));
        GatewayNode& node = *nodes_[d->node];
        switch (function) {
        case proto::kSetIdleTime: return answer(Outcome::Ok());
        case proto::kSetDataIntervals:
            pushes_[d->node] = Push{connection, {h.handle[0], h.handle[1]},
                                    plat::clock::Milliseconds(Number(m, 2)), 0};
            return answer(Outcome::Ok());
        case proto::kGetData:
            return answer(node.ReadObject(static_cast<uint8_t>(Number(m, 2)), Number(m, 3),
                                          std::min<size_t>(Number(m, 4), kMaxResult)));
        case proto::kReadDpram:
            return answer(node.ReadDpram(Number(m, 2), std::min<size_t>(Number(m, 3), kMaxResult)));
        case proto::kSetDpsInput: return answer(node.SetDpsInput(Parameter(m, 2)));
        default: return answer(Outcome::Error(kRefused));
        }
    }
}

// A block waits at the node: a held service read takes it.
void Gateway::OnBlock(size_t node)
{
    auto it = heldReads_.find(node);
    if (it == heldReads_.end() || faults_.silent)
        return;
    std::optional<Bytes> block = nodes_[node]->TakeBlock();
    if (!block)
        return;
    const HeldRead held = it->second;
    heldReads_.erase(it);
    Answer(held.connection, held.handle, proto::kRead, Outcome{1, 0, std::move(*block)});
}

// New inputs: the process images go out, at most once per data interval.
void Gateway::OnDataCycle(size_t node)
{
    auto it = pushes_.find(node);
    if (it == pushes_.end() || faults_.silent)
        return;
    Push& push = it->second;
    std::shared_ptr<Connection> connection = push.connection.lock();
    const plat::clock::Ticks now = plat::clock::Now();
    if (!connection || (push.last != 0 && now - push.last < push.interval))
        return;
    const Bytes outputs = nodes_[node]->OutputImage();
    const Bytes inputs = nodes_[node]->InputImage();
    if (outputs.empty() || inputs.empty())
        return;
    push.last = now;
    Bytes message(proto::kMaxReceiveMessage);
    proto::MessageWriter writer(message.data(), static_cast<ULONG>(message.size()));
    writer.BeginEcho(push.handle, proto::kKindIndication, proto::kIoControl, faults_.answerVersion);
    writer.AddShort(0);
    writer.AddShort(0);
    writer.AddData(outputs.data(), static_cast<ULONG>(outputs.size()));
    writer.AddData(inputs.data(), static_cast<ULONG>(inputs.size()));
    Send(connection, message.data(), writer.Length());
}

void Gateway::SendRaw(const Bytes& bytes)
{
    for (const std::shared_ptr<Connection>& c : Connections())
        Send(c, bytes.data(), bytes.size());
}

void Gateway::ServerException()
{
    Bytes message(proto::kHeaderSize);
    proto::MessageWriter writer(message.data(), static_cast<ULONG>(message.size()));
    const uint8_t handle[2] = {0, 0};
    writer.BeginEcho(handle, proto::kKindIndication, proto::kServerException);
    SendRaw(message);
}

void Gateway::DropConnections()
{
    for (const std::shared_ptr<Connection>& c : Connections())
        ShutdownSocket(c->fd);
}

} // namespace sim::gateway
