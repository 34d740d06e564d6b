// The kernel's side of simulated hardware: interrupt lines, physical memory
// windows of simulated boards and the TCP address remap. Board simulations
// (Simulation/) plug in here; drivers only see the kernel calls.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace plat::kernel::sim {

// ---- Interrupt lines, by vector ----
// A level-sensitive line: while asserted, the interrupt thread calls the
// connected service routines again and again (a shared line calls them in
// connection order until one claims the interrupt). A line that stays
// asserted while no routine claims it is masked until it drops (logged).
void SetInterruptLevel(ULONG vector, bool asserted);
bool InterruptLevel(ULONG vector);
// An edge on a latched line: one delivery; edges before it is delivered merge.
void PulseInterrupt(ULONG vector);
// How many service routines are connected to the line.
unsigned ConnectedInterrupts(ULONG vector);
// Deliveries of the line so far (one per call of the routine chain, counted
// as the chain begins).
uint64_t InterruptDeliveries(ULONG vector);

// ---- Physical memory windows ----
// Memory a board answers at a physical address: MmMapIoSpace maps it. Its
// bytes are owned by the kernel and stay valid while a mapping of the driver
// or a reference of the board holds them. Accesses through the register
// calls are atomic at their width; the board's own accesses below are too.
class MemoryWindow {
public:
    // offset within the window, width 1, 2 or 4 bytes, value as written.
    using WriteHook = std::function<void(size_t offset, unsigned width, uint32_t value)>;
    // Gives the value a read returns; false lets the memory answer.
    using ReadHook = std::function<bool(size_t offset, unsigned width, uint32_t& value)>;

    virtual ~MemoryWindow() = default;
    virtual uint64_t PhysicalAddress() const = 0;
    virtual size_t Size() const = 0;
    // The window's bytes (for the board's bulk copies; use the accessors
    // below for anything the driver may touch at the same time).
    virtual uint8_t* Data() = 0;

    virtual uint8_t Read8(size_t offset) const = 0;
    virtual uint16_t Read16(size_t offset) const = 0;
    virtual uint32_t Read32(size_t offset) const = 0;
    virtual void Write8(size_t offset, uint8_t value) = 0;
    virtual void Write16(size_t offset, uint16_t value) = 0;
    virtual void Write32(size_t offset, uint32_t value) = 0;
    virtual void ReadBytes(size_t offset, void* buffer, size_t length) const = 0;
    virtual void WriteBytes(size_t offset, const void* buffer, size_t length) = 0;

    // Driver writes that touch [offset, offset + length) call the hook in the
    // writing thread after the memory holds the value. Hooks must not block
    // and must not add hooks.
    virtual void OnWrite(size_t offset, size_t length, WriteHook hook) = 0;
    // Driver reads that start in [offset, offset + length) ask the hook first.
    virtual void OnRead(size_t offset, size_t length, ReadHook hook) = 0;
};

// Registers a window of `size` zeroed bytes at `physicalAddress`. Fails
// (null) when it overlaps a registered window.
std::shared_ptr<MemoryWindow> CreateMemoryWindow(uint64_t physicalAddress, size_t size);
// New mappings of its addresses fail; mappings made before keep working.
void RemoveMemoryWindow(const std::shared_ptr<MemoryWindow>& window);
// Mappings of the window the drivers hold now.
unsigned MappingsOf(const std::shared_ptr<MemoryWindow>& window);

// ---- TCP ----
// Connections the TCP transport makes to address:port (IPv4, host order) go
// to host:newPort instead (tests reach an unprivileged server on loopback):
// a route of the machine's network (Platform/Base/NetworkRoutes.h), which
// the UI layer's browser follows too.
void SetTcpRemap(uint32_t address, uint16_t port, const std::string& host, uint16_t newPort);
void ClearTcpRemaps();
// Each receive delivers at most this many bytes (0: as many as are there).
void SetTcpReceiveChunk(ULONG bytes);
// Connections made from now on get this send buffer (SO_SNDBUF; 0: the
// host's own, which grows to megabytes): a peer that stops reading makes
// sends wait after a few kilobytes.
void SetTcpSendBuffer(ULONG bytes);

// ---- Device interfaces ----
// The device's next IoRegisterDeviceInterface names its interface
// "\??\<path>#{class}" (a USB device: "USB#VID_xxxx&PID_xxxx#<serial>")
// instead of "\??\ROOT#<driver>#<number>#{class}".
void SetDeviceInstancePath(PDEVICE_OBJECT device, std::u16string_view path);

} // namespace plat::kernel::sim
