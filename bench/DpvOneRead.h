// What the DPV1 read benchmarks share: the PA device on the segment of
// SimulatedBoard.h, the read they time (its directory header) and the I/O
// channel's worker read time-out they run with.
#pragma once

#include "Platform/Win32/Registry.h"
#include "Quamber/Communication/IoParameters.h"
#include "bench/SimulatedBoard.h"

namespace bench {

inline constexpr UCHAR kPaStation = 10;
inline constexpr UCHAR kDirectorySlot = 1;
inline constexpr UCHAR kDirectoryIndex = 0;
inline constexpr UCHAR kDirectoryLength = 12;

// Adds the PA device to board 0's segment of a ready machine.
inline void AddPaDevice(SimulatedBoardMachine& machine)
{
    if (machine.Ready())
        machine.Bus().Load("10 pa device=\"PT 100\"");
}

// The I/O channel reads it when it starts.
inline void SetReadSleepTime(DWORD milliseconds)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, IO_PARAMETERS_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != 0)
        return;
    RegSetValueExW(key, u"ReadSleepTime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&milliseconds),
                   sizeof milliseconds);
    RegCloseKey(key);
}

} // namespace bench
