/*
 * Queries the PnP hardware driver for one board's configuration record. It opens the device behind
 * the interface link, sends it the configuration IOCTL as a synchronous request and waits if that
 * request pends. The answer is accepted only when it filled the whole record.
 */
#include "Drivers/Ristel/PnpQuery.h"

namespace DRIVER_MODULE_NAMESPACE {

NTSTATUS PnpQueryConfiguration(PCUNICODE_STRING linkName, pnp_device_configuration* configuration,
                               PBOOLEAN deviceMissing)
{
    RtlZeroMemory(configuration, sizeof(*configuration));
    if (deviceMissing)
        *deviceMissing = FALSE;
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    // A failure here means the device behind the link could not be opened at all, which is the one
    // case reported through deviceMissing.
    NTSTATUS status = IoGetDeviceObjectPointer(const_cast<PUNICODE_STRING>(linkName), 0, &file, &device);
    if (!NT_SUCCESS(status)) {
        if (deviceMissing)
            *deviceMissing = TRUE;
        return status;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KOLMA_PNP_GET_CONFIGURATION, device, nullptr, 0, configuration,
                                             sizeof(*configuration), TRUE, &event, &iosb);
    if (!irp) {
        ObDereferenceObject(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    status = IoCallDriver(device, irp);
    // The event and the status block live on this stack, so a pending request must be waited for
    // before the function returns.
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    // Releases the reference taken by IoGetDeviceObjectPointer, which every path after a
    // successful open must drop.
    ObDereferenceObject(file);
    // A success that filled fewer bytes than the record still fails. For example, 80 of the 88
    // bytes clears the record and gives STATUS_DEVICE_CONFIGURATION_ERROR.
    if (NT_SUCCESS(status) && iosb.Information < sizeof(*configuration)) {
        RtlZeroMemory(configuration, sizeof(*configuration));
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    }
    return status;
}

} // namespace DRIVER_MODULE_NAMESPACE
