// The simulated gateway seen from a plain TCP client: the configuration
// document, and the device server's answers from a node's service engine.
#include "Simulation/Gateway/Gateway.h"

#include "Drivers/HardwareDriver/GatewayProtocol.h"
#include "Platform/Kernel/testing/KernelTest.h"
#include "Simulation/Boards/RequestBlocks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

namespace sim::gateway {
namespace {

namespace proto = ::gateway;

// A blocking loopback TCP client. It connects in its constructor and only records whether that
// worked, so tests must check Connected() before sending. The destructor closes the socket either
// way.
class Client {
public:
    explicit Client(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() { ::close(fd_); }
    bool Connected() const { return connected_; }
    void Send(const void* data, size_t length) { ASSERT_TRUE(SendAll(fd_, static_cast<const uint8_t*>(data), length)); }
    // Appends chunks until ReceiveSome returns 0, so the whole text is known only once the server
    // ends the stream.
    std::string ReadAll()
    {
        std::string text;
        uint8_t buffer[1024];
        for (size_t n; (n = ReceiveSome(fd_, buffer, sizeof buffer)) > 0;)
            text.append(reinterpret_cast<char*>(buffer), n);
        return text;
    }
    // One message of the device protocol.
    Bytes Message()
    {
        // The reader says where and how much to receive next. Received reports when a whole
        // message is framed, and a zero-byte receive returns an empty Bytes.
        Bytes buffer(proto::kMaxReceiveMessage);
        proto::MessageReader reader(buffer.data(), static_cast<ULONG>(buffer.size()));
        for (;;) {
            ULONG room = 0;
            UCHAR* at = reader.Next(&room);
            const size_t n = ReceiveSome(fd_, at, room);
            if (n == 0)
                return {};
            if (reader.Received(static_cast<ULONG>(n)) == proto::MessageReader::Step::Message)
                return Bytes(reader.Message(), reader.Message() + reader.MessageLength());
        }
    }
    // Begin writes the header with the device server, slot handle, request kind and command. The
    // callback then adds the parameters, and only w.Length() bytes are sent.
    template <class Build>
    void Request(const char* command, proto::SlotHandle handle, Build build)
    {
        Bytes m(proto::kMaxSendMessage);
        proto::MessageWriter w(m.data(), static_cast<ULONG>(m.size()));
        w.Begin(proto::kServerDevice, handle, proto::kKindRequest, command);
        build(w);
        Send(m.data(), w.Length());
    }

private:
    int fd_;
    bool connected_ = false;
};

struct Answer {
    // Starts at 0xFFFF rather than 0, so a check for flag 0 fails on an Answer that Parse returned
    // without a header.
    USHORT flag = 0xFFFF;
    Bytes result;
};
// Expects a response to `command`, reads parameter 0 as the flag, and copies parameter 2 as the
// result bytes.
Answer Parse(const Bytes& message, const char* command)
{
    proto::MessageView m;
    Answer a;
    EXPECT_TRUE(proto::ParseMessage(message.data(), static_cast<ULONG>(message.size()), &m));
    if (!m.header)
        return a;
    EXPECT_TRUE(proto::KindIs(*m.header, proto::kKindResponse));
    EXPECT_TRUE(proto::CommandIs(*m.header, command));
    proto::ParameterShort(m, 0, &a.flag);
    a.result.assign(m.parameter[2], m.parameter[2] + m.length[2]);
    return a;
}

class SimGatewayTest : public plat::kernel::testing::KernelTest {};

TEST_F(SimGatewayTest, ConfigurationDocumentNamesEachNodesDevices)
{
    // Node 0 carries a firmware text and node 1 uses defaults. Device port 4711 must reappear in
    // the document.
    Gateway gw(GatewaySpec{.nodes = {NodeSpec{.firmwareText = "DPS V1"}, NodeSpec{}}, .devicePort = 4711});
    Client c(gw.ConfigPort());
    ASSERT_TRUE(c.Connected());
    c.Send(proto::kConfigRequest, proto::kConfigRequestLength);
    const std::string answer = c.ReadAll();
    ASSERT_TRUE(proto::ConfigAccepted(answer.data(), static_cast<ULONG>(answer.size())));
    // The gateway records each raw configuration request it receives, and the first must match the
    // protocol's request bytes.
    EXPECT_EQ(gw.ConfigRequests().at(0), proto::kConfigRequest);
    USHORT port = 0;
    EXPECT_EQ(proto::DevicePort(answer.data(), static_cast<ULONG>(answer.size()), &port), proto::PortValue::Valid);
    EXPECT_EQ(port, 4711);
    char value[proto::kConfigValueSize];
    ASSERT_TRUE(proto::NodeConfigValue(answer.data(), static_cast<ULONG>(answer.size()), 0,
                                       proto::NodeValue::FirmwareVersion, value));
    EXPECT_STREQ(value, "DPS V1");
    ASSERT_TRUE(proto::NodeConfigValue(answer.data(), static_cast<ULONG>(answer.size()), 1,
                                       proto::NodeValue::SlaveOutputDevice, value));
    EXPECT_STREQ(value, "node1/slave_output");
}

TEST_F(SimGatewayTest, ServiceBlocksThroughTheNodesEngine)
{
    Gateway gw;
    Client c(gw.DevicePort());
    ASSERT_TRUE(c.Connected());
    // node0/service is opened read-only and then write-only. Each open must answer flag 0 and a
    // 4-byte handle, which is copied into handles[i].
    ULONG handles[2] = {};
    const char* access[2] = {proto::kReadOnly, proto::kWriteOnly};
    for (int i = 0; i < 2; ++i) {
        c.Request(proto::kOpen, {'R', 'S'}, [&](proto::MessageWriter& w) {
            w.AddText("node0/service");
            w.AddText(access[i]);
        });
        const Answer a = Parse(c.Message(), proto::kOpen);
        ASSERT_EQ(a.flag, 0);
        ASSERT_EQ(a.result.size(), 4u);
        std::memcpy(&handles[i], a.result.data(), 4);
    }
    // A read waits for a block; the write's confirmation answers it.
    c.Request(proto::kRead, {'R', 'S'}, [&](proto::MessageWriter& w) {
        // The parameters are the read handle, offset 0 and room for 256 bytes.
        w.AddNumber(handles[0]);
        w.AddNumber(0);
        w.AddNumber(256);
    });
    const boards::svc::Block request = boards::FmbSetConfiguration();
    // On the wire a block is its 8-byte header followed by its data.
    Bytes block(8 + request.data.size());
    std::memcpy(block.data(), &request.header, 8);
    std::memcpy(block.data() + 8, request.data.data(), request.data.size());
    c.Request(proto::kWrite, {'W', 'S'}, [&](proto::MessageWriter& w) {
        w.AddNumber(handles[1]);
        w.AddNumber(0);
        w.AddData(block.data(), static_cast<ULONG>(block.size()));
    });
    // The write's answer is taken before the read's, so the two Message calls must stay in this
    // order.
    const Answer written = Parse(c.Message(), proto::kWrite);
    EXPECT_EQ(written.flag, 0);
    const Answer read = Parse(c.Message(), proto::kRead);
    EXPECT_NE(read.flag, 0) << "a block is present";
    ASSERT_GE(read.result.size(), 8u);
    service_descr header;
    std::memcpy(&header, read.result.data(), 8);
    EXPECT_EQ(header.layer, LAYER_FMB_USR);
    EXPECT_EQ(header.service, FMB_SET_CONFIGURATION);
    EXPECT_EQ(header.primitive, PRIMITIVE_CON);
    // Only the write used slot handle "WS"; the opens and the read used "RS".
    EXPECT_EQ(gw.RequestCount(proto::kWrite, "WS"), 1u);
}

} // namespace
} // namespace sim::gateway
