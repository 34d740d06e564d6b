// The service, event and data devices of a board's channel until the
// protocol layer behind them is built: they open and close, and refuse
// every request with STATUS_INVALID_DEVICE_REQUEST.
#include "Drivers/Ristel/Driver.h"

namespace ristel {
namespace {

// The board's controller context per channel, set when the board is created.
CtrlExt* channel_device_table[BOARD_TABLE_SIZE];

NTSTATUS NotServedYet(ULONG_PTR* information)
{
    *information = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
}

} // namespace

void channel_device_table_init() { RtlZeroMemory(channel_device_table, sizeof(channel_device_table)); }

void channel_device_attach(USHORT board, CtrlExt* c)
{
    if (board < BOARD_TABLE_SIZE)
        channel_device_table[board] = c;
}

NTSTATUS service_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp) { return STATUS_SUCCESS; }
NTSTATUS event_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp) { return STATUS_SUCCESS; }
NTSTATUS data_create(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp) { return STATUS_SUCCESS; }

NTSTATUS service_close(PDEVICE_EXTENSION e) { return STATUS_SUCCESS; }
NTSTATUS event_close(PDEVICE_EXTENSION e) { return STATUS_SUCCESS; }
NTSTATUS data_close(PDEVICE_EXTENSION e) { return STATUS_SUCCESS; }

NTSTATUS service_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}
NTSTATUS event_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}
NTSTATUS data_ioctl(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}
NTSTATUS service_read(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}
NTSTATUS service_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}
NTSTATUS data_read(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}
NTSTATUS data_write(PDEVICE_EXTENSION e, CtrlExt* c, PIRP irp, ULONG_PTR* information)
{
    return NotServedYet(information);
}

} // namespace ristel
