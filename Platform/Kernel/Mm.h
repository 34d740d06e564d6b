// Memory: pool with tags, memory descriptor lists, mapping of a simulated
// board's physical memory and registers, and width-exact register access.
#pragma once

#include "Platform/Kernel/Io.h"

#include <source_location>

// ---- Pool ----
enum POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

// Tags are written as four characters, first character lowest: 'VTXN' in
// source reads "NXTV" in memory as on Windows; a tag may also be given as
// the number the characters spell (see README.md).
// Exactly the bytes asked for (so sanitizers see overruns); accounted per tag
// and per driver module; leaks are reported when the driver unloads. Returns
// null when a test has made this call site fail (Control.h).
PVOID ExAllocatePoolWithTag(POOL_TYPE poolType, SIZE_T numberOfBytes, ULONG tag,
                            std::source_location site = std::source_location::current());
PVOID ExAllocatePool(POOL_TYPE poolType, SIZE_T numberOfBytes,
                     std::source_location site = std::source_location::current());
// Freeing memory the pool did not hand out, or twice, stops the process.
void ExFreePool(PVOID p);
// The tag must match the allocation's.
void ExFreePoolWithTag(PVOID p, ULONG tag);

// ---- MDLs ----
void MmBuildMdlForNonPagedPool(PMDL mdl);
enum LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess };
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE accessMode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
inline constexpr ULONG MdlMappingNoExecute = 0x40000000;
// The system address of the buffer; null when a test has made the mapping fail.
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority,
                                   std::source_location site = std::source_location::current());
PVOID MmGetMdlVirtualAddress(PMDL mdl);
ULONG MmGetMdlByteCount(PMDL mdl);
ULONG MmGetMdlByteOffset(PMDL mdl);
inline constexpr ULONG PAGE_SIZE = 4096;

// ---- Board memory ----
enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 };
// Maps a range inside a window that a simulated board registered at that
// physical address (Simulation.h); null for an address no board serves.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS physicalAddress, SIZE_T numberOfBytes, MEMORY_CACHING_TYPE cacheType,
                   std::source_location site = std::source_location::current());
void MmUnmapIoSpace(PVOID baseAddress, SIZE_T numberOfBytes);

// Register and shared-memory access: one atomic access of exactly the width
// named. Writes into a simulated board's window reach the board's write hooks
// synchronously; reads may be answered by its read hooks.
UCHAR READ_REGISTER_UCHAR(volatile UCHAR* reg);
USHORT READ_REGISTER_USHORT(volatile USHORT* reg);
ULONG READ_REGISTER_ULONG(volatile ULONG* reg);
void WRITE_REGISTER_UCHAR(volatile UCHAR* reg, UCHAR value);
void WRITE_REGISTER_USHORT(volatile USHORT* reg, USHORT value);
void WRITE_REGISTER_ULONG(volatile ULONG* reg, ULONG value);
void READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count);
void WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* reg, PUCHAR buffer, ULONG count);

// I/O ports never reach real hardware: reads give all ones, writes are dropped
// (each access is logged).
UCHAR READ_PORT_UCHAR(PUCHAR port);
USHORT READ_PORT_USHORT(PUSHORT port);
ULONG READ_PORT_ULONG(PULONG port);
void WRITE_PORT_UCHAR(PUCHAR port, UCHAR value);
void WRITE_PORT_USHORT(PUSHORT port, USHORT value);
void WRITE_PORT_ULONG(PULONG port, ULONG value);
