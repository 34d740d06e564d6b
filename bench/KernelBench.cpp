// The cost of the kernel layer: one DeviceIoControl round trip to a driver,
// and one pending read completed by a DPC after a simulated interrupt, each
// beside a plain function call doing the same work.
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Simulation.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/Synch.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr ULONG kEcho = CTL_CODE(0x8000, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kVector = 7;

struct BenchDevice {
    KSPIN_LOCK lock;
    PIRP pending;
    PKINTERRUPT interrupt;
};
PDEVICE_OBJECT g_device = nullptr;

BenchDevice* Ext() { return static_cast<BenchDevice*>(g_device->DeviceExtension); }

// The work both paths do: reverse the bytes.
void Reverse(uint8_t* data, size_t length) { std::reverse(data, data + length); }

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

void Dpc(PKDPC, PDEVICE_OBJECT device, PIRP, PVOID)
{
    auto* ext = static_cast<BenchDevice*>(device->DeviceExtension);
    KeAcquireSpinLockAtDpcLevel(&ext->lock);
    PIRP irp = ext->pending;
    ext->pending = nullptr;
    KeReleaseSpinLockFromDpcLevel(&ext->lock);
    if (irp) {
        auto* data = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
        std::memset(data, 0x5A, length);
        Reverse(data, length);
        Complete(irp, STATUS_SUCCESS, length);
    }
}

BOOLEAN Isr(PKINTERRUPT, PVOID context)
{
    IoRequestDpc(static_cast<PDEVICE_OBJECT>(context), nullptr, nullptr);
    return TRUE;
}

NTSTATUS Dispatch(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_DEVICE_CONTROL: {
        const ULONG length = stack->Parameters.DeviceIoControl.InputBufferLength;
        Reverse(static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer), length);
        return Complete(irp, STATUS_SUCCESS, length);
    }
    case IRP_MJ_READ: {
        KIRQL irql;
        KeAcquireSpinLock(&Ext()->lock, &irql);
        IoMarkIrpPending(irp);
        Ext()->pending = irp;
        KeReleaseSpinLock(&Ext()->lock, irql);
        return STATUS_PENDING;
    }
    default:
        return Complete(irp, STATUS_SUCCESS, 0);
    }
}

void Unload(PDRIVER_OBJECT)
{
    IoDisconnectInterrupt(Ext()->interrupt);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Bench");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_device);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\Bench");
    NTSTATUS status = IoCreateDevice(driver, sizeof(BenchDevice), &name, 0x8000, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status))
        return status;
    g_device->Flags |= DO_BUFFERED_IO;
    KeInitializeSpinLock(&Ext()->lock);
    IoInitializeDpcRequest(g_device, &Dpc);
    IoConnectInterrupt(&Ext()->interrupt, &Isr, g_device, nullptr, kVector, 5, 5, Latched, FALSE, 1, FALSE);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\Bench");
    IoCreateSymbolicLink(&link, &name);
    for (auto& routine : driver->MajorFunction)
        routine = &Dispatch;
    driver->DriverUnload = &Unload;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

struct Kernel {
    Kernel()
    {
        plat::kernel::ResetKernel();
        plat::kernel::LoadBuiltinDriver(u"Bench", &Entry);
    }
    ~Kernel() { plat::kernel::ResetKernel(); }
};

void PlainCall(benchmark::State& state)
{
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    for (auto _ : state) {
        Reverse(data, sizeof(data));
        benchmark::DoNotOptimize(data);
    }
}
BENCHMARK(PlainCall);

void DeviceIoControlRoundTrip(benchmark::State& state)
{
    Kernel kernel;
    HANDLE device = CreateFileW(u"\\\\.\\Bench", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[16];
    DWORD n = 0;
    for (auto _ : state) {
        DeviceIoControl(device, kEcho, data, sizeof(data), out, sizeof(out), &n, nullptr);
        benchmark::DoNotOptimize(out);
    }
    CloseHandle(device);
}
BENCHMARK(DeviceIoControlRoundTrip);

void PendingReadCompletedByDpc(benchmark::State& state)
{
    Kernel kernel;
    HANDLE device = CreateFileW(u"\\\\.\\Bench", GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    uint8_t out[16];
    DWORD n = 0;
    for (auto _ : state) {
        ReadFile(device, out, sizeof(out), nullptr, &overlapped);
        plat::kernel::sim::PulseInterrupt(kVector);
        GetOverlappedResult(device, &overlapped, &n, TRUE);
        benchmark::DoNotOptimize(out);
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}
BENCHMARK(PendingReadCompletedByDpc);

} // namespace
