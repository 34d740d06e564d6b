// Global memory blocks, the storage of memory streams. A movable block is
// named by a handle and reached through GlobalLock; a fixed block's handle is
// its address. Failures return null/0 and set the last error
// (ERROR_NOT_ENOUGH_MEMORY, ERROR_INVALID_HANDLE, ERROR_NOT_LOCKED).
#pragma once

#include "Platform/Base/WinTypes.h"

using HGLOBAL = HANDLE;

inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_MOVEABLE = 0x0002;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GMEM_MODIFY = 0x0080;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;
inline constexpr UINT GHND = GMEM_MOVEABLE | GMEM_ZEROINIT;

inline constexpr DWORD ERROR_NOT_LOCKED = 158;
inline constexpr DWORD ERROR_DISCARDED = 157;

// bytes may be 0 for a movable block: it then has no memory and GlobalLock
// gives null (ERROR_DISCARDED) until it is given a size. The memory of a new
// block is always zeroed here. Fault point Allocation.
HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
// The block's address, counting one more lock; null for an invalid handle
// or a block of size 0.
LPVOID GlobalLock(HGLOBAL block);
// TRUE while locks remain; FALSE with ERROR_SUCCESS when the last lock went,
// FALSE with ERROR_NOT_LOCKED when none was held.
BOOL GlobalUnlock(HGLOBAL block);
// Bytes in the block; 0 for an invalid handle (ERROR_INVALID_HANDLE) or an
// empty block (ERROR_SUCCESS).
SIZE_T GlobalSize(HGLOBAL block);
// Null on success, the handle again on failure. Frees even while locked.
HGLOBAL GlobalFree(HGLOBAL block);
// New size (grown memory is zeroed). A movable block keeps its handle and
// moves unless locked: growing a locked block fails. A fixed block may move
// only with GMEM_MOVEABLE in flags (its handle, the address, then changes);
// without it, growing fails.
// GMEM_MODIFY changes nothing here and returns the handle.
HGLOBAL GlobalReAlloc(HGLOBAL block, SIZE_T bytes, UINT flags);
