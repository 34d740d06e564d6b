// The TCP transport through its interface requests, against a server on
// loopback reached through the address remap.
#include "Platform/Kernel/Tdi.h"
#include "Platform/Kernel/tests/Helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kerneltest {
namespace {

// A server that answers one request per connection and closes.
class LoopbackServer {
public:
    LoopbackServer()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t size = sizeof(address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        ::listen(fd_, 4);
    }
    ~LoopbackServer()
    {
        ::close(fd_);
        if (thread_.joinable())
            thread_.join();
    }
    uint16_t Port() const { return port_; }
    // Serves `connections` connections: reads a request, answers, closes.
    void Serve(int connections, std::string answer)
    {
        thread_ = std::thread([this, connections, answer] {
            for (int i = 0; i < connections; ++i) {
                const int client = ::accept(fd_, nullptr, nullptr);
                if (client < 0)
                    return;
                char buffer[256];
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n > 0)
                    requests.emplace_back(buffer, static_cast<size_t>(n));
                ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
                ::close(client);
            }
        });
    }
    std::vector<std::string> requests;

private:
    int fd_;
    uint16_t port_;
    std::thread thread_;
};

std::vector<uint8_t> Attribute(const char* name, const void* value, size_t length)
{
    const size_t nameLength = std::strlen(name);
    std::vector<uint8_t> buffer(offsetof(FILE_FULL_EA_INFORMATION, EaName) + nameLength + 1 + length);
    auto* ea = reinterpret_cast<PFILE_FULL_EA_INFORMATION>(buffer.data());
    ea->EaNameLength = static_cast<UCHAR>(nameLength);
    ea->EaValueLength = static_cast<USHORT>(length);
    std::memcpy(ea->EaName, name, nameLength + 1);
    std::memcpy(ea->EaName + nameLength + 1, value, length);
    return buffer;
}

class TcpTest : public plat::kernel::testing::KernelTest {
protected:
    HANDLE CreateObject(std::vector<uint8_t> ea)
    {
        UNICODE_STRING name = Us(DD_TCP_DEVICE_NAME);
        OBJECT_ATTRIBUTES oa;
        InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        IO_STATUS_BLOCK iosb{};
        HANDLE h = nullptr;
        EXPECT_EQ(ZwCreateFile(&h, GENERIC_READ | GENERIC_WRITE, &oa, &iosb, nullptr, 0, 0, FILE_OPEN_IF, 0,
                               ea.data(), static_cast<ULONG>(ea.size())),
                  STATUS_SUCCESS);
        return h;
    }
    void SetUp() override
    {
        KernelTest::SetUp();
        TA_IP_ADDRESS any{};
        any.TAAddressCount = 1;
        any.Address[0].AddressLength = TDI_ADDRESS_LENGTH_IP;
        any.Address[0].AddressType = TDI_ADDRESS_TYPE_IP;
        addressHandle = CreateObject(Attribute(TdiTransportAddress, &any, sizeof(any)));
        PVOID context = this;
        connectionHandle = CreateObject(Attribute(TdiConnectionContext, &context, sizeof(context)));
        PVOID object = nullptr;
        ASSERT_EQ(ObReferenceObjectByHandle(connectionHandle, 0, *IoFileObjectType, KernelMode, &object, nullptr),
                  STATUS_SUCCESS);
        connection = static_cast<PFILE_OBJECT>(object);
        device = IoGetRelatedDeviceObject(connection);
        ASSERT_EQ(Call([&](PIRP irp) {
                      TdiBuildAssociateAddress(irp, device, connection, nullptr, nullptr, addressHandle);
                  }),
                  STATUS_SUCCESS);
    }
    void TearDown() override
    {
        ObDereferenceObject(connection);
        ZwClose(connectionHandle);
        ZwClose(addressHandle);
        KernelTest::TearDown();
    }
    template <class Build>
    NTSTATUS Call(Build build, ULONG_PTR* information = nullptr)
    {
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = TdiBuildInternalDeviceControlIrp(0, device, connection, &event, &iosb);
        build(irp);
        if (IoCallDriver(device, irp) == STATUS_PENDING)
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        if (information)
            *information = iosb.Information;
        return iosb.Status;
    }
    NTSTATUS Connect(uint32_t address, uint16_t port, int64_t timeoutMs = 5000)
    {
        TA_IP_ADDRESS remote{};
        remote.TAAddressCount = 1;
        remote.Address[0].AddressLength = TDI_ADDRESS_LENGTH_IP;
        remote.Address[0].AddressType = TDI_ADDRESS_TYPE_IP;
        remote.Address[0].Address[0].in_addr = htonl(address);
        remote.Address[0].Address[0].sin_port = htons(port);
        TDI_CONNECTION_INFORMATION info{};
        info.RemoteAddressLength = sizeof(remote);
        info.RemoteAddress = &remote;
        LARGE_INTEGER timeout;
        timeout.QuadPart = -timeoutMs * 10000;
        return Call([&](PIRP irp) { TdiBuildConnect(irp, device, connection, nullptr, nullptr, &timeout, &info, nullptr); });
    }
    NTSTATUS Transfer(bool send, void* buffer, ULONG length, ULONG_PTR* information)
    {
        PMDL mdl = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        return Call(
            [&](PIRP irp) {
                if (send)
                    TdiBuildSend(irp, device, connection, nullptr, nullptr, mdl, 0, length);
                else
                    TdiBuildReceive(irp, device, connection, nullptr, nullptr, mdl, TDI_RECEIVE_NORMAL, length);
            },
            information);
    }
    NTSTATUS Disconnect()
    {
        return Call([&](PIRP irp) {
            TdiBuildDisconnect(irp, device, connection, nullptr, nullptr, nullptr, TDI_DISCONNECT_ABORT, nullptr, nullptr);
        });
    }

    HANDLE addressHandle = nullptr;
    HANDLE connectionHandle = nullptr;
    PFILE_OBJECT connection = nullptr;
    PDEVICE_OBJECT device = nullptr;
};

constexpr uint32_t kGateway = 0xC0A8000A;   // 192.168.0.10

TEST_F(TcpTest, FetchThroughTheRemapWithShortReceivesThenReuseTheConnection)
{
    LoopbackServer server;
    server.Serve(2, "HTTP/1.0 200 OK\r\n\r\n<config/>");
    sim::SetTcpRemap(kGateway, 80, "127.0.0.1", server.Port());
    sim::SetTcpReceiveChunk(4);

    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(Connect(kGateway, 80), STATUS_SUCCESS) << round;
        char request[] = "GET /bin/config HTTP/1.0\r\n\r\n";
        ULONG_PTR n = 0;
        ASSERT_EQ(Transfer(true, request, sizeof(request) - 1, &n), STATUS_SUCCESS);
        EXPECT_EQ(n, sizeof(request) - 1);
        std::string answer;
        char buffer[64];
        NTSTATUS status;
        while ((status = Transfer(false, buffer, sizeof(buffer), &n)) == STATUS_SUCCESS) {
            EXPECT_LE(n, 4u) << "receives deliver no more than the chunk";
            answer.append(buffer, n);
        }
        EXPECT_EQ(status, STATUS_CONNECTION_DISCONNECTED);
        EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n<config/>");
        EXPECT_EQ(Disconnect(), STATUS_SUCCESS);
    }
}

// A receive left posted when the connection goes ends with it: it never
// takes the first bytes of the next connection on the same object.
TEST_F(TcpTest, AReceiveOfAConnectionThatWentNeverReadsTheNext)
{
    LoopbackServer server;
    sim::SetTcpRemap(kGateway, 80, "127.0.0.1", server.Port());
    ASSERT_EQ(Connect(kGateway, 80), STATUS_SUCCESS);
    char stale[64];
    PMDL mdl = IoAllocateMdl(stale, sizeof stale, FALSE, FALSE, nullptr);
    MmBuildMdlForNonPagedPool(mdl);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK staleStatus{};
    PIRP irp = TdiBuildInternalDeviceControlIrp(0, device, connection, &done, &staleStatus);
    TdiBuildReceive(irp, device, connection, nullptr, nullptr, mdl, TDI_RECEIVE_NORMAL, sizeof stale);
    ASSERT_EQ(IoCallDriver(device, irp), STATUS_PENDING);
    ASSERT_EQ(Disconnect(), STATUS_SUCCESS);

    server.Serve(2, "HTTP/1.0 200 OK\r\n\r\n<config/>");
    ASSERT_EQ(Connect(kGateway, 80), STATUS_SUCCESS);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(staleStatus.Status, STATUS_CONNECTION_ABORTED);
    EXPECT_EQ(staleStatus.Information, 0u);
    char request[] = "GET";
    ULONG_PTR n = 0;
    ASSERT_EQ(Transfer(true, request, 3, &n), STATUS_SUCCESS);
    std::string answer;
    char buffer[64];
    while (Transfer(false, buffer, sizeof buffer, &n) == STATUS_SUCCESS)
        answer.append(buffer, n);
    EXPECT_EQ(answer, "HTTP/1.0 200 OK\r\n\r\n<config/>");
    EXPECT_EQ(Disconnect(), STATUS_SUCCESS);
}

// A peer that takes no bytes (it never accepts, so nothing reads): a send
// waits for room without blocking its caller, and a cancel or a disconnect
// ends it with the bytes taken so far.
TEST_F(TcpTest, ASendThePeerDoesNotTakePendsUntilCancelledOrDisconnected)
{
    LoopbackServer server;
    sim::SetTcpRemap(kGateway, 80, "127.0.0.1", server.Port());
    sim::SetTcpSendBuffer(4096);
    ASSERT_EQ(Connect(kGateway, 80), STATUS_SUCCESS);
    std::vector<char> data(4 << 20, 'x');
    struct Send {
        KEVENT done;
        IO_STATUS_BLOCK status{};
        PIRP irp = nullptr;
    };
    auto start = [&](Send& s) {
        KeInitializeEvent(&s.done, NotificationEvent, FALSE);
        PMDL mdl = IoAllocateMdl(data.data(), static_cast<ULONG>(data.size()), FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(mdl);
        s.irp = TdiBuildInternalDeviceControlIrp(0, device, connection, &s.done, &s.status);
        TdiBuildSend(s.irp, device, connection, nullptr, nullptr, mdl, 0, static_cast<ULONG>(data.size()));
        return IoCallDriver(device, s.irp);
    };

    Send cancelled;
    ASSERT_EQ(start(cancelled), STATUS_PENDING);
    IoCancelIrp(cancelled.irp);
    KeWaitForSingleObject(&cancelled.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(cancelled.status.Status, STATUS_CANCELLED);
    EXPECT_GT(cancelled.status.Information, 0u);
    EXPECT_LT(cancelled.status.Information, data.size());

    Send aborted;
    ASSERT_EQ(start(aborted), STATUS_PENDING);
    ASSERT_EQ(Disconnect(), STATUS_SUCCESS);
    KeWaitForSingleObject(&aborted.done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(aborted.status.Status, STATUS_CONNECTION_ABORTED);
}

TEST_F(TcpTest, RefusedConnectAndRequestsWithoutAConnection)
{
    char data[4] = {};
    ULONG_PTR n = 0;
    EXPECT_EQ(Transfer(true, data, sizeof(data), &n), STATUS_INVALID_CONNECTION);
    EXPECT_EQ(Transfer(false, data, sizeof(data), &n), STATUS_INVALID_CONNECTION);
    sim::SetTcpRemap(kGateway, 80, "127.0.0.1", 1);   // nothing listens on port 1
    EXPECT_EQ(Connect(kGateway, 80), STATUS_CONNECTION_REFUSED);
}

} // namespace
} // namespace kerneltest
