#include "Simulation/Drivers/Sulmek.h"

#include "Platform/Kernel/Control.h"
#include "Simulation/Drivers/PublishedDevices.h"

#include <map>
#include <mutex>

namespace sim::drivers {

namespace {

struct Board {
    pnp_device_configuration record{};
    sulmek::FaultSpec fault;
    unsigned faultCalls = 0;   // opens or queries seen since the fault was set
    unsigned queries = 0;
};

std::mutex g_mutex;
std::map<int, Board> g_boards;

PublishedDevices& Devices()
{
    static PublishedDevices devices(u"Sulmek");
    return devices;
}

// Whether the board's fault of this kind hits the current call.
bool FaultHits(Board& board, sulmek::Fault kind)
{
    if (board.fault.kind != kind)
        return false;
    unsigned call = board.faultCalls++;
    return call >= board.fault.skip && call - board.fault.skip < board.fault.count;
}

NTSTATUS Create(PDEVICE_OBJECT device, PIRP irp)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_boards.find(PublishedDevices::IdOf(device));
    if (it == g_boards.end())
        return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
    if (FaultHits(it->second, sulmek::Fault::Missing)) {
        NTSTATUS status = it->second.fault.status ? it->second.fault.status : STATUS_OBJECT_NAME_NOT_FOUND;
        return CompleteRequest(irp, status);
    }
    return CompleteRequest(irp, STATUS_SUCCESS);
}

NTSTATUS Succeed(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_SUCCESS); }

NTSTATUS InternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KOLMA_PNP_GET_CONFIGURATION)
        return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    pnp_device_configuration record;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_boards.find(PublishedDevices::IdOf(device));
        if (it == g_boards.end())
            return CompleteRequest(irp, STATUS_NO_SUCH_DEVICE);
        Board& board = it->second;
        ++board.queries;
        if (FaultHits(board, sulmek::Fault::QueryFails))
            return CompleteRequest(irp, board.fault.status ? board.fault.status : STATUS_UNSUCCESSFUL);
        record = board.record;
        if (FaultHits(board, sulmek::Fault::WrongType))
            record.BoardType = board.fault.reportedType;
    }
    if (stack->Parameters.DeviceIoControl.OutputBufferLength < sizeof record || !irp->AssociatedIrp.SystemBuffer)
        return CompleteRequest(irp, STATUS_BUFFER_TOO_SMALL);
    RtlCopyMemory(irp->AssociatedIrp.SystemBuffer, &record, sizeof record);
    return CompleteRequest(irp, STATUS_SUCCESS, sizeof record);
}

NTSTATUS Unsupported(PDEVICE_OBJECT, PIRP irp) { return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST); }

void Unload(PDRIVER_OBJECT)
{
    Devices().Detach();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_boards.clear();
}

} // namespace

NTSTATUS SulmekDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (PDRIVER_DISPATCH& routine : driver->MajorFunction)
        routine = Unsupported;
    driver->MajorFunction[IRP_MJ_CREATE] = Create;
    driver->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    driver->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = InternalDeviceControl;
    driver->DriverUnload = Unload;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_boards.clear();
    }
    Devices().Attach(driver);
    return STATUS_SUCCESS;
}

namespace sulmek {

NTSTATUS Load()
{
    plat::kernel::RegisterBuiltinDriver(kSulmekService, SulmekDriverEntry);
    return plat::kernel::LoadBuiltinDriver(kSulmekService, SulmekDriverEntry);
}

bool Loaded() { return Devices().Attached(); }

NTSTATUS Publish(const GUID& interfaceClass, const pnp_device_configuration& record, int* id)
{
    int prepared = 0;
    NTSTATUS status = Devices().Publish(interfaceClass, id, [&record, &prepared](int newId) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_boards[newId].record = record;
        prepared = newId;
    });
    if (!NT_SUCCESS(status) && prepared != 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_boards.erase(prepared);
    }
    return status;
}

NTSTATUS Withdraw(int id)
{
    NTSTATUS status = Devices().Withdraw(id);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_boards.erase(id);
    return status;
}

std::u16string LinkName(int id) { return Devices().LinkName(id); }

void SetFault(int id, const FaultSpec& fault)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_boards.find(id);
    if (it == g_boards.end())
        return;
    it->second.fault = fault;
    it->second.faultCalls = 0;
}

unsigned Queries(int id)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_boards.find(id);
    return it == g_boards.end() ? 0 : it->second.queries;
}

} // namespace sulmek
} // namespace sim::drivers
