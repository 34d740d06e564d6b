// The TCP transport \Device\Tcp: address and connection objects with the
// transport driver interface's requests, over the host's sockets.
#include "Platform/Kernel/Simulation.h"
#include "Platform/Kernel/Tdi.h"
#include "Platform/Kernel/src/Internal.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/NetworkRoutes.h"
#include "Platform/Base/SocketQueues.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <set>

namespace plat::kernel::detail {
namespace {

std::atomic<ULONG> g_receiveChunk{0};
std::atomic<ULONG> g_sendBuffer{0};

enum class TcpKind { Control, Address, Connection };

// The requests of one direction: served in order by a thread of their own.
struct Lane {
    std::deque<PIRP> queued;
    PIRP current = nullptr;
    bool currentCancelled = false;
    // From a cancel of the current request until the lane's thread has
    // ended it: the thread may be in a poll that the cancel does not wake.
    std::optional<clock::BusyToken> cancelling;
    clock::Thread thread;
    bool Busy() const { return current || !queued.empty(); }
};

struct Connection {
    PVOID context = nullptr;
    std::mutex mutex;
    clock::Condition cv;
    int fd = -1;
    bool connected = false;
    bool aborted = false;
    PFILE_OBJECT address = nullptr;
    Lane receives;
    Lane sends;
    bool stopping = false;
    // Counts connects and disconnects: a request posted while one
    // connection was up never moves the bytes of the next one.
    uintptr_t session = 0;
    NTSTATUS endedWith = STATUS_CONNECTION_DISCONNECTED;
};

// The session a request was posted in, and the bytes a send has moved so
// far, kept in the request itself.
void KeepSession(PIRP irp, uintptr_t session) { irp->Tail.Overlay.DriverContext[0] = reinterpret_cast<PVOID>(session); }
uintptr_t SessionOf(PIRP irp) { return reinterpret_cast<uintptr_t>(irp->Tail.Overlay.DriverContext[0]); }
void KeepProgress(PIRP irp, ULONG_PTR bytes) { irp->Tail.Overlay.DriverContext[1] = reinterpret_cast<PVOID>(bytes); }
ULONG_PTR ProgressOf(PIRP irp) { return reinterpret_cast<ULONG_PTR>(irp->Tail.Overlay.DriverContext[1]); }

// Every connection object, for the check of bytes in flight.
std::mutex g_connectionsLock;
std::set<Connection*> g_connections;
// Connects under way to this host's loopback addresses.
std::atomic<int> g_loopbackConnects{0};

// Work virtual time must wait for although no thread of the kernel does it:
// a handshake with a server of this host, bytes sent and not yet
// acknowledged by the peer, bytes come in (or the peer's close) that a
// posted receive is about to take, or room for a send that waits for it.
// Bytes the peer does not take (its window closed) are not on their way:
// that wait is the peer's.
bool BytesInFlight()
{
    if (g_loopbackConnects.load() > 0)
        return true;
    std::lock_guard<std::mutex> guard(g_connectionsLock);
    for (Connection* c : g_connections) {
        std::lock_guard<std::mutex> connection(c->mutex);
        if (!c->connected || c->fd < 0)
            continue;
        if (plat::net::SentUnacknowledgedBytes(c->fd) > 0)
            return true;
        if (c->receives.Busy() && plat::net::Readable(c->fd))
            return true;
        if (c->sends.Busy() && plat::net::Writable(c->fd))
            return true;
    }
    return false;
}

struct TcpFile {
    TcpKind kind;
    Connection* connection = nullptr;
};

PDEVICE_OBJECT g_device = nullptr;

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NETWORK_INCREMENT);
    return status;
}

TcpFile* FileOf(PIO_STACK_LOCATION stack) { return static_cast<TcpFile*>(stack->FileObject->FsContext); }

NTSTATUS StatusFromErrno(int error)
{
    switch (error) {
    case ECONNREFUSED: return STATUS_CONNECTION_REFUSED;
    case ENETUNREACH: return STATUS_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return STATUS_HOST_UNREACHABLE;
    case ECONNRESET:
    case EPIPE: return STATUS_CONNECTION_RESET;
    case ETIMEDOUT: return STATUS_IO_TIMEOUT;
    default: return STATUS_UNSUCCESSFUL;
    }
}

void CloseSocket(Connection* c)
{
    if (c->fd >= 0)
        ::close(c->fd);
    c->fd = -1;
    c->connected = false;
}

// ---- Create: the extended attribute decides the kind of object ----
NTSTATUS ParseCreate(PIRP irp, PIO_STACK_LOCATION stack, TcpFile** file)
{
    const ULONG length = stack->Parameters.Create.EaLength;
    auto* ea = static_cast<PFILE_FULL_EA_INFORMATION>(irp->AssociatedIrp.SystemBuffer);
    if (!ea || length == 0) {
        *file = new TcpFile{TcpKind::Control};
        return STATUS_SUCCESS;
    }
    const size_t header = offsetof(FILE_FULL_EA_INFORMATION, EaName);
    if (length < header || length < header + ea->EaNameLength + 1u + ea->EaValueLength)
        return STATUS_INVALID_PARAMETER;
    const std::string_view name(ea->EaName, ea->EaNameLength);
    const auto* value = reinterpret_cast<const uint8_t*>(ea->EaName) + ea->EaNameLength + 1;
    if (name == TdiTransportAddress) {
        if (ea->EaValueLength < offsetof(TRANSPORT_ADDRESS, Address) + offsetof(TA_ADDRESS, Address))
            return STATUS_INVALID_ADDRESS;
        TRANSPORT_ADDRESS address;
        std::memcpy(&address, value, std::min<size_t>(sizeof(address), ea->EaValueLength));
        if (address.TAAddressCount < 1 || address.Address[0].AddressType != TDI_ADDRESS_TYPE_IP)
            return STATUS_INVALID_ADDRESS;
        *file = new TcpFile{TcpKind::Address};
        return STATUS_SUCCESS;
    }
    if (name == TdiConnectionContext) {
        if (ea->EaValueLength != sizeof(PVOID))
            return STATUS_INVALID_PARAMETER;
        auto* connection = new Connection;
        std::memcpy(&connection->context, value, sizeof(PVOID));
        {
            std::lock_guard<std::mutex> guard(g_connectionsLock);
            g_connections.insert(connection);
        }
        *file = new TcpFile{TcpKind::Connection, connection};
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_PARAMETER;
}

// ---- Receives and sends: one thread per direction serves them in order ----
void CancelTransfer(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Connection* c = FileOf(IoGetCurrentIrpStackLocation(irp))->connection;
    std::unique_lock<std::mutex> lock(c->mutex);
    for (Lane* lane : {&c->receives, &c->sends}) {
        for (auto it = lane->queued.begin(); it != lane->queued.end(); ++it) {
            if (*it == irp) {
                lane->queued.erase(it);
                lock.unlock();
                Complete(irp, STATUS_CANCELLED, ProgressOf(irp));
                return;
            }
        }
        if (lane->current == irp) {
            lane->currentCancelled = true;   // the lane's thread completes it
            lane->cancelling.emplace();
            c->cv.NotifyAll();
            return;
        }
    }
}

// Waits until the socket is ready for `events` (or has an end), the
// request is cancelled or the connection stops. Not kernel work: virtual
// time may move meanwhile (bytes on their way hold it: BytesInFlight).
bool WaitReady(Connection* c, const Lane& lane, int fd, short events)
{
    WaitSuspend suspend;
    clock::BlockedScope blocked;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(c->mutex);
            if (lane.currentCancelled || c->stopping)
                return false;
        }
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, 10);
        if (r > 0 || (r < 0 && errno != EINTR))
            return true;
    }
}

// The socket of the request's connection; -1 when that connection is gone.
int SocketOf(Connection* c, PIRP irp)
{
    std::lock_guard<std::mutex> guard(c->mutex);
    return SessionOf(irp) == c->session ? c->fd : -1;
}

// Why the request cannot move bytes now; STATUS_SUCCESS when it can.
NTSTATUS Obstacle(Connection* c, PIRP irp, int fd, bool ready)
{
    std::lock_guard<std::mutex> guard(c->mutex);
    if (SessionOf(irp) != c->session)
        return c->endedWith;   // posted on a connection that is gone: nothing of the next moves
    if (fd < 0 || c->aborted || c->stopping)
        return STATUS_CONNECTION_ABORTED;
    return ready ? STATUS_SUCCESS : STATUS_CANCELLED;
}

// Takes the cancel routine back. False when a cancel is under way: then
// it returns once the routine has marked the request.
bool KeepFromCancel(Connection* c, Lane& lane, PIRP irp)
{
    if (IoSetCancelRoutine(irp, nullptr) != nullptr)
        return true;
    std::unique_lock<std::mutex> lock(c->mutex);
    c->cv.Wait(lock, [&] { return lane.currentCancelled; });
    return false;
}

void EndCurrent(Connection* c, Lane& lane)
{
    std::lock_guard<std::mutex> guard(c->mutex);
    lane.current = nullptr;
    lane.currentCancelled = false;
    lane.cancelling.reset();
    c->cv.NotifyAll();
}

void ServeReceive(Connection* c, PIRP irp)
{
    Lane& lane = c->receives;
    const int fd = SocketOf(c, irp);
    const bool readable = fd >= 0 && WaitReady(c, lane, fd, POLLIN);
    if (!KeepFromCancel(c, lane, irp)) {
        EndCurrent(c, lane);
        Complete(irp, STATUS_CANCELLED, 0);
        return;
    }
    NTSTATUS status = Obstacle(c, irp, fd, readable);
    ULONG_PTR received = 0;
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        auto* p = reinterpret_cast<TDI_REQUEST_KERNEL_RECEIVE*>(&stack->Parameters);
        ULONG length = std::min(p->ReceiveLength, irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0u);
        if (const ULONG chunk = g_receiveChunk.load(); chunk && length > chunk)
            length = chunk;
        void* buffer = irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority) : nullptr;
        if (!buffer || length == 0) {
            status = STATUS_INVALID_PARAMETER;
        } else {
            const ssize_t n = ::recv(fd, buffer, length, 0);
            if (n > 0)
                received = static_cast<ULONG_PTR>(n);
            else if (n == 0)
                status = STATUS_CONNECTION_DISCONNECTED;
            else
                status = StatusFromErrno(errno);
        }
    }
    EndCurrent(c, lane);
    Complete(irp, status, received);
}

// The bytes a send request carries.
const char* SendData(PIRP irp, ULONG* length)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL_SEND*>(&IoGetCurrentIrpStackLocation(irp)->Parameters);
    *length = std::min(p->SendLength, irp->MdlAddress ? MmGetMdlByteCount(irp->MdlAddress) : 0u);
    return static_cast<const char*>(irp->MdlAddress ? MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority)
                                                    : nullptr);
}

// Hands the socket what it takes now without waiting; `sent` moves on.
NTSTATUS SendSome(int fd, const char* data, ULONG length, ULONG_PTR* sent)
{
    while (*sent < length) {
        const ssize_t n = ::send(fd, data + *sent, length - *sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<ULONG_PTR>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return STATUS_SUCCESS;   // full: the rest waits for room
        } else {
            return StatusFromErrno(errno);
        }
    }
    return STATUS_SUCCESS;
}

// A send the socket could not take at once: waits for room as long as the
// peer takes bytes; a cancel or a disconnect ends it.
void ServeSend(Connection* c, PIRP irp)
{
    Lane& lane = c->sends;
    const int fd = SocketOf(c, irp);
    ULONG length = 0;
    const char* data = SendData(irp, &length);
    ULONG_PTR sent = ProgressOf(irp);
    NTSTATUS status = STATUS_SUCCESS;
    while (NT_SUCCESS(status) && sent < length) {
        const bool writable = fd >= 0 && WaitReady(c, lane, fd, POLLOUT);
        status = Obstacle(c, irp, fd, writable);
        if (NT_SUCCESS(status))
            status = SendSome(fd, data, length, &sent);
    }
    if (!KeepFromCancel(c, lane, irp) && sent < length)
        status = STATUS_CANCELLED;
    EndCurrent(c, lane);
    Complete(irp, status, sent);
}

void LaneLoop(Connection* c, Lane* lane, void (*serve)(Connection*, PIRP))
{
    std::unique_lock<std::mutex> lock(c->mutex);
    for (;;) {
        c->cv.Wait(lock, [&] { return c->stopping || !lane->queued.empty(); });
        if (c->stopping)
            return;
        PIRP irp = lane->queued.front();
        lane->queued.pop_front();
        lane->current = irp;
        lock.unlock();
        {
            ActiveScope active;
            serve(c, irp);
        }
        lock.lock();
    }
}

// Queues a request on its lane, for the connection of `session`.
NTSTATUS Post(Connection* c, Lane& lane, PIRP irp, uintptr_t session, void (*serve)(Connection*, PIRP))
{
    NTSTATUS refused = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        if (!c->connected || c->session != session) {
            refused = STATUS_INVALID_CONNECTION;
        } else {
            IoSetCancelRoutine(irp, &CancelTransfer);
            if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
                refused = STATUS_CANCELLED;
            } else {
                IoMarkIrpPending(irp);
                KeepSession(irp, session);
                lane.queued.push_back(irp);
                if (!lane.thread.joinable())
                    lane.thread = clock::Thread([c, &lane, serve] { LaneLoop(c, &lane, serve); }, "kernel TCP lane");
                c->cv.NotifyAll();
            }
        }
    }
    return NT_SUCCESS(refused) ? STATUS_PENDING : Complete(irp, refused, ProgressOf(irp));
}

NTSTATUS Receive(Connection* c, PIRP irp)
{
    uintptr_t session;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        session = c->session;
    }
    KeepProgress(irp, 0);
    return Post(c, c->receives, irp, session, ServeReceive);
}

// ---- Connect ----
bool Resolve(uint32_t address, uint16_t port, sockaddr_in* out)
{
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    out->sin_addr.s_addr = htonl(address);
    out->sin_port = htons(port);
    const std::optional<plat::net::Endpoint> route = plat::net::RouteOf(address, port);
    if (!route)
        return true;
    out->sin_port = htons(route->port);
    if (inet_pton(AF_INET, route->host.c_str(), &out->sin_addr) == 1)
        return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(route->host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    out->sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    freeaddrinfo(found);
    return true;
}

// Connects within the deadline.
NTSTATUS ConnectSocket(const sockaddr_in& target, int64_t deadline, int* fdOut)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (const int room = static_cast<int>(g_sendBuffer.load()); room > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0 && errno != EINPROGRESS) {
        const NTSTATUS status = StatusFromErrno(errno);
        ::close(fd);
        return status;
    }
    bool ready = false;
    {
        // The host's handshake: a loopback one holds virtual time meanwhile
        // (BytesInFlight), another lets it run on to the deadline.
        WaitSuspend suspend;
        std::mutex m;
        clock::Condition unnotified;
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            pollfd p{fd, POLLOUT, 0};
            if ((ready = ::poll(&p, 1, 0) > 0) || clock::Now() >= deadline)
                break;
            unnotified.WaitUntil(lock, deadline, std::chrono::milliseconds(10), [] { return false; });
        }
    }
    if (!ready) {
        ::close(fd);
        return STATUS_IO_TIMEOUT;
    }
    int error = 0;
    socklen_t size = sizeof(error);
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error) {
        ::close(fd);
        return StatusFromErrno(error);
    }
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    *fdOut = fd;
    return STATUS_SUCCESS;
}

NTSTATUS Connect(Connection* c, PIRP irp, PIO_STACK_LOCATION stack)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL*>(&stack->Parameters);
    PTDI_CONNECTION_INFORMATION info = p->RequestConnectionInformation;
    if (!info || !info->RemoteAddress || info->RemoteAddressLength < static_cast<LONG>(sizeof(TA_IP_ADDRESS)))
        return Complete(irp, STATUS_INVALID_ADDRESS, 0);
    TA_IP_ADDRESS remote;
    std::memcpy(&remote, info->RemoteAddress, sizeof(remote));
    if (remote.TAAddressCount < 1 || remote.Address[0].AddressType != TDI_ADDRESS_TYPE_IP)
        return Complete(irp, STATUS_INVALID_ADDRESS, 0);
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        if (!c->address)
            return Complete(irp, STATUS_INVALID_CONNECTION, 0);
        if (c->connected)
            return Complete(irp, STATUS_INVALID_CONNECTION, 0);
    }
    const uint32_t address = ntohl(remote.Address[0].Address[0].in_addr);
    const uint16_t port = ntohs(remote.Address[0].Address[0].sin_port);
    const auto* timeout = static_cast<PLARGE_INTEGER>(p->RequestSpecific);
    const int64_t deadline = DeadlineFromTimeout(timeout);
    IoMarkIrpPending(irp);
    QueueWorker([c, irp, address, port, deadline] {
        sockaddr_in target;
        NTSTATUS status = Resolve(address, port, &target) ? STATUS_SUCCESS : STATUS_HOST_UNREACHABLE;
        int fd = -1;
        if (NT_SUCCESS(status)) {
            // A server of this host answers the handshake without waiting on
            // virtual time: time stands still for it.
            const bool loopback = (ntohl(target.sin_addr.s_addr) >> 24) == 127;
            if (loopback)
                ++g_loopbackConnects;
            status = ConnectSocket(target, deadline, &fd);
            if (loopback)
                --g_loopbackConnects;
        }
        {
            std::unique_lock<std::mutex> lock(c->mutex);
            c->cv.Wait(lock, [&] { return !c->receives.current && !c->sends.current; });
            CloseSocket(c);
            if (NT_SUCCESS(status)) {
                c->fd = fd;
                c->connected = true;
                c->aborted = false;
                ++c->session;
            }
        }
        Complete(irp, status, 0);
    });
    return STATUS_PENDING;
}

// What the socket takes at once completes the send; the rest waits on the
// send lane for room.
NTSTATUS Send(Connection* c, PIRP irp)
{
    int fd;
    uintptr_t session;
    bool first;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        if (!c->connected)
            return Complete(irp, STATUS_INVALID_CONNECTION, 0);
        fd = c->fd;
        session = c->session;
        first = !c->sends.Busy();   // bytes go out in the order of the sends
    }
    ULONG length = 0;
    const char* data = SendData(irp, &length);
    if (length && !data)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES, 0);
    ULONG_PTR sent = 0;
    if (first) {
        const NTSTATUS status = SendSome(fd, data, length, &sent);
        if (!NT_SUCCESS(status) || sent == length)
            return Complete(irp, status, sent);
    }
    KeepProgress(irp, sent);
    return Post(c, c->sends, irp, session, ServeSend);
}

NTSTATUS Disconnect(Connection* c, PIRP irp, PIO_STACK_LOCATION stack)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL*>(&stack->Parameters);
    std::lock_guard<std::mutex> guard(c->mutex);
    if (c->fd >= 0) {
        if (p->RequestFlags & TDI_DISCONNECT_ABORT) {
            const linger reset{1, 0};
            ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
            c->aborted = true;
        }
        ::shutdown(c->fd, SHUT_RDWR);
    }
    if (c->connected) {
        c->endedWith = (p->RequestFlags & TDI_DISCONNECT_ABORT) ? STATUS_CONNECTION_ABORTED
                                                                 : STATUS_CONNECTION_DISCONNECTED;
        ++c->session;
    }
    c->connected = false;
    c->cv.NotifyAll();
    return Complete(irp, STATUS_SUCCESS, 0);
}

NTSTATUS Associate(Connection* c, PIRP irp, PIO_STACK_LOCATION stack)
{
    auto* p = reinterpret_cast<TDI_REQUEST_KERNEL_ASSOCIATE*>(&stack->Parameters);
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(p->AddressHandle, 0, *IoFileObjectType, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return Complete(irp, status, 0);
    auto* file = static_cast<PFILE_OBJECT>(object);
    if (file->DeviceObject != g_device || static_cast<TcpFile*>(file->FsContext)->kind != TcpKind::Address) {
        ObDereferenceObject(file);
        return Complete(irp, STATUS_INVALID_HANDLE, 0);
    }
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        if (c->address) {
            ObDereferenceObject(file);
            return Complete(irp, STATUS_ADDRESS_ALREADY_ASSOCIATED, 0);
        }
        c->address = file;
    }
    p->AddressObject = file;
    return Complete(irp, STATUS_SUCCESS, 0);
}

void Disassociate(Connection* c)
{
    PFILE_OBJECT address;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        address = c->address;
        c->address = nullptr;
    }
    if (address)
        ObDereferenceObject(address);
}

// Stops the lanes' threads and ends what waits for them.
void StopConnection(Connection* c)
{
    std::deque<PIRP> left;
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        c->stopping = true;
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
        c->cv.NotifyAll();
    }
    {
        // A lane's thread may be in a poll that the stop does not wake.
        clock::BusyScope stopping;
        for (Lane* lane : {&c->receives, &c->sends}) {
            if (lane->thread.joinable())
                lane->thread.join();
        }
    }
    {
        std::lock_guard<std::mutex> guard(c->mutex);
        for (Lane* lane : {&c->receives, &c->sends}) {
            left.insert(left.end(), lane->queued.begin(), lane->queued.end());
            lane->queued.clear();
        }
        CloseSocket(c);
    }
    for (PIRP irp : left) {
        if (IoSetCancelRoutine(irp, nullptr) != nullptr)
            Complete(irp, STATUS_CANCELLED, ProgressOf(irp));
    }
}

// ---- Dispatch ----
NTSTATUS TcpDispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE: {
        TcpFile* file = nullptr;
        const NTSTATUS status = ParseCreate(irp, stack, &file);
        if (NT_SUCCESS(status))
            stack->FileObject->FsContext = file;
        return Complete(irp, status, 0);
    }
    case IRP_MJ_CLEANUP:
        return Complete(irp, STATUS_SUCCESS, 0);
    case IRP_MJ_CLOSE: {
        TcpFile* file = FileOf(stack);
        if (file && file->connection) {
            {
                std::lock_guard<std::mutex> guard(g_connectionsLock);
                g_connections.erase(file->connection);
            }
            StopConnection(file->connection);
            Disassociate(file->connection);
            delete file->connection;
        }
        delete file;
        return Complete(irp, STATUS_SUCCESS, 0);
    }
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        break;
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
    TcpFile* file = FileOf(stack);
    if (!file || file->kind != TcpKind::Connection)
        return Complete(irp, STATUS_INVALID_HANDLE, 0);
    Connection* c = file->connection;
    switch (stack->MinorFunction) {
    case TDI_ASSOCIATE_ADDRESS: return Associate(c, irp, stack);
    case TDI_DISASSOCIATE_ADDRESS:
        Disassociate(c);
        return Complete(irp, STATUS_SUCCESS, 0);
    case TDI_CONNECT: return Connect(c, irp, stack);
    case TDI_SEND: return Send(c, irp);
    case TDI_RECEIVE: return Receive(c, irp);
    case TDI_DISCONNECT: return Disconnect(c, irp, stack);
    default: return Complete(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
    }
}

void TcpUnload(PDRIVER_OBJECT)
{
    if (g_device)
        IoDeleteDevice(g_device);
    g_device = nullptr;
}

NTSTATUS TcpEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, DD_TCP_DEVICE_NAME);
    NTSTATUS status = IoCreateDevice(driver, 0, &name, FILE_DEVICE_NETWORK, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status))
        return status;
    for (auto& routine : driver->MajorFunction)
        routine = &TcpDispatch;
    driver->DriverUnload = &TcpUnload;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

} // namespace

void StartTcp()
{
    static clock::PendingWork inFlight(&BytesInFlight);
    plat::kernel::LoadBuiltinDriver(u"Tcpip", &TcpEntry);
}

void ClearTcp()
{
    plat::net::ClearRoutes();
    g_receiveChunk = 0;
    g_sendBuffer = 0;
}

} // namespace plat::kernel::detail

namespace plat::kernel::sim {

void SetTcpRemap(uint32_t address, uint16_t port, const std::string& host, uint16_t newPort)
{
    plat::net::AddRoute(address, port, plat::net::Endpoint{host, newPort});
}

void ClearTcpRemaps() { plat::net::ClearRoutes(); }

void SetTcpReceiveChunk(ULONG bytes) { detail::g_receiveChunk = bytes; }

void SetTcpSendBuffer(ULONG bytes) { detail::g_sendBuffer = bytes; }

} // namespace plat::kernel::sim
