#include "bench/DeviceCall.h"

#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/Kernel.h"
#include "Platform/Win32/DeviceIo.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace bench {
namespace {

constexpr char16_t kService[] = u"BenchEcho";

struct EchoDevice {
    KSPIN_LOCK lock;
    PIRP pending;
    PKINTERRUPT interrupt;
};
PDEVICE_OBJECT g_device = nullptr;

EchoDevice* Ext() { return static_cast<EchoDevice*>(g_device->DeviceExtension); }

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
    auto* ext = static_cast<EchoDevice*>(device->DeviceExtension);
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
    RtlInitUnicodeString(&link, u"\\DosDevices\\BenchEcho");
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_device);
}

NTSTATUS Entry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\Device\\BenchEcho");
    NTSTATUS status = IoCreateDevice(driver, sizeof(EchoDevice), &name, 0x8000, 0, FALSE, &g_device);
    if (!NT_SUCCESS(status))
        return status;
    g_device->Flags |= DO_BUFFERED_IO;
    KeInitializeSpinLock(&Ext()->lock);
    Ext()->pending = nullptr;
    IoInitializeDpcRequest(g_device, &Dpc);
    IoConnectInterrupt(&Ext()->interrupt, &Isr, g_device, nullptr, kEchoVector, 5, 5, Latched, FALSE, 1, FALSE);
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, u"\\DosDevices\\BenchEcho");
    IoCreateSymbolicLink(&link, &name);
    for (auto& routine : driver->MajorFunction)
        routine = &Dispatch;
    driver->DriverUnload = &Unload;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

double NanosecondsOf(const timespec& t) { return double(t.tv_sec) * 1e9 + double(t.tv_nsec); }

} // namespace

bool LoadEchoDriver()
{
    if (plat::kernel::QueryDriver(kService) == plat::kernel::DriverState::Running)
        return true;
    return plat::kernel::LoadBuiltinDriver(kService, &Entry) == STATUS_SUCCESS;
}

double ProcessCpuNanoseconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return NanosecondsOf(t);
}

CallCost MeasureDeviceCall()
{
    if (!LoadEchoDriver())
        return {};
    HANDLE device = CreateFileW(u"\\\\.\\BenchEcho", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE)
        return {};
    uint8_t data[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    uint8_t out[16];
    DWORD n = 0;
    for (int i = 0; i < 1000; ++i)   // warm up
        DeviceIoControl(device, kEchoControl, data, sizeof data, out, sizeof out, &n, nullptr);
    constexpr int kCalls = 20000;
    const auto start = std::chrono::steady_clock::now();
    const double startCpu = ProcessCpuNanoseconds();
    for (int i = 0; i < kCalls; ++i) {
        DeviceIoControl(device, kEchoControl, data, sizeof data, out, sizeof out, &n, nullptr);
        benchmark::DoNotOptimize(out);
    }
    const double cpu = ProcessCpuNanoseconds() - startCpu;
    const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - start;
    CloseHandle(device);
    return {wall.count() / kCalls, cpu / kCalls};
}

DeviceCallRatio::DeviceCallRatio()
    : call_(MeasureDeviceCall()), start_(std::chrono::steady_clock::now()), startCpu_(ProcessCpuNanoseconds())
{
}

void DeviceCallRatio::Report(benchmark::State& state) const
{
    if (state.iterations() == 0 || call_.wallNs <= 0 || call_.cpuNs <= 0)
        return;
    const double n = double(state.iterations());
    const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - start_;
    const double cpu = ProcessCpuNanoseconds() - startCpu_;
    state.counters["x_ioctl"] = wall.count() / n / call_.wallNs;
    state.counters["x_ioctl_cpu"] = cpu / n / call_.cpuNs;
    state.counters["cpu_all_ns"] = cpu / n;
}

} // namespace bench
