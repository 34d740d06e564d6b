#include "Simulation/Drivers/Nesbor.h"

#include "Include/BoardRegistry.h"
#include "Include/OutsideDrivers.h"
#include "Include/V5Interface.h"
#include "Platform/Kernel/Control.h"
#include "Simulation/Drivers/PublishedDevices.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace sim::drivers {

namespace {

enum class DeviceKind : unsigned { Protocol, Management, Channel1, Channel2 };

struct DeviceExtension {
    DeviceKind kind;
    ULONG board;
};

struct NamedDevice {
    PDEVICE_OBJECT device = nullptr;
    std::u16string link;
};

// What the driver keeps per served board.
struct BoardState {
    std::array<NamedDevice, 3> devices;   // Management, Channel1, Channel2
    std::vector<HANDLE> directories;
    std::map<ULONG, std::string> names;
    std::vector<ULONG> nameValues;
    std::vector<ACCESS_MASK> channelAccess;
    std::vector<std::u16string> channelNames;
    ULONG queueSize = 0;
    ULONG overrunCount = 0;
    std::deque<nesbor::Bytes> queue;
    std::vector<ULONG64> readMultiHandles;
};

std::mutex g_mutex;
std::vector<ULONG> g_notices;
HANDLE g_directory = nullptr;   // keeps \Device\PROFIBUS while the driver is loaded
PDEVICE_OBJECT g_device = nullptr;
PDRIVER_OBJECT g_driver = nullptr;
std::map<ULONG, std::unique_ptr<BoardState>> g_boards;

std::u16string Number(ULONG value)
{
    const std::string text = std::to_string(value);
    return std::u16string(text.begin(), text.end());
}

BoardState* Find(ULONG board)
{
    auto it = g_boards.find(board);
    return it == g_boards.end() ? nullptr : it->second.get();
}

// ---- Directories and devices ----

// Opens or creates one object directory; the handle keeps it while the board is served.
HANDLE OpenDirectory(const std::u16string& path)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path.c_str());
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_OPENIF | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE handle = nullptr;
    return NT_SUCCESS(ZwCreateDirectoryObject(&handle, DIRECTORY_ALL_ACCESS, &attributes)) ? handle : nullptr;
}

// \Device\PROFIBUS\Board<n>\Pb0 and \DosDevices\PROFIBUS\Board<n>\Pb0: the board
// driver may make them before or after us.
NTSTATUS OpenBoardDirectories(ULONG board, std::vector<HANDLE>* handles)
{
    for (const std::u16string root : {u"\\Device\\PROFIBUS", u"\\DosDevices\\PROFIBUS"}) {
        const std::u16string boardDir = root + u"\\Board" + Number(board);
        for (const std::u16string& path : {root, boardDir, boardDir + u"\\Pb0"}) {
            HANDLE h = OpenDirectory(path);
            if (!h)
                return STATUS_OBJECT_PATH_NOT_FOUND;
            handles->push_back(h);
        }
    }
    return STATUS_SUCCESS;
}

void CloseDirectories(std::vector<HANDLE>& handles)
{
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        ZwClose(*it);
    handles.clear();
}

NTSTATUS CreateNamedDevice(ULONG board, DeviceKind kind, const char16_t* leaf, NamedDevice* created)
{
    const std::u16string relative = u"\\PROFIBUS\\Board" + Number(board) + u"\\Pb0\\" + leaf;
    const std::u16string deviceName = u"\\Device" + relative;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, deviceName.c_str());
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status =
        IoCreateDevice(g_driver, sizeof(DeviceExtension), &name, FILE_DEVICE_KOLMA, 0, FALSE, &device);
    if (!NT_SUCCESS(status))
        return status;
    *static_cast<DeviceExtension*>(device->DeviceExtension) = {kind, board};
    device->Flags |= DO_BUFFERED_IO;
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    created->link = u"\\DosDevices" + relative;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, created->link.c_str());
    status = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(status)) {
        IoDeleteDevice(device);
        return status;
    }
    created->device = device;
    return STATUS_SUCCESS;
}

void DeleteNamedDevice(NamedDevice& created)
{
    if (!created.device)
        return;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, created.link.c_str());
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(created.device);
    created.device = nullptr;
}

void DeleteBoard(BoardState& b)
{
    for (NamedDevice& d : b.devices)
        DeleteNamedDevice(d);
    CloseDirectories(b.directories);
}

// ---- Requests ----

struct Answer {
    NTSTATUS status;
    ULONG_PTR information;
};

std::string DefaultName(ULONG board, ULONG kind)
{
    return "\\\\.\\PROFIBUS\\Board" + std::to_string(board) + "\\Pb0\\Channel" + (kind % 2 != 0 ? "1" : "2");
}

// The kind a name query asks for; 0 for any other code.
ULONG KindOfNameQuery(ULONG code)
{
    if (code == IOCTL_KOLMA_GET_DEVICE_NAME_9)
        return 9;
    if (code >= IOCTL_KOLMA_GET_DEVICE_NAME_1 && code <= IOCTL_KOLMA_GET_DEVICE_NAME_7 &&
        (code - IOCTL_KOLMA_GET_DEVICE_NAME_1) % 4 == 0)
        return (code - IOCTL_KOLMA_GET_DEVICE_NAME_1) / 4 + 1;
    return 0;
}

Answer NameQuery(BoardState& b, ULONG board, const IO_STACK_LOCATION& stack, void* buffer)
{
    const auto& p = stack.Parameters.DeviceIoControl;
    const ULONG kind = KindOfNameQuery(p.IoControlCode);
    if (kind == 0)
        return {STATUS_INVALID_DEVICE_REQUEST, 0};
    if (p.InputBufferLength != sizeof(ULONG) || !buffer)
        return {STATUS_INVALID_PARAMETER, 0};
    ULONG value = 0;
    std::memcpy(&value, buffer, sizeof value);
    b.nameValues.push_back(value);
    const auto it = b.names.find(kind);
    const std::string name = it != b.names.end() ? it->second : DefaultName(board, kind);
    if (name.size() > p.OutputBufferLength)
        return {STATUS_BUFFER_TOO_SMALL, 0};
    std::memcpy(buffer, name.data(), name.size());
    return {STATUS_SUCCESS, name.size()};
}

Answer ReadMulti(BoardState& b, const IO_STACK_LOCATION& stack, void* buffer)
{
    const auto& p = stack.Parameters.DeviceIoControl;
    if (p.InputBufferLength == 0 || p.InputBufferLength % sizeof(ULONG64) != 0 || !buffer)
        return {STATUS_INVALID_PARAMETER, 0};
    b.readMultiHandles.assign(p.InputBufferLength / sizeof(ULONG64), 0);
    std::memcpy(b.readMultiHandles.data(), buffer, p.InputBufferLength);
    if (b.queue.empty())
        return {STATUS_SUCCESS, 0};
    nesbor::Bytes block = std::move(b.queue.front());
    b.queue.pop_front();
    if (block.size() > p.OutputBufferLength)
        return {IfErrorStatus(E_IF_INVALID_DATA_SIZE), 0};
    std::memcpy(buffer, block.data(), block.size());
    return {STATUS_SUCCESS, block.size()};
}

Answer ChannelControl(BoardState& b, const IO_STACK_LOCATION& stack, void* buffer)
{
    const auto& p = stack.Parameters.DeviceIoControl;
    switch (p.IoControlCode) {
    case IOCTL_KOLMA_SET_QUEUE_SIZE:
        if (p.InputBufferLength != sizeof(ULONG) || !buffer)
            return {STATUS_INVALID_PARAMETER, 0};
        std::memcpy(&b.queueSize, buffer, sizeof(ULONG));
        return {STATUS_SUCCESS, 0};
    case IOCTL_KOLMA_GET_QUEUE_SIZE:
    case IOCTL_KOLMA_GET_OVERRUN_COUNT: {
        if (p.OutputBufferLength < sizeof(ULONG) || !buffer)
            return {STATUS_BUFFER_TOO_SMALL, 0};
        const ULONG value = p.IoControlCode == IOCTL_KOLMA_GET_QUEUE_SIZE ? b.queueSize : b.overrunCount;
        std::memcpy(buffer, &value, sizeof value);
        return {STATUS_SUCCESS, sizeof value};
    }
    case IOCTL_KOLMA_READ_MULTI:
        return ReadMulti(b, stack, buffer);
    default:
        return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
}

// ---- Dispatch ----

const DeviceExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return device == g_device ? nullptr : static_cast<const DeviceExtension*>(device->DeviceExtension);
}

NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp)
{
    const DeviceExtension* e = ExtensionOf(device);
    if (e && e->kind != DeviceKind::Management) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        const ACCESS_MASK access = stack->Parameters.Create.SecurityContext
                                       ? stack->Parameters.Create.SecurityContext->DesiredAccess
                                       : 0;
        const UNICODE_STRING& rest = stack->FileObject->FileName;
        std::lock_guard<std::mutex> lock(g_mutex);
        if (BoardState* b = Find(e->board)) {
            b->channelAccess.push_back(access);
            b->channelNames.emplace_back(rest.Buffer, rest.Buffer + rest.Length / sizeof(WCHAR));
        }
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS); }

NTSTATUS Unsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST); }

NTSTATUS DeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    const DeviceExtension* e = ExtensionOf(device);
    if (!e)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
    Answer answer{STATUS_INVALID_DEVICE_REQUEST, 0};
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (BoardState* b = Find(e->board)) {
            void* buffer = irp->AssociatedIrp.SystemBuffer;
            answer = e->kind == DeviceKind::Management ? NameQuery(*b, e->board, stack, buffer)
                                                       : ChannelControl(*b, stack, buffer);
        }
    }
    return CompleteRequest(irp, answer.status, answer.information);
}

NTSTATUS InternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (device != g_device || stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KOLMA_BOARD_REMOVAL)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(board_removal_notice) ||
        !irp->AssociatedIrp.SystemBuffer)
        return CompleteRequest(irp, STATUS_INVALID_PARAMETER);
    board_removal_notice notice;
    RtlCopyMemory(&notice, irp->AssociatedIrp.SystemBuffer, sizeof notice);
    DbgPrint("Nesbor: board %lu removed\n", notice.BoardNumber);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notices.push_back(notice.BoardNumber);
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

void CloseDirectory()
{
    if (g_directory) {
        ZwClose(g_directory);
        g_directory = nullptr;
    }
}

void Unload(PDRIVER_OBJECT)
{
    std::map<ULONG, std::unique_ptr<BoardState>> boards;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_notices.clear();
        boards.swap(g_boards);
        g_driver = nullptr;
    }
    // Outside the lock: a request still in a dispatch routine may need it.
    for (auto& [number, board] : boards)
        DeleteBoard(*board);
    if (g_device) {
        IoDeleteDevice(g_device);
        g_device = nullptr;
    }
    CloseDirectory();
}

template <class T, class F>
T WithBoard(ULONG board, F f)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    BoardState* b = Find(board);
    return b ? f(*b) : T{};
}

} // namespace

NTSTATUS NesborDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = Unsupported;
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalDeviceControl;
    driver->DriverUnload = Unload;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_notices.clear();
    g_boards.clear();

    // The board driver may not have made the directory yet; whoever comes
    // first makes it, and this handle keeps it while the device is in it.
    UNICODE_STRING directoryName = RTL_CONSTANT_STRING(u"\\Device\\PROFIBUS");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &directoryName, OBJ_OPENIF | OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                               nullptr, nullptr);
    NTSTATUS status = ZwCreateDirectoryObject(&g_directory, DIRECTORY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        g_directory = nullptr;
        return status;
    }
    UNICODE_STRING deviceName;
    RtlInitUnicodeString(&deviceName, PROTOCOL_DEVICE_NAME);
    status = IoCreateDevice(driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status)) {
        g_device = nullptr;
        CloseDirectory();
        return status;
    }
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    g_driver = driver;
    return STATUS_SUCCESS;
}

namespace nesbor {

NTSTATUS Load()
{
    plat::kernel::RegisterBuiltinDriver(kNesborService, NesborDriverEntry);
    return plat::kernel::LoadBuiltinDriver(kNesborService, NesborDriverEntry);
}

std::vector<ULONG> RemovalNotices()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_notices;
}

NTSTATUS ServeBoard(ULONG board)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    if (!g_driver || board > MAX_BOARD_NUMBER || Find(board))
        return STATUS_INVALID_DEVICE_STATE;
    auto state = std::make_unique<BoardState>();
    NTSTATUS status = OpenBoardDirectories(board, &state->directories);
    const std::array<std::pair<DeviceKind, const char16_t*>, 3> leaves{
        {{DeviceKind::Management, KOLMA_NAME_MANAGEMENT},
         {DeviceKind::Channel1, u"Channel1"},
         {DeviceKind::Channel2, u"Channel2"}}};
    for (size_t i = 0; i < leaves.size() && NT_SUCCESS(status); ++i)
        status = CreateNamedDevice(board, leaves[i].first, leaves[i].second, &state->devices[i]);
    if (!NT_SUCCESS(status)) {
        // Outside the lock, as in Unload: the devices were named already, so
        // a request may have reached a dispatch routine that needs it.
        lock.unlock();
        DeleteBoard(*state);
        return status;
    }
    g_boards[board] = std::move(state);
    return STATUS_SUCCESS;
}

void Post(ULONG board, const Bytes& block)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    BoardState* b = Find(board);
    if (!b)
        return;
    if (b->queueSize != 0 && b->queue.size() >= b->queueSize) {
        ++b->overrunCount;
        return;
    }
    b->queue.push_back(block);
}

void SetDeviceName(ULONG board, ULONG kind, const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (BoardState* b = Find(board))
        b->names[kind] = name;
}

std::vector<ULONG> NameQueryValues(ULONG board)
{
    return WithBoard<std::vector<ULONG>>(board, [](BoardState& b) { return b.nameValues; });
}

std::vector<ACCESS_MASK> ChannelCreateAccess(ULONG board)
{
    return WithBoard<std::vector<ACCESS_MASK>>(board, [](BoardState& b) { return b.channelAccess; });
}

std::vector<std::u16string> ChannelCreateNames(ULONG board)
{
    return WithBoard<std::vector<std::u16string>>(board, [](BoardState& b) { return b.channelNames; });
}

ULONG QueueSize(ULONG board)
{
    return WithBoard<ULONG>(board, [](BoardState& b) { return b.queueSize; });
}

ULONG OverrunCount(ULONG board)
{
    return WithBoard<ULONG>(board, [](BoardState& b) { return b.overrunCount; });
}

std::vector<ULONG64> ReadMultiHandles(ULONG board)
{
    return WithBoard<std::vector<ULONG64>>(board, [](BoardState& b) { return b.readMultiHandles; });
}

} // namespace nesbor
} // namespace sim::drivers
